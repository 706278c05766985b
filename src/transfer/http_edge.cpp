/*
 * Translates between HTTP messages and the transfer layer's own types. On the way in, formBody
 * packs a request's content type, announced length and a read callback into a FormBody, so its
 * consumer pulls the body piece by piece without handling the request. On the way out, store
 * errors become plain-text replies and file entries become JSON.
 */
#include "transfer/http_edge.hpp"

#include <charconv>

#include "http/json_writer.hpp"
#include "http/reply.hpp"

namespace flitz::transfer {
namespace {

// The Content-Length as a number, whatever else the request says.
std::optional<std::uint64_t> announcedLength(const http::Request& req) {
  const auto text = req.headers[http::Field::content_length];
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole value must be digits that fit 64 bits: "12" gives 12, while "12x", "+12", an empty
  // value or an overflowing number gives none.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

http::net::awaitable<Result<std::size_t>> readBody(http::BodySource& body, IncomingUploads::Ticket* ticket,
                                                   std::span<char> buf) {
  const auto got = co_await body.read(buf);
  if (!got) co_return std::error_code(got.error());
  // Only bytes that arrived are counted; a failed read or the zero at the end of the body leaves
  // the ticket alone.
  if (ticket && *got > 0) ticket->bodyRead(*got);
  co_return *got;
}

}  // namespace

// The callback keeps the plain ticket pointer, so a non-null ticket must outlive every read made
// through the result.
FormBody formBody(const http::Request& req, IncomingUploads::Ticket* ticket) {
  const auto contentType = req.headers[http::Field::content_type];
  return {
      .contentType = std::string(contentType.data(), contentType.size()),
      .length = announcedLength(req),
      .read = [body = req.body, ticket](std::span<char> buf) { return readBody(*body, ticket, buf); },
  };
}

std::optional<std::uint64_t> contentLength(const http::Request& req) {
  // With Transfer-Encoding the framing decides where the body ends, so a Content-Length beside it
  // is not used; formBody still reports that number.
  if (req.headers.count(http::Field::transfer_encoding) > 0) return std::nullopt;
  if (req.headers.find(http::Field::content_length) == req.headers.end()) return std::nullopt;
  return announcedLength(req);
}

http::Response uploadErrorReply(const std::error_code& error) {
  StoreError e = StoreError::speicherfehler;
  // Numbers mean something only within their category: a system EIO, 5 on Linux, would otherwise
  // pass for zuVieleDateien and answer 413 instead of 500.
  if (error.category() == storeCategory()) e = static_cast<StoreError>(error.value());
  switch (e) {
    case StoreError::keinMultipart:
    case StoreError::lesefehler:
      return http::plainError(http::Status::bad_request, make_error_code(e).message());
    case StoreError::schreibfehler:
      return http::plainError(http::Status::internal_server_error, make_error_code(e).message());
    case StoreError::zuVieleDateien:
      return http::plainError(http::Status::payload_too_large, make_error_code(e).message());
    case StoreError::speicherVoll:
      return http::plainError(http::Status::insufficient_storage, make_error_code(e).message());
    case StoreError::speicherfehler:
      break;
  }
  return http::plainError(http::Status::internal_server_error,
                          make_error_code(StoreError::speicherfehler).message());
}

http::Response diskRefusedReply() {
  return http::plainError(http::Status::service_unavailable, make_error_code(StoreError::speicherfehler).message());
}

namespace {

// Shared by the single entry and the list, so both give an entry the same shape.
void writeEntry(http::JsonWriter& w, const fileEntry& e) {
  w.beginObject();
  w.key("name").value(e.Name);
  w.key("size").value(e.Size);
  w.key("modified").value(rfc3339(e.Modified));
  w.endObject();
}

}  // namespace

std::string entryJson(const fileEntry& entry) {
  http::JsonWriter w;
  writeEntry(w, entry);
  return std::move(w).finish();
}

std::string entriesJson(const std::vector<fileEntry>& entries) {
  http::JsonWriter w;
  w.beginArray();
  for (const auto& e : entries) writeEntry(w, e);
  w.endArray();
  return std::move(w).finish();
}

}  // namespace flitz::transfer
