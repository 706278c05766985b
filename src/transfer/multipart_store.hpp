// Storing a multipart upload: every file part of the body goes into a new
// file of its own, as the body comes off the connection, under a free name
// and never over anything that is there.
//
// Knows nothing of HTTP: the caller hands in the body's Content-Type, the
// length it announces and a function that reads it (transfer/http_edge.hpp
// makes them from a request). Stateless; any number of uploads may run at
// once, into one folder too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/blocking_pool.hpp"
#include "core/inflight.hpp"
#include "core/result.hpp"
#include "transfer/disk_floor.hpp"
#include "transfer/listing.hpp"
#include "transfer/temp_file.hpp"

namespace flitz::transfer {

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

// A multipart body as the store reads it.
struct FormBody {
  std::string contentType;              // the Content-Type as sent; "" without one
  std::optional<std::uint64_t> length;  // the length announced up front, if any
  // Reads up to buf.size() bytes: 0 once the body has ended, an error when
  // it cannot be read further (the connection broke, bad framing). Not
  // called again after either.
  std::function<boost::asio::awaitable<Result<std::size_t>>(std::span<char> buf)> read;
};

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
  // Where those jobs queue on `disk`: the class and the peer's key (each
  // job names its own step for the log).
  core::JobInfo job{.cls = core::JobClass::upload};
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
// The floor (disk_floor.hpp) is checked up front against body.length,
// before each part's file is created, and again every kFloorCheckBytes
// written.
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
boost::asio::awaitable<SaveOutcome> saveMultipart(FormBody body, const std::string& dir, core::InflightFiles& inflight,
                                                  SaveOptions options = {});

}  // namespace flitz::transfer

template <>
struct std::is_error_code_enum<flitz::transfer::StoreError> : std::true_type {};
