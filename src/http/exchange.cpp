#include "http/exchange.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/beast/http/error.hpp>

#include "http/read_limits.hpp"
#include "http/reply.hpp"
#include "http/session_names.hpp"
#include "http/socket_body.hpp"
#include "http/wire.hpp"

namespace flitz::http {

namespace {

bool clientGone(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::operation_aborted;
}

// Reads the request line and header fields. On a malformed or oversized
// header it answers once, since the stream can no longer be framed; false
// then (or when the client went away) means: close.
net::awaitable<bool> readHeader(Conn& c, beast::flat_buffer& buf, RequestParser& parser) {
  error_code ec;
  while (!ec && !parser.is_header_done()) ec = co_await parseSome(c, buf, parser, false);
  c.dog.clock().headerDone();
  if (!ec) co_return true;
  if (c.dog.cut() || clientGone(ec)) co_return false;
  const bool tooLarge = ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
  Response res = tooLarge ? plainError(Status::request_header_fields_too_large,
                                       "431 Request Header Fields Too Large")
                          : plainError(Status::bad_request, "400 Bad Request");
  co_await writeResponse(c, res, 11, false, false);
  co_return false;
}

// After the handler: settles what is left of the request body. Returns
// false when the connection must close without an answer (client gone or
// stalled); clears keepAlive when the rest of the body stays unread.
net::awaitable<bool> settleBody(Conn& c, SocketBody& body, bool& keepAlive) {
  if (body.failed() || c.dog.cut()) co_return false;
  if (body.finished()) co_return true;
  if (body.awaitingContinue()) {
    // The body was never asked for, so the client need not send it: close
    // after the answer instead of inviting and draining it.
    keepAlive = false;
    co_return true;
  }
  // Drained so that the answer is not lost to a reset (RFC 9112 9.6);
  // the sink lives only while draining.
  constexpr std::size_t kSink = 16 * 1024;
  auto sink = std::make_unique<char[]>(kSink);
  std::size_t drained = 0;
  while (!body.finished() && drained < kDrainLimit) {
    auto r = co_await body.read({sink.get(), kSink});
    if (!r) break;
    drained += *r;
  }
  if (body.failed() || c.dog.cut()) co_return false;
  if (!body.finished()) keepAlive = false;
  co_return true;
}

}  // namespace

net::awaitable<Response> answer(const Handler& handler, Request& req,
                                std::function<void(std::string_view)> log) {
  try {
    co_return co_await handler(req);
  } catch (const std::exception& ex) {
    if (log) log("Anfrage mit 500 beantwortet (" + req.method + " " + req.path + "): " + ex.what());
  }
  co_return plainError(Status::internal_server_error, "500 Internal Server Error");
}

net::awaitable<bool> serveOne(Conn& c, beast::flat_buffer& buf, const Handler& handler, FileRoom& files,
                              const tcp::endpoint& peer, const tcp::endpoint& local,
                              const std::function<void(std::string_view)>& log) {
  c.dog.clock().requestBegun(Clock::now());
  RequestParser parser;  // fresh for every request (Beast requires it)
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  if (!co_await readHeader(c, buf, parser)) co_return false;
  auto& msg = parser.get();
  bool keepAlive = parser.keep_alive();

  Request req;
  std::optional<Response> refusal = fillRequest(req, msg.base(), peer, local);
  SocketBody body(c, buf, parser, expectsContinue(msg.base()));
  req.body = &body;
  req.files = &files;
  Response res;
  if (refusal) {
    res = std::move(*refusal);
    keepAlive = false;
  } else {
    res = co_await answer(handler, req, log);
  }
  if (!co_await settleBody(c, body, keepAlive)) co_return false;
  auto wec = co_await writeResponse(c, res, req.version, keepAlive, req.isHead());
  co_return !wec && keepAlive;
}

}  // namespace flitz::http
