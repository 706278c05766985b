// Where an upload's data waits until its part is complete.
//
// A received file must never look complete while it is not: a SIGKILL, a
// crash or the OOM killer gives no chance to clean up, and a truncated
// "Video.mov" in the target folder looks like any other received file. So
// the data goes into a file no one takes for a received one and gets its
// final name only once the part is complete:
//
//   unnamed  open(dir, O_TMPFILE): the file has no name at all while it is
//            written; a killed process leaves nothing. publish() links it
//            to its final name (linkat).
//   hidden   where the file system has no unnamed files (FAT, many network
//            file systems): a file named kTempPrefix + 16 hex digits, opened
//            exclusively, renamed at publish() with RENAME_NOREPLACE.
//
// Neither way ever replaces an entry that exists: a name the user (or
// another upload) took meanwhile makes publish() fail with EEXIST and the
// caller tries the next free name. A temporary file holds an exclusive
// flock(2) from its creation on, so removeLeftovers() run by another
// process never takes one that is still being written.
//
// Thread-safety: free functions on caller-owned values; any number may run
// at once, in one folder too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace flitz::transfer {

// The one fixed prefix of hidden temporary names. A leading "." keeps them
// out of listings (listDir, file managers); the name says whose they are.
inline constexpr std::string_view kTempPrefix = ".flitzbox-teil-";

// Which kind openTemp() tries. `automatic` takes an unnamed file where the
// folder's file system offers one and a hidden name elsewhere; `hiddenName`
// skips the unnamed file (what a FAT stick gets), for tests of that path.
enum class TempKind { automatic, hiddenName };

// An open temporary file. Move-only; the destructor closes it and removes
// its hidden name, if any, unless publish() succeeded.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Write-only descriptor, FD_CLOEXEC; owned by this object.
  int fd() const { return fd_.get(); }
  // The hidden path while the file has one (always for `hidden`, never for
  // an unnamed file before commit), else "".
  const std::string& hiddenPath() const { return hiddenPath_; }

  // Gives the data the name finalPath (in the same folder) if, and only if,
  // nothing at all stands there: never replaces an entry, a dangling link
  // included. On success the file is closed and this object is empty. On
  // failure (EEXIST: the name is taken) nothing changed: the entry at
  // finalPath is left as it was, and the data stays here for another name.
  std::error_code publish(const std::string& finalPath);

  // Forgets the hidden name without removing it: the data stays on disk for
  // another try (an adopted file, see adoptHidden).
  void keepOnDisk() { hiddenPath_.clear(); }

 private:
  friend Result<TempFile> openTemp(const std::string& dir, TempKind kind);
  friend TempFile adoptHidden(core::UniqueFd fd, std::string dir, std::string path);
  void discard() noexcept;

  core::UniqueFd fd_;
  std::string dir_;
  std::string hiddenPath_;
};

// Opens a new temporary file in dir, mode 0644 (subject to the umask), and
// takes its flock. Errors: those of open(2) (hidden name: after a few names
// that exist, EEXIST); EINVAL for a dir holding a NUL.
Result<TempFile> openTemp(const std::string& dir, TempKind kind = TempKind::automatic);

// Takes a hidden file that is already complete (a resumable upload's data,
// transfer/resumable_files.hpp) as a temporary file of dir, so it is
// published the way an upload's part is. fd is open on path.
TempFile adoptHidden(core::UniqueFd fd, std::string dir, std::string path);

// 64 random bits (getrandom, or a per-process mix before the pool is
// ready): names that must not collide with another process's.
std::uint64_t randomBits();

// Removes every regular file in dir whose name starts with kTempPrefix and
// that no process holds locked: the leftovers of an earlier run that was
// killed while writing. Links and folders of that name are left alone, and
// a folder that cannot be read is no error. Returns how many were removed.
std::size_t removeLeftovers(const std::string& dir);

}  // namespace flitz::transfer
