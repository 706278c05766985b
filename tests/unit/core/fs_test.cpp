/*
 * Exercises the file helpers and UniqueFd against the real file system, with a temporary folder
 * for the file tests. replaceFileAtomically and probeWritable return an error that tests false on
 * success, so EXPECT_FALSE on them means that the call worked. readWholeFile is the other way
 * round: it tests true when it holds the content.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/unique_fd.hpp"
#include "support/temp_folder.hpp"

namespace flitz::core {
namespace {

class FsTest : public ::testing::Test {
 protected:
  test::TempDir tmp_{"flitz-fs"};
  // Must stay below tmp_: members are initialised in the order of declaration, and this one reads
  // the folder's path.
  std::string dir = tmp_.path();
};

TEST_F(FsTest, ReadWholeFileReadsPastOneBufferAndHonoursTheLimit) {
  const std::string path = dir + "/big";
  const std::string content(40000, 'x');  // more than one read(2) buffer
  ASSERT_FALSE(replaceFileAtomically(path, content, 0644));

  // The limit is inclusive: 40000 bytes pass with a limit of 40000 and fail with 39999.
  auto whole = readWholeFile(path, content.size());
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, content);

  auto tooLarge = readWholeFile(path, content.size() - 1);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error(), std::errc::file_too_large);

  auto missing = readWholeFile(dir + "/none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(FsTest, ReplaceFileAtomicallyReplacesAndLeavesNoTemporary) {
  const std::string path = dir + "/f";
  ASSERT_FALSE(replaceFileAtomically(path, "old", 0600));
  ASSERT_FALSE(replaceFileAtomically(path, "new", 0600));
  EXPECT_EQ(*readWholeFile(path, 100), "new");
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 0077 picks the bits for group and others, so any access beyond the owner's fails the
  // check.
  EXPECT_EQ(st.st_mode & 0077, 0u);  // made private, not widened by the old file
}

TEST_F(FsTest, ReplaceFileAtomicallyKeepsTheOldFileWhenTheTemporaryCannotBeMade) {
  const std::string path = dir + "/f";
  ASSERT_FALSE(replaceFileAtomically(path, "old", 0644));
  // A folder in the temporary's place, and a link there: neither is written
  // through, and the final name keeps its content.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0755), 0);
  EXPECT_TRUE(replaceFileAtomically(path, "new", 0644));
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), (path + ".lnk").c_str()), 0);
  // The last argument replaces the .tmp suffix, so the temporary's name falls on the link just
  // made.
  EXPECT_TRUE(replaceFileAtomically(path, "new", 0644, ".lnk"));
  EXPECT_NE(::access((dir + "/elsewhere").c_str(), F_OK), 0);
  EXPECT_EQ(*readWholeFile(path, 100), "old");
}

TEST_F(FsTest, ProbeWritableLeavesNothingAndNamesWhatIsWrong) {
  EXPECT_FALSE(probeWritable(dir));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 0);
  ASSERT_FALSE(replaceFileAtomically(dir + "/file", "x", 0644));
  EXPECT_EQ(probeWritable(dir + "/file"), std::errc::not_a_directory);
  EXPECT_EQ(probeWritable(dir + "/missing"), std::errc::no_such_file_or_directory);
  // The NUL is added as a std::string of length one; appending the literal "\0" would add nothing,
  // since it reads as an empty C string.
  EXPECT_EQ(probeWritable(dir + std::string(1, '\0')), std::errc::invalid_argument);
}

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    // F_GETFD fails only on a closed descriptor, so this shows that neither move closed it.
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  // Leaving the block has closed it. Nothing may open a file in between, because the system could
  // hand out the same number again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace flitz::core
