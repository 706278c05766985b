#include "core/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace flitz::core {

std::error_code makeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = dir.substr(0, slash);
    if (auto ec = makeDirs(parent, mode)) return ec;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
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
      return {errno, std::generic_category()};
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool isDirectory(const std::string& path) {
  // stat() would see only the text before a NUL and judge another path.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace flitz::core
