#include "transfer/temp_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "transfer/temp_folder.hpp"

namespace flitz::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace fixture;

void write(const TempFile& t, std::string_view data) {
  ASSERT_EQ(::write(t.fd(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

// Both kinds end the same way: the data replaces the reservation whole, and
// nothing else is left in the folder. Only the hidden kind (a FAT stick)
// shows a name while writing, and that name carries the fixed prefix.
TEST(TempFile, CommitReplacesTheReservationAndLeavesNothingElse) {
  for (TempKind kind : {TempKind::automatic, TempKind::hiddenName}) {
    TempDir dir;
    touch(dir / "Video.mov");  // the empty reservation
    const mode_t old = ::umask(022);
    auto t = openTemp(dir.path(), kind);
    ::umask(old);
    ASSERT_TRUE(t) << t.error().message();
    write(*t, "complete data");
    const auto during = namesIn(dir.path());
    if (kind == TempKind::hiddenName) {
      ASSERT_EQ(during.size(), 2u);
      EXPECT_TRUE(std::next(during.begin())->starts_with(kTempPrefix) ||
                  during.begin()->starts_with(kTempPrefix));
      EXPECT_EQ(t->hiddenPath().substr(0, dir.path().size() + 1), dir.path() + "/");
    } else {
      // This test machine's file systems (ext4, tmpfs) all have unnamed files.
      EXPECT_EQ(during, std::set<std::string>{"Video.mov"});
      EXPECT_EQ(t->hiddenPath(), "");
    }
    EXPECT_EQ(slurp(dir / "Video.mov"), "");
    ASSERT_FALSE(t->commit(dir / "Video.mov"));
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"Video.mov"});
    EXPECT_EQ(slurp(dir / "Video.mov"), "complete data");
    struct stat st;
    ASSERT_EQ(::stat((dir / "Video.mov").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST(TempFile, DroppedOrFailedFileLeavesNoTrace) {
  for (TempKind kind : {TempKind::automatic, TempKind::hiddenName}) {
    TempDir dir;
    {
      auto t = openTemp(dir.path(), kind);
      ASSERT_TRUE(t);
      write(*t, "partial");
    }
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{});
    // A target that cannot be replaced (a folder) fails the commit; the
    // folder stays as it was and the data is gone.
    fs::create_directory(dir / "ordner");
    auto t = openTemp(dir.path(), kind);
    ASSERT_TRUE(t);
    write(*t, "data");
    EXPECT_TRUE(t->commit(dir / "ordner"));
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"ordner"});
    EXPECT_TRUE(fs::is_empty(dir / "ordner"));
  }
}

TEST(TempFile, OpenErrors) {
  TempDir dir;
  touch(dir / "file");
  struct Case {
    std::string dir;
    std::errc error;
  } cases[] = {
      {dir / "missing", std::errc::no_such_file_or_directory},
      {dir / "file", std::errc::not_a_directory},
      {dir.path() + "\0/x"s, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    for (TempKind kind : {TempKind::automatic, TempKind::hiddenName}) {
      const auto t = openTemp(c.dir, kind);
      ASSERT_FALSE(t) << c.dir;
      EXPECT_EQ(t.error(), c.error) << c.dir;
    }
  }
}

TEST(RemoveLeftovers, RemovesOnlyUnlockedPlainFilesWithThePrefix) {
  TempDir dir;
  const std::string prefix(kTempPrefix);
  touch(dir / (prefix + "0000000000000001"), "left over");
  touch(dir / (prefix + "x"), "left over too");
  touch(dir / "Video.mov", "a user's file");
  touch(dir / ".flitzbox", "another hidden file");
  fs::create_directory(dir / (prefix + "ordner"));
  fs::create_symlink(dir / "Video.mov", dir / (prefix + "link"));
  ::mkfifo((dir / (prefix + "fifo")).c_str(), 0644);
  auto running = openTemp(dir.path(), TempKind::hiddenName);  // an upload still being written
  ASSERT_TRUE(running);
  const std::string runningName = running->hiddenPath().substr(dir.path().size() + 1);

  EXPECT_EQ(removeLeftovers(dir.path()), 2u);
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"Video.mov", ".flitzbox", prefix + "ordner",
                                                        prefix + "link", prefix + "fifo", runningName}));
  EXPECT_EQ(slurp(dir / "Video.mov"), "a user's file");

  EXPECT_EQ(removeLeftovers(dir / "missing"), 0u);
  EXPECT_EQ(removeLeftovers(dir.path() + "\0"s), 0u);
}

}  // namespace
}  // namespace flitz::transfer
