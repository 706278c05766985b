/*
 * Runs temporary files through their whole life in real folders: open, write through the
 * descriptor, then publish under a final name or drop. Most checks run for both kinds, the
 * automatic one and the one with a hidden name, since callers must see the same outcome from
 * either. The folder listing is the main evidence, so a stray name fails a test as surely as wrong
 * data does. The last test covers what a hidden file leaves behind when nobody finishes it.
 */
#include "transfer/temp_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/temp_folder.hpp"

namespace flitz::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace test;

// The ASSERT needs a function returning void and leaves only this helper. After a short write the
// calling test carries on, with the failure recorded.
void write(const TempFile& t, std::string_view data) {
  ASSERT_EQ(::write(t.fd(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

// Both kinds end the same way: the data appears whole under a free name,
// and nothing else is left in the folder. Only the hidden kind (a FAT
// stick) shows a name while writing, and that name carries the fixed prefix.
TEST(TempFile, PublishGivesTheDataAFreeNameAndLeavesNothingElse) {
  for (TempKind kind : {TempKind::automatic, TempKind::hiddenName}) {
    TempDir dir;
    // The mask is set so that the mode check below does not depend on the environment: 0666 under
    // mask 022 is 0644. It belongs to the whole process, so it is put back right after the open,
    // before an ASSERT can leave the test.
    const mode_t old = ::umask(022);
    auto t = openTemp(dir.path(), kind);
    ::umask(old);
    ASSERT_TRUE(t) << t.error().message();
    write(*t, "complete data");
    const auto during = namesIn(dir.path());
    if (kind == TempKind::hiddenName) {
      ASSERT_EQ(during.size(), 1u);
      EXPECT_TRUE(during.begin()->starts_with(kTempPrefix));
      EXPECT_EQ(t->hiddenPath().substr(0, dir.path().size() + 1), dir.path() + "/");
    } else {
      // This test machine's file systems (ext4, tmpfs) all have unnamed files.
      EXPECT_EQ(during, std::set<std::string>{});
      EXPECT_EQ(t->hiddenPath(), "");
    }
    // publish returns an error code, so false means success.
    ASSERT_FALSE(t->publish(dir / "Video.mov"));
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"Video.mov"});
    EXPECT_EQ(slurp(dir / "Video.mov"), "complete data");
    struct stat st;
    ASSERT_EQ(::stat((dir / "Video.mov").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

// Whatever stands at the name (a user's file saved there meanwhile, a
// folder, a link that leads nowhere) stays exactly as it was; the data
// waits for another name.
TEST(TempFile, PublishNeverReplacesAnything) {
  for (TempKind kind : {TempKind::automatic, TempKind::hiddenName}) {
    TempDir dir;
    TempDir elsewhere;
    touch(dir / "Bericht.odt", "the user's document");
    fs::create_directory(dir / "ordner");
    fs::create_symlink(elsewhere / "target", dir / "link");
    auto t = openTemp(dir.path(), kind);
    ASSERT_TRUE(t);
    write(*t, "upload");
    // One file is offered three taken names in turn. Each refusal has to leave it open and intact,
    // because the same object is published for good further down.
    for (const char* taken : {"Bericht.odt", "ordner", "link"}) {
      EXPECT_EQ(t->publish(dir / taken), std::errc::file_exists) << taken;
    }
    EXPECT_EQ(slurp(dir / "Bericht.odt"), "the user's document");
    EXPECT_TRUE(fs::is_empty(dir / "ordner"));
    // The link points at a path that does not exist. A publish that followed the link would create
    // the target there.
    EXPECT_FALSE(fs::exists(elsewhere / "target"));
    ASSERT_FALSE(t->publish(dir / "Bericht (1).odt"));
    EXPECT_EQ(slurp(dir / "Bericht (1).odt"), "upload");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"Bericht.odt", "Bericht (1).odt", "ordner", "link"}));
  }
}

TEST(TempFile, DroppedFileLeavesNoTrace) {
  for (TempKind kind : {TempKind::automatic, TempKind::hiddenName}) {
    TempDir dir;
    touch(dir / "taken");
    {
      // The inner scope destroys the file before the folder is listed, so the clean-up under test
      // is the destructor's. Both publish calls must fail, one on a taken name and one on a
      // missing folder, and neither may stop that clean-up.
      auto t = openTemp(dir.path(), kind);
      ASSERT_TRUE(t);
      write(*t, "partial");
      EXPECT_TRUE(t->publish(dir / "taken"));
      EXPECT_TRUE(t->publish(dir / "missing/x"));
    }
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"taken"});
  }
}

TEST(TempFile, OpenErrors) {
  TempDir dir;
  touch(dir / "file");
  // The third path carries a NUL, kept by the s suffix on the literal. A system call would read
  // only up to it and open the existing folder instead, so the expected answer is
  // invalid_argument.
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
  // The folder, the link and the FIFO bear the prefix but are not plain files, so the name alone
  // must not decide. Opening a FIFO for reading in blocking mode would also wait for a writer.
  fs::create_directory(dir / (prefix + "ordner"));
  fs::create_symlink(dir / "Video.mov", dir / (prefix + "link"));
  ::mkfifo((dir / (prefix + "fifo")).c_str(), 0644);
  // This object has to live past the sweep: dropping it earlier would remove the file, and the
  // listing below expects it.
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
