// The file layer under both transfer directions: safe names, exclusive
// creation under a free numbered name, storing multipart uploads, listing a
// folder newest first, and checking a requested outbox name.
//
// Stateless; every function works on the folder its caller names and may run
// in any number of requests at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "core/inflight.hpp"
#include "core/unique_fd.hpp"
#include "http/json_writer.hpp"
#include "http/message.hpp"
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
};
const std::error_category& storeCategory();
std::error_code make_error_code(StoreError e);

// The one place upload errors become replies: the plain-text error reply
// with the error's German text, 500 for speicherfehler and schreibfehler,
// 400 for keinMultipart and lesefehler. An error of another category (none
// is expected) is a 500 "Speicherfehler".
http::Response uploadErrorReply(const std::error_code& error);

// Which numbers createUnique has handed out per name within one request, so
// that N parts with one name cost N creation attempts in all instead of
// N·(N+1)/2. Remembers the most recent kNames names (oldest forgotten first),
// so its memory does not grow with the number of parts; a forgotten name
// only costs its attempts again. Not thread-safe: one per request.
class NameNumbers {
 public:
  static constexpr std::size_t kNames = 256;
  // The first number worth trying for `name`: one past the last handed out,
  // or 0 (the plain name) for a name not remembered.
  std::uint64_t firstCandidate(std::string_view name) const;
  void handedOut(std::string_view name, std::uint64_t number);

 private:
  std::unordered_map<std::string, std::uint64_t> last_;
  std::deque<std::string> order_;  // oldest first
};

// createUnique gives up after this many names that exist. Generous: a folder
// would need that many copies of one name before a new one is refused.
inline constexpr std::uint64_t kMaxNameAttempts = 10000;

struct CreatedFile {
  core::UniqueFd fd;  // open write-only
  std::string path;
};
// Creates dir/name, or "base (i)ext" for i = 1, 2, … exclusively (O_EXCL |
// O_NOFOLLOW, mode 0644), skipping every name that exists in any form.
// With `numbers`, the search starts where the request's last search for
// this name ended and records where it ends now. Errors: EEXIST after
// kMaxNameAttempts names that exist; EINVAL for a name or dir holding a NUL
// (such a name is never cut short, see core::sysPath); any other error of
// open(2).
boost::system::result<CreatedFile, std::error_code> createUnique(const std::string& dir,
                                                                 std::string_view name,
                                                                 NameNumbers* numbers = nullptr);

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
};

struct SaveOutcome {
  std::size_t count = 0;         // files stored completely
  std::vector<fileEntry> saved;  // the last `keep` of them, in part order
  std::error_code error;         // StoreError or none
};
// Creates dir (0755, with parents), then streams every file part of the
// multipart body into its own new file, as the body comes off the socket:
// one 256 KiB read buffer, the part's header block and the bounded
// NameNumbers are all it holds, however many parts come.
//
// Each file part reserves its free name with an empty file (createUnique)
// when it starts, so concurrent uploads of one name keep their numbering;
// its data goes into a temporary file (transfer/temp_file.hpp) that replaces
// the reservation only once the part is complete. The reservation and a
// hidden temporary name are registered in `inflight` while the part is
// written, so an exit mid-transfer removes them; once the set is closed the
// copy stops. A SIGKILL leaves at most the empty reservation and a hidden
// leftover for removeLeftovers().
//
// `saved` and `count` cover every file stored completely, also beside an
// error:
//   speicherfehler  dir or a file cannot be created (other than "exists"),
//                   a name holds a NUL, or no free name within
//                   kMaxNameAttempts
//   keinMultipart   no multipart/form-data or multipart/mixed with boundary
//   lesefehler      bad framing or part header, or the body ends or the
//                   connection breaks outside a file's data
//   schreibfehler   inside a file's data: the body ends, the connection
//                   breaks, write(2) fails or shutdown began; or the
//                   complete file cannot be moved onto its name; that
//                   file and its reservation are removed
// Parts after a failure are not read.
boost::asio::awaitable<SaveOutcome> saveMultipart(http::Request& r, const std::string& dir,
                                                  core::InflightFiles& inflight, SaveOptions options = {});

// Visible non-folder entries (links not followed), newest first; [] when the
// folder cannot be read.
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
