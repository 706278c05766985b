/*
 * Reads a file system's size and free space and decides whether a write would still leave the
 * floor. Both diskSpace overloads go through fromStatvfs, which turns block counts into bytes;
 * keepsFloor works on those numbers alone.
 */
#include "transfer/disk_floor.hpp"

#include <sys/statvfs.h>

#include <algorithm>

#include "core/fs.hpp"

namespace flitz::transfer {
namespace {

DiskSpace fromStatvfs(const struct statvfs& st) {
  // The block counts are in units of f_frsize; f_bsize stands in where that is 0.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return DiskSpace{
      .totalBytes = static_cast<std::uint64_t>(st.f_blocks) * unit,
      .freeBytes = static_cast<std::uint64_t>(st.f_bavail) * unit,
      .totalInodes = static_cast<std::uint64_t>(st.f_files),
      .freeInodes = static_cast<std::uint64_t>(st.f_favail),
  };
}

// part percent of whole, without overflow for any disk size.
std::uint64_t share(std::uint64_t whole, unsigned percent) { return whole / 100 * percent + whole % 100 * percent / 100; }

}  // namespace

bool keepsFloor(const DiskSpace& space, std::uint64_t bytes, std::uint64_t inodes, const DiskFloor& floor) {
  const std::uint64_t byteFloor = std::max(floor.minFreeBytes, share(space.totalBytes, floor.freePercent));
  // Compared before subtracting, as the unsigned difference would wrap. By default a 100 GiB disk
  // keeps 5 GiB and a 10 GiB one keeps 1 GiB, so with 6 GiB free on the larger, 2 GiB more is
  // refused.
  if (space.freeBytes < bytes || space.freeBytes - bytes < byteFloor) return false;
  if (space.totalInodes == 0) return true;  // no inode count (btrfs, some network file systems)
  const std::uint64_t inodeFloor = share(space.totalInodes, floor.freePercent);
  return space.freeInodes >= inodes && space.freeInodes - inodes >= inodeFloor;
}

std::optional<DiskSpace> diskSpace(const std::string& dir) {
  const auto cdir = core::sysPath(dir);
  // The word struct is needed: the function statvfs hides the type of the same name.
  struct statvfs st;
  if (!cdir || ::statvfs(*cdir, &st) != 0) return std::nullopt;
  return fromStatvfs(st);
}

std::optional<DiskSpace> diskSpace(int fd) {
  struct statvfs st;
  if (::fstatvfs(fd, &st) != 0) return std::nullopt;
  return fromStatvfs(st);
}

}  // namespace flitz::transfer
