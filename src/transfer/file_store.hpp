// The file layer under both transfer directions: safe names, exclusive
// creation under a free numbered name, storing multipart uploads, listing a
// folder newest first, and checking a requested outbox name.
//
// Stateless; every function works on the folder its caller names and may run
// in any number of requests at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "core/inflight.hpp"
#include "http/json_writer.hpp"
#include "http/message.hpp"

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

// 500 for "Speicherfehler"/"Schreibfehler", 400 for any other text.
http::Status uploadErrorStatus(std::string_view text);
// The plain-text error reply for a failed upload: its text, and the status
// uploadErrorStatus gives that text.
http::Response uploadErrorReply(const std::error_code& error);

struct CreatedFile {
  int fd = -1;  // owned by the caller; open write-only
  std::string path;
};
// Creates dir/name, or "base (i)ext" for i = 1, 2, … exclusively (O_EXCL |
// O_NOFOLLOW, mode 0644), skipping every name that exists in any form.
boost::system::result<CreatedFile> createUnique(const std::string& dir, std::string_view name);

struct SaveOutcome {
  std::vector<fileEntry> saved;  // every file stored completely, in part order
  std::error_code error;         // StoreError or none
};
// Creates dir (0755, with parents), then streams every file part of the
// multipart body into its own new file, as the body comes off the socket:
// one 256 KiB read buffer and the part's header block are all it holds.
// Files being written are registered in `inflight` so an exit mid-transfer
// removes them; once the set is closed the copy stops.
//
// `saved` lists every file stored completely, also beside an error:
//   speicherfehler  dir or a file cannot be created (other than "exists")
//   keinMultipart   no multipart/form-data or multipart/mixed with boundary
//   lesefehler      bad framing or part header, or the body ends or the
//                   connection breaks outside a file's data
//   schreibfehler   inside a file's data: the body ends, the connection
//                   breaks, write(2) fails or shutdown began; that file is
//                   removed
// Parts after a failure are not read.
boost::asio::awaitable<SaveOutcome> saveMultipart(http::Request& r, const std::string& dir,
                                                  core::InflightFiles& inflight);

// Visible non-folder entries (links not followed), newest first; [] when the
// folder cannot be read.
std::vector<fileEntry> listDir(const std::string& dir);

struct OutboxName {
  std::string path;
  std::string name;
  bool ok = false;
};
// Accepts rawName only when it is its own safeName, non-empty, and names an
// existing non-folder (links followed) in dir.
OutboxName outboxFilePath(const std::string& dir, std::string_view rawName);

}  // namespace flitz::transfer

template <>
struct std::is_error_code_enum<flitz::transfer::StoreError> : std::true_type {};
