// The free space an upload must leave on the file system it writes to.
//
// A peer on the LAN must not fill the desktop's disk: when it is full, every
// program on the desktop fails, not only this one. Uploads (and the outbox)
// therefore stop at a floor of free bytes and free inodes.
//
// The test is a pure function of the numbers statvfs(3) gives, so tests can
// drive it with any disk; diskSpace() reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace flitz::transfer {

struct DiskFloor {
  // At least this many bytes stay free, and at least freePercent of the
  // file system's size.
  std::uint64_t minFreeBytes = std::uint64_t{1} << 30;
  // At least this share of the bytes and of the inodes stays free.
  unsigned freePercent = 5;
};

// What statvfs reports, for an unprivileged writer (f_bavail, f_favail).
// totalInodes is 0 on file systems that do not count inodes.
struct DiskSpace {
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;
  std::uint64_t totalInodes = 0;
  std::uint64_t freeInodes = 0;
};

// True when writing `bytes` more and creating `inodes` more files still
// leaves at least the floor free: max(minFreeBytes, freePercent of the size)
// bytes, and freePercent of the inodes where inodes are counted.
bool keepsFloor(const DiskSpace& space, std::uint64_t bytes, std::uint64_t inodes, const DiskFloor& floor);

// The space of the file system that holds `dir`, or of the open file `fd`;
// none when the system cannot tell (then nothing is refused).
std::optional<DiskSpace> diskSpace(const std::string& dir);
std::optional<DiskSpace> diskSpace(int fd);

}  // namespace flitz::transfer
