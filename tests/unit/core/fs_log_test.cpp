// The path gate under every file call, and the form names take in the log.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.hpp"
#include "core/log.hpp"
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

TEST(LogSafe, OneNameStaysOnOneLine) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Über uns.pdf", "Über uns.pdf"},
      {"a\nb\rc", "a\\x0ab\\x0dc"},
      {"\x1b[2J\x07\t", "\\x1b[2J\\x07\\x09"},
      {"nul\0del\x7f"s, "nul\\x00del\\x7f"},
      {"nel\u0085c1\u009b", "nel\\u0085c1\\u009b"},
      {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"nbsp\u00a0 \u202f", "nbsp\u00a0 \u202f"},  // spaces that break no line stay
      {"back\\slash", "back\\slash"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(logSafe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace flitz::core
