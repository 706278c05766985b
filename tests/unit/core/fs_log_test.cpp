// The path gate under every file call, and the form names take in the log.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "support/temp_folder.hpp"

namespace flitz::core {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(SysPath, RefusesEveryPathHoldingANul) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"a.txt", true}, {"/tmp/x y/Über", true}, {"", true},
      {"a\0b"s, false}, {"a.txt\0.png"s, false}, {"\0"s, false}, {"dir/\0"s, false},
  };
  for (const auto& c : cases) {
    const auto p = sysPath(c.path);
    EXPECT_EQ(p.has_value(), c.ok) << c.path;
    if (p) {
      EXPECT_EQ(*p, c.path.c_str());
    } else {
      EXPECT_EQ(p.error(), std::errc::invalid_argument);
    }
  }
}

TEST(SysPath, FolderCallsNeverActOnTheTextBeforeTheNul) {
  const test::TempDir tmp("flitz-fs");
  const std::string dir = tmp.path();
  EXPECT_EQ(makeDirs(dir + "/neu\0/x"s), std::errc::invalid_argument);
  EXPECT_FALSE(fs::exists(dir + "/neu"));
  EXPECT_FALSE(isDirectory(dir + "\0/x"s));
  EXPECT_TRUE(isDirectory(dir));
}

// The escaping itself is escapeControls' (text_test.cpp); a log line takes
// it whole, so a name with a line break cannot forge a second line.
TEST(LogSafe, OneNameStaysOnOneLineAsEscapeControlsWritesIt) {
  for (std::string_view in : {"Über uns.pdf", "a\nb\rc", "x\n2026/01/01 00:00:00 Empfangen: gefälscht",
                              "rechnung\u202Egpj.exe", "back\\slash", ""}) {
    const std::string out = logSafe(in);
    EXPECT_EQ(out, escapeControls(in)) << in;
    EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos) << in;
  }
}

}  // namespace
}  // namespace flitz::core
