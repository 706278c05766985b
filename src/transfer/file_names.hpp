// The names files get on disk: a client's name made safe, a complete file
// given a free name without ever replacing anything (numbered on a
// collision, counted per request), and the check of a name the outbox
// routes are asked for. The text rules of the numbering are in
// transfer/stored_name.hpp.
//
// Free functions on the folder their caller names; any number may run at
// once. NameNumbers is one request's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.hpp"
#include "transfer/temp_file.hpp"

namespace flitz::transfer {

// Last path element ("/" only), the nine characters " * / : < > ? \ | as
// "_", invalid UTF-8 bytes as U+FFFD; "", "." and ".." become "datei".
// Everything else stays, control characters and NUL included: the file
// calls refuse a NUL (core::sysPath), the log escapes controls.
std::string safeName(std::string_view name);

// Which number each name got last within one request, so that N parts with
// one name cost N publishing attempts in all instead of N·(N+1)/2, however
// many names the request cycles through. Keyed by a 64-bit hash of the
// name: one small entry per distinct name, so its memory is bounded by the
// request's part count (kMaxParts). Two names whose hashes meet only skip
// numbers; the no-replace publishing keeps every file apart all the same.
// Not thread-safe: one per request.
class NameNumbers {
 public:
  // firstCandidate's answer once a name's numbered series ran past
  // kNumberedCollisions within this request: go straight to a unique name.
  static constexpr std::uint64_t kSeriesEnded = UINT64_MAX;
  // The first number worth trying for `name`: one past the last handed out,
  // 0 (the plain name) for a name not seen, or kSeriesEnded.
  std::uint64_t firstCandidate(std::string_view name) const;
  void handedOut(std::string_view name, std::uint64_t number);
  void seriesEnded(std::string_view name);

 private:
  std::unordered_map<std::uint64_t, std::uint64_t> last_;
};

// How many taken numbered names one search goes past before it gives the
// file a name that cannot collide (stored_name.hpp: uniqueSuffix). Keeps a
// name that a folder already holds thousands of times from costing
// thousands of attempts per part, and never refuses a file.
inline constexpr std::uint64_t kNumberedCollisions = 100;

// Gives the complete temporary file a free name in dir, never replacing
// anything: `name` itself (fitted by candidateName), then "base (n)ext" from
// numbers.firstCandidate(name) on, and after kNumberedCollisions taken names
// "base (YYYYMMDD-HHMMSS-xxxxxxxx)ext". Records the outcome in `numbers`.
// Returns the name the file got. Errors: EINVAL for a name or dir holding a
// NUL (such a name is never cut short, see core::sysPath); EEXIST when even
// a few unique names were taken; any other error of TempFile::publish, with
// the data still in `file`.
Result<std::string> publishUnique(TempFile& file, const std::string& dir, std::string_view name,
                                  NameNumbers& numbers);

struct OutboxName {
  std::string path;
  std::string name;
  bool ok = false;
};
// Accepts rawName only when it is its own safeName, non-empty, holds no NUL
// (so nothing but the named file is ever served or deleted), does not start
// with kTempPrefix (an upload in progress), and names an existing non-folder
// (links followed) in dir.
OutboxName outboxFilePath(const std::string& dir, std::string_view rawName);

}  // namespace flitz::transfer
