/*
 * Wraps POSIX file calls so that their failures come back as error codes. The functions build on
 * each other: makeDirs recurses towards the root and asks isDirectory when mkdir finds the name
 * taken, and replaceFileAtomically writes through writeAll before it renames. No state is shared
 * between calls except the name counter inside probeWritable.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/unique_fd.hpp"

namespace flitz::core {

Result<const char*> sysPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::make_error_code(std::errc::invalid_argument);
  return path.c_str();
}

std::error_code makeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  const auto cpath = sysPath(dir);
  if (!cpath) return cpath.error();
  struct stat st;
  // A failing stat is not reported here, whatever its cause; the mkdir below meets the same
  // obstacle and supplies the error.
  if (::stat(*cpath, &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  std::size_t slash = dir.find_last_of('/');
  // Recursion ends at a path without a slash or with its only slash in front, so "/a" never asks
  // for an empty parent. For "a/b/" the parent is "a/b"; once that exists, mkdir on "a/b/" gives
  // EEXIST, which counts as success below.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = dir.substr(0, slash);
    if (auto ec = makeDirs(parent, mode)) return ec;
  }
  if (::mkdir(*cpath, mode) != 0) {
    // Saved at once, because the stat inside isDirectory can overwrite errno.
    int err = errno;
    // Another task may have created it in the meantime.
    if (err == EEXIST && isDirectory(dir)) return {};
    return {err, std::generic_category()};
  }
  return {};
}

std::error_code writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoCode();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errnoCode();
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoCode();
    }
    if (n == 0) return data;
    // Subtracting avoids an overflowing sum and cannot wrap, since data never grows past maxBytes.
    // With a limit of 20000 and 16384 bytes held, 3616 more are accepted and 3617 are refused.
    if (static_cast<std::size_t>(n) > maxBytes - data.size()) {
      return std::make_error_code(std::errc::file_too_large);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

std::error_code replaceFileAtomically(const std::string& path, std::string_view data, unsigned mode,
                                      std::string_view tempSuffix) {
  // With a suffix that holds no slash, the temporary file sits in the target's own folder, so the
  // rename stays within one directory.
  const std::string temp = path + std::string(tempSuffix);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return errnoCode();
  std::error_code ec = writeAll(fd.get(), data);
  // Flushed before the rename, so a crash can never leave the final name
  // pointing at an empty or partial file.
  if (!ec && ::fsync(fd.get()) != 0) ec = errnoCode();
  // The descriptor is closed even after an earlier error, but a close failure is recorded only if
  // nothing failed before it, so the caller gets the first cause.
  if (!fd.close() && !ec) ec = errnoCode();
  if (!ec && ::rename(temp.c_str(), path.c_str()) != 0) ec = errnoCode();
  // A half-written temporary file helps no one; the final name is untouched.
  if (ec) ::unlink(temp.c_str());
  return ec;
}

std::error_code probeWritable(const std::string& dir) {
  const auto cdir = sysPath(dir);
  if (!cdir) return cdir.error();
  UniqueFd fd(::open(*cdir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd) return {};
  // Errors that mean "no unnamed files on this file system" (open(2)).
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errnoCode();
  // Shared by all threads, so two probes running at once in this process get different names.
  static std::atomic<unsigned> counter{0};
  for (int tries = 0; tries < 4; ++tries) {
    const std::string probe =
        dir + "/.flitzbox-probe-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    fd = UniqueFd(::open(probe.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
    if (fd) {
      ::unlink(probe.c_str());
      return {};
    }
    if (errno != EEXIST) break;  // EEXIST: a leftover of an earlier process; another name
  }
  return errnoCode();
}

bool isDirectory(const std::string& path) {
  const auto cpath = sysPath(path);
  struct stat st;
  return cpath && ::stat(*cpath, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace flitz::core
