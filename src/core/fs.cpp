#include "core/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace flitz::core {

boost::system::result<const char*> sysPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return boost::system::error_code(EINVAL, boost::system::generic_category());
  }
  return path.c_str();
}

std::error_code makeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  const auto cpath = sysPath(dir);
  if (!cpath) return std::make_error_code(std::errc::invalid_argument);
  struct stat st;
  if (::stat(*cpath, &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = dir.substr(0, slash);
    if (auto ec = makeDirs(parent, mode)) return ec;
  }
  if (::mkdir(*cpath, mode) != 0) {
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
  const auto cpath = sysPath(path);
  struct stat st;
  return cpath && ::stat(*cpath, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace flitz::core
