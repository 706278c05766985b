// Where the file layer meets HTTP: a request becomes the store's input, and
// the store's errors and the lists become replies. The German texts and the
// statuses of the transfer routes are chosen here, nowhere else.
//
// Only the route handlers of this folder include it; the file layer below
// them knows nothing of requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "http/message.hpp"
#include "transfer/incoming.hpp"
#include "transfer/listing.hpp"
#include "transfer/multipart_store.hpp"

namespace flitz::transfer {

// The request's body as saveMultipart reads it: its Content-Type, its
// Content-Length as announced, and reads of req.body, each counted on
// `ticket` when one is given. req.body and the ticket must outlive every
// read.
FormBody formBody(const http::Request& req, IncomingUploads::Ticket* ticket = nullptr);

// The request's Content-Length, or nothing for a chunked body or a value
// that is not a plain decimal number.
std::optional<std::uint64_t> contentLength(const http::Request& req);

// The plain-text error reply of an upload with the error's German text:
// 500 for speicherfehler and schreibfehler, 400 for keinMultipart and
// lesefehler, 413 for zuVieleDateien, 507 for speicherVoll. An error of
// another category (none is expected) is a 500 "Speicherfehler".
http::Response uploadErrorReply(const std::error_code& error);

// The reply of a listing whose disk work the pool refused (core::PoolError:
// too many jobs waiting), and of a transfer the server has no room to open
// a file for (http::Request::roomForFile): 503 with "Speicherfehler", so a
// page keeps what it showed instead of taking an empty list for the truth,
// and a phone may try again.
http::Response diskRefusedReply();

// {"name":…,"size":…,"modified":"…Z"} and a line feed: one entry as the
// received list writes it.
std::string entryJson(const fileEntry& entry);

// [{"name":…,"size":…,"modified":"…Z"},…] (times by rfc3339) and a line
// feed; [] for an empty list.
std::string entriesJson(const std::vector<fileEntry>& entries);

}  // namespace flitz::transfer
