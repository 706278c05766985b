// The file layer under both transfer directions: safe names, exclusive
// creation under a free numbered name, storing multipart uploads, listing a
// folder newest first, and checking a requested outbox name.
//
// Stateless; every function works on the folder its caller names and may run
// in any number of requests at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "core/blocking_pool.hpp"
#include "core/inflight.hpp"
#include "http/json_writer.hpp"
#include "http/message.hpp"
#include "transfer/disk_floor.hpp"
#include "transfer/temp_file.hpp"

namespace flitz::transfer {

using Nanotime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One file in a list. JSON: {"name":…,"size":…,"modified":"…Z"} with the
// RFC 3339 UTC time, fraction trimmed of trailing zeros (none when zero).
struct fileEntry {
  std::string Name;
  std::int64_t Size = 0;
  Nanotime Modified{};
};

std::string rfc3339(Nanotime t);
void writeEntry(http::JsonWriter& w, const fileEntry& e);
// "[...]" + line feed; [] for an empty list.
std::string entriesJson(const std::vector<fileEntry>& entries);

// Last path element ("/" only), the nine characters " * / : < > ? \ | as
// "_", invalid UTF-8 bytes as U+FFFD; "", "." and ".." become "datei".
// Everything else stays, control characters and NUL included: the file
// calls refuse a NUL (core::sysPath), the log escapes controls.
std::string safeName(std::string_view name);

// Errors of saveMultipart; message() gives the German reply text.
enum class StoreError {
  speicherfehler = 1,  // "Speicherfehler"
  keinMultipart,       // "kein Multipart"
  lesefehler,          // "Lesefehler"
  schreibfehler,       // "Schreibfehler"
  zuVieleDateien,      // more than kMaxParts parts, 413
  speicherVoll,        // the disk floor would be crossed, 507
};
const std::error_category& storeCategory();
std::error_code make_error_code(StoreError e);

// The one place upload errors become replies: the plain-text error reply
// with the error's German text, 500 for speicherfehler and schreibfehler,
// 400 for keinMultipart and lesefehler, 413 for zuVieleDateien, 507 for
// speicherVoll. An error of another category (none
// is expected) is a 500 "Speicherfehler".
http::Response uploadErrorReply(const std::error_code& error);

// The reply of a listing whose disk work the pool refused (core::PoolError:
// too many jobs waiting): 503 with "Speicherfehler", so a page keeps what it
// showed instead of taking an empty list for the truth.
http::Response diskRefusedReply();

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
boost::system::result<std::string, std::error_code> publishUnique(TempFile& file, const std::string& dir,
                                                                  std::string_view name, NameNumbers& numbers);

// Parts one request may carry; the rest are refused (StoreError::zuVieleDateien).
// Every part costs a file and a directory entry, so a request of a few
// megabytes must not create hundreds of thousands of files.
inline constexpr std::size_t kMaxParts = 10000;

// How much data an upload writes between two looks at the floor: statvfs
// costs about as much as copying a few kilobytes, and several uploads at
// once overshoot the floor by at most this much each.
inline constexpr std::size_t kFloorCheckBytes = 1024 * 1024;

struct SaveOptions {
  // How many of the newest stored entries the outcome keeps (the received
  // list keeps no more than receivedMax, the outbox none).
  std::size_t keep = 0;
  // Called right after each file has been stored completely, in part order
  // (the log line); must not block for long.
  std::function<void(const fileEntry&)> onStored;
  // Called when a file part begins, with its file name exactly as the client
  // sent it (before safeName); must not block.
  std::function<void(std::string_view)> onPartBegun;
  TempKind temp = TempKind::automatic;
  // The free space every write must leave on dir's file system.
  DiskFloor floor{};
  // Where the file work runs (creating the folder, opening, writing and
  // publishing each file): a slow target then holds a pool thread, never the
  // connection's. Null: on the caller's thread. Must outlive the call.
  core::BlockingPool* disk = nullptr;
  // A pause before every write of file data: a test hook that makes the
  // target as slow as a USB stick. Zero in the program.
  std::chrono::milliseconds writeDelay{0};
};

struct SaveOutcome {
  std::size_t count = 0;         // files stored completely
  std::vector<fileEntry> saved;  // the last `keep` of them, in part order
  std::error_code error;         // StoreError or none
};
// Creates dir (0755, with parents), then streams every file part of the
// multipart body into its own new file, as the body comes off the socket:
// one 256 KiB read buffer, the part's header block and the NameNumbers (a
// few dozen bytes per part) are all it holds, however many parts come.
//
// A part's data goes into a temporary file (transfer/temp_file.hpp) that
// gets its name only once the part is complete (publishUnique): nothing
// shows under a visible name while a part is written, nothing the user put
// there meanwhile is ever replaced, and two uploads of one name at once get
// different names, the one that completes first the lower. A hidden
// temporary name is registered in `inflight` while the part is written, so
// an exit mid-transfer removes it; once the set is closed the copy stops. A
// SIGKILL leaves at most a hidden leftover for removeLeftovers().
//
// The floor (disk_floor.hpp) is checked up front against the announced
// Content-Length, before each part's file is created, and again every
// kFloorCheckBytes written.
//
// Every file operation runs on options.disk, one at a time: the body is read
// no further while a window's data is being written, so an upload holds one
// window however slow its target. A job the pool refuses (core::PoolError)
// counts as the operation failing: speicherfehler before a file's data,
// schreibfehler inside it. onPartBegun and onStored run on the caller's
// executor.
//
// `saved` and `count` cover every file stored completely, also beside an
// error:
//   speicherfehler  dir or a file cannot be created, a name holds a NUL
//   keinMultipart   no multipart/form-data or multipart/mixed with boundary
//   lesefehler      bad framing or part header, or the body ends or the
//                   connection breaks outside a file's data
//   schreibfehler   inside a file's data: the body ends, the connection
//                   breaks, write(2) fails or shutdown began; or the
//                   complete file cannot be given a name; that file is
//                   removed
//   zuVieleDateien  a part beyond kMaxParts begins
//   speicherVoll    the announced body, the next file or the next data
//                   would cross the floor; a partial file is removed
// Parts after a failure are not read.
boost::asio::awaitable<SaveOutcome> saveMultipart(http::Request& r, const std::string& dir,
                                                  core::InflightFiles& inflight, SaveOptions options = {});

// Visible non-folder entries (links not followed), newest first; [] when the
// folder cannot be read. Blocks on the disk: request handlers call it
// through a core::BlockingPool.
std::vector<fileEntry> listDir(const std::string& dir);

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

template <>
struct std::is_error_code_enum<flitz::transfer::StoreError> : std::true_type {};
