/*
 * Checks how timestamps are written as text and which entries of a real temporary folder a listing
 * returns, in what order.
 */
#include "transfer/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_folder.hpp"

namespace flitz::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::string_literals;
using namespace test;

// Trailing zeros of the fraction go: 123400000 ns becomes .1234, and a zero fraction loses its
// point as well. The 1969 case is 0.75 s before the epoch, so seconds must round down to -1 for
// the fraction to be .25.
TEST(Rfc3339, UtcWithTrimmedFraction) {
  struct Case {
    Nanotime t;
    const char* text;
  } cases[] = {
      {Nanotime{}, "1970-01-01T00:00:00Z"},
      {sys_days{2025y / March / 4} + 5h + 6min + 7s + 123400000ns, "2025-03-04T05:06:07.1234Z"},
      {sys_days{2025y / March / 4} + 5h + 6min + 7s + 1ns, "2025-03-04T05:06:07.000000001Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 500ms, "2024-02-29T23:59:59.5Z"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s + 250ms, "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339(c.t), c.text);
}

TEST(ListDir, VisibleNonFoldersNewestFirst) {
  TempDir dir;
  EXPECT_TRUE(listDir(dir / "missing").empty());
  EXPECT_TRUE(listDir(dir.path()).empty());
  fs::create_directory(dir / "sub");
  touch(dir / ".DS_Store");
  touch(dir / "old.txt", "12345");
  touch(dir / "new.txt");
  fs::create_symlink(dir / "sub", dir / "link-to-sub");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const auto set = [&](const char* name, int secs) {
    const timespec ts[2] = {{secs, 0}, {secs, 0}};
    // AT_SYMLINK_NOFOLLOW dates the link itself. Following would change "sub" instead of
    // link-to-sub, and would fail for "dangling", which has no target.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  set("old.txt", 1000);
  set("new.txt", 3000);
  set("link-to-sub", 2000);
  set("dangling", 500);
  const auto list = listDir(dir.path());
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"new.txt", "link-to-sub", "old.txt", "dangling"}));
  // Index 2 is old.txt, relying on the order checked just above.
  EXPECT_EQ(list[2].Size, 5);
  EXPECT_EQ(list[2].Modified, Nanotime{seconds{1000}});
  touch(dir / "file");
  EXPECT_TRUE(listDir(dir / "file").empty());
}

}  // namespace
}  // namespace flitz::transfer
