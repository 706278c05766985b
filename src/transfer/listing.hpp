// Files as the lists show them: one entry per file (name, size, time of
// last change), a folder's entries newest first, and the RFC 3339 form of
// a time that every list on the wire uses.
//
// Stateless; any number of calls may run at once. The JSON forms belong to
// the routes (transfer/http_edge.hpp).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace flitz::transfer {

using Nanotime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One file in a list.
struct fileEntry {
  std::string Name;
  std::int64_t Size = 0;
  Nanotime Modified{};
};

// UTC, "YYYY-MM-DDTHH:MM:SS" plus the fraction of a second trimmed of
// trailing zeros (none when zero), then "Z".
std::string rfc3339(Nanotime t);

// The time of last change that stat(2) reports, to the nanosecond.
Nanotime modifiedAt(const struct stat& st);

// Visible non-folder entries (links not followed), newest first; [] when the
// folder cannot be read. Blocks on the disk: request handlers call it
// through a core::BlockingPool.
std::vector<fileEntry> listDir(const std::string& dir);

}  // namespace flitz::transfer
