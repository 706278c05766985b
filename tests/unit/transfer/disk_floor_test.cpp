/*
 * Tests the rule that a write may go ahead only if enough bytes and inodes stay free afterwards.
 * keepsFloor merely calculates, so its limits are tried with made-up DiskSpace figures. diskSpace
 * gets such figures from a real file system, where only their relation and the failures can be
 * checked.
 */
#include "transfer/disk_floor.hpp"

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace flitz::transfer {
namespace {

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

TEST(DiskFloor, KeepsTheLargerOfOneGibAndFivePercentAndFivePercentOfInodes) {
  const DiskFloor floor;  // the program's: max(1 GiB, 5 %), 5 % of inodes
  struct Case {
    const char* what;
    // Given as total bytes, free bytes, total inodes, free inodes. With 50 of 100 GiB free, taking
    // 45 leaves exactly the 5 GiB floor and passes; one byte more fails.
    DiskSpace space;
    std::uint64_t bytes;
    std::uint64_t inodes;
    bool keeps;
  } cases[] = {
      // 100 GiB disk: 5 GiB floor.
      {"plenty", {100 * GiB, 50 * GiB, 1000000, 500000}, 10 * GiB, 1, true},
      {"exactly at the floor", {100 * GiB, 50 * GiB, 1000000, 500000}, 45 * GiB, 0, true},
      {"one byte below", {100 * GiB, 50 * GiB, 1000000, 500000}, 45 * GiB + 1, 0, false},
      {"already below", {100 * GiB, 4 * GiB, 1000000, 500000}, 0, 0, false},
      {"more than free", {100 * GiB, GiB, 1000000, 500000}, 2 * GiB, 0, false},
      // 10 GiB disk: 1 GiB is more than 5 %.
      {"small disk, above 1 GiB", {10 * GiB, 2 * GiB, 1000, 900}, GiB - 1, 1, true},
      {"small disk, 1 GiB floor", {10 * GiB, 2 * GiB, 1000, 900}, GiB + 1, 1, false},
      // A disk smaller than the floor takes nothing.
      {"tiny disk", {GiB / 2, GiB / 2, 1000, 1000}, 0, 0, false},
      // Inodes: 5 % of 1,000,000 stay free.
      {"inodes at the floor", {100 * GiB, 50 * GiB, 1000000, 50001}, 0, 1, true},
      {"inodes below", {100 * GiB, 50 * GiB, 1000000, 50000}, 0, 1, false},
      {"no inodes left", {100 * GiB, 50 * GiB, 1000000, 0}, 0, 1, false},
      {"inodes not counted", {100 * GiB, 50 * GiB, 0, 0}, 0, 1, true},
      // Sizes near the top of the range do not overflow.
      {"huge disk", {~std::uint64_t{0}, ~std::uint64_t{0} / 2, ~std::uint64_t{0}, ~std::uint64_t{0} / 2}, GiB, 1,
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(keepsFloor(c.space, c.bytes, c.inodes, floor), c.keeps) << c.what;
  const DiskFloor lowered{.minFreeBytes = 0, .freePercent = 0};
  // With no floor the last free byte and inode may go, 10 of 10, but asking for 11 still fails.
  EXPECT_TRUE(keepsFloor({GiB, 10, 10, 1}, 10, 1, lowered));
  EXPECT_FALSE(keepsFloor({GiB, 10, 10, 1}, 11, 1, lowered));
}

TEST(DiskFloor, ReadsTheFileSystemOfAFolder) {
  test::TempDir dir;
  const auto space = diskSpace(dir.path());
  ASSERT_TRUE(space);
  EXPECT_GT(space->totalBytes, 0u);
  EXPECT_LE(space->freeBytes, space->totalBytes);
  // A missing folder and an invalid descriptor both give an empty result instead of zeros that
  // could pass for a full disk.
  EXPECT_FALSE(diskSpace(dir / "missing"));
  EXPECT_FALSE(diskSpace(-1));
}

}  // namespace
}  // namespace flitz::transfer
