#include "texts/text_routes.hpp"

#include <array>
#include <charconv>
#include <chrono>

#include "http/connection_limits.hpp"
#include "http/disk_job.hpp"
#include "http/json_writer.hpp"
#include "http/peer_key.hpp"
#include "http/reply.hpp"

namespace flitz::texts {

namespace {

using http::net::awaitable;
using http::Status;

// Feeds the body to the decoder until the value is complete, it fails, the
// body ends or kTextBodyRead bytes were read. The rest is never read here;
// the server deals with it after the reply.
awaitable<void> decodeBody(http::BodySource& body, TextBodyDecoder& decoder) {
  std::array<char, 16 * 1024> buf;
  std::size_t left = kTextBodyRead;
  while (decoder.state() == TextBodyDecoder::State::needMore) {
    if (left == 0) co_return;
    auto n = co_await body.read(std::span<char>(buf.data(), std::min(buf.size(), left)));
    if (!n || *n == 0) break;
    left -= *n;
    decoder.put(std::string_view(buf.data(), *n));
  }
  decoder.finish();
}

http::Response refuse(TextError e) { return http::plainError(statusFor(e), make_error_code(e).message()); }

// Writes the list as it is now; a failure costs the file, not the change.
awaitable<void> save(const TextRouteDeps& deps, const http::Request& req, core::JobClass cls) {
  if (!deps.file) co_return;
  const auto job = http::diskJob(req, cls, "Textliste speichern");
  // The pool's result cannot carry a bare error_code as the job's value.
  struct Saved {
    std::error_code ec;
  };
  // Named, not a temporary inside the co_await: g++ 12 destroys a
  // temporary lambda's captures there twice.
  auto write = [store = deps.store, path = *deps.file] { return Saved{saveTexts(*store, path)}; };
  auto saved = co_await core::runBlocking(deps.disk, job, write);
  const std::error_code ec = saved ? saved->ec : saved.error();
  if (ec && deps.log) deps.log("Textliste nicht gespeichert: " + ec.message());
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

http::Status statusFor(TextError e) {
  switch (e) {
    case TextError::malformed:
    case TextError::notUtf8:
    case TextError::empty: return Status::bad_request;
    case TextError::tooLarge: return Status::payload_too_large;
    case TextError::tooMany: return Status::too_many_requests;
    case TextError::unknownId: return Status::not_found;
  }
  return Status::bad_request;
}

http::Handler postTextHandler(TextRouteDeps deps) {
  return [deps = std::move(deps)](http::Request& req) -> awaitable<http::Response> {
    TextBodyDecoder decoder;
    co_await decodeBody(*req.body, decoder);
    if (decoder.state() != TextBodyDecoder::State::complete) {
      // A body cut off at the read limit is one that was too long.
      const bool cut = decoder.state() == TextBodyDecoder::State::needMore;
      co_return refuse(cut ? TextError::tooLarge : decoder.error());
    }
    if (!deps.rate->take(http::admissionKey(req.peer), RateWindow::Clock::now())) {
      co_return refuse(TextError::tooMany);
    }
    const TextEntry entry = deps.store->add(http::peerKey(req.peer).to_string(), decoder.text(), unixNow());
    co_await save(deps, req, core::JobClass::upload);
    if (deps.onText) deps.onText(entry);
    http::JsonWriter w;
    w.beginObject().key("id").value(static_cast<std::int64_t>(entry.id)).endObject();
    http::Response res = http::writeJSON(std::move(w).finish());
    res.status = Status::created;
    co_return res;
  };
}

http::Handler listTextsHandler(TextRouteDeps deps) {
  return [deps = std::move(deps)](http::Request&) -> awaitable<http::Response> {
    http::Response res = http::writeJSON(textsReplyJson(deps.store->entries()));
    res.headers.set(http::Field::cache_control, "no-store");
    co_return res;
  };
}

http::Handler deleteTextHandler(TextRouteDeps deps) {
  return [deps = std::move(deps)](http::Request& req) -> awaitable<http::Response> {
    const std::string_view raw = req.param("id");
    std::uint64_t id = 0;
    const auto parsed = std::from_chars(raw.data(), raw.data() + raw.size(), id);
    if (parsed.ec != std::errc{} || parsed.ptr != raw.data() + raw.size() || !deps.store->remove(id)) {
      co_return refuse(TextError::unknownId);
    }
    co_await save(deps, req, core::JobClass::desktop);
    http::Response res;
    res.status = Status::no_content;
    co_return res;
  };
}

}  // namespace flitz::texts
