// Small file-system operations with errors as values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace flitz::core {

// The one gate between a path and the system calls that take it. A C string
// ends at its first NUL, so "vor.txt\0.exe" would reach open(2) as
// "vor.txt" and act on another file than the one named. A path holding a NUL
// is refused with EINVAL; any other path comes back as its C string, valid as
// long as `path` lives and is not changed.
Result<const char*> sysPath(const std::string& path);

// mkdir -p: creates dir and missing parents with `mode` (subject to the
// umask). An existing folder is fine; an existing non-folder is ENOTDIR; a
// path holding a NUL is EINVAL.
std::error_code makeDirs(const std::string& dir, unsigned mode = 0755);

// Writes all of data to fd, retrying short writes and EINTR. Returns the
// error of the failing write(2).
std::error_code writeAll(int fd, std::string_view data);

// The whole content of the file at path, read with retries on EINTR.
// A file larger than maxBytes is EFBIG; open and read errors as errno codes.
Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes);

// Replaces path with data through path + tempSuffix, flushed and renamed, so
// a reader or a crash sees the old content or the new one, never a mix.
// The temporary file is made with `mode` and O_NOFOLLOW and is removed on
// any failure. Callers that may race on one path serialise themselves (the
// temporary name is shared).
std::error_code replaceFileAtomically(const std::string& path, std::string_view data, unsigned mode,
                                      std::string_view tempSuffix = ".tmp");

// Whether this process can create files in dir: creates a temporary file
// there and removes it. An unnamed file (O_TMPFILE) leaves no trace even if
// the process dies; a file system without them gets a hidden
// ".flitzbox-probe-" name, removed at once. Catches what a look at the mode
// bits misses: read-only mounts, ACLs, a full inode table. Errors as errno
// codes (EACCES, EROFS, …); EINVAL for a path holding a NUL.
std::error_code probeWritable(const std::string& dir);

// True when path names a folder, following links; false for a path
// holding a NUL.
bool isDirectory(const std::string& path);

}  // namespace flitz::core
