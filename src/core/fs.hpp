// Small file-system operations with errors as values.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace flitz::core {

// mkdir -p: creates dir and missing parents with `mode` (subject to the
// umask). An existing folder is fine; an existing non-folder is ENOTDIR.
std::error_code makeDirs(const std::string& dir, unsigned mode = 0755);

// Writes all of data to fd, retrying short writes and EINTR. Returns the
// error of the failing write(2).
std::error_code writeAll(int fd, std::string_view data);

// True when path names a folder, following links.
bool isDirectory(const std::string& path);

}  // namespace flitz::core
