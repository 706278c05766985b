// One request and its answer on an admitted connection: read the head, have
// the handler answer it, settle what is left of the body, write the answer.
// The session (http/server.cpp) calls it once per request and keeps the
// connection only when it says so.
//
// A head that is malformed or larger than kHeaderLimit (http/read_limits.hpp)
// is answered 400 or 431 and ends the connection, as the stream can no
// longer be framed. A request the head checks refuse (http/wire.hpp) is
// answered without the handler and ends it too. A body the handler left
// unread is drained up to kDrainLimit so the answer is not lost to a
// reset; a longer rest, or a body the client was never asked for
// ("Expect: 100-continue"), ends the connection after the answer.
//
// Thread-safety: runs on the connection's strand, in the connection's task.
#pragma once

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/connection.hpp"
#include "http/message.hpp"

namespace flitz::http {

// Runs `handler` on one request. An exception it throws is a fault of the
// program, not of the peer: it becomes a 500 and one line through `log`
// (may be empty) naming the request and the exception's what(), and the
// connection carries on. Exceptions not derived from std::exception pass
// through and end the connection (logged where the connection ends).
// `handler` and `req` must outlive the awaitable; `log` is copied into it.
net::awaitable<Response> answer(const Handler& handler, Request& req,
                                std::function<void(std::string_view)> log);

// Serves one request on c, whose first byte is readable or already in buf
// (what follows the request stays in buf). files counts the files the
// handler opens and must live until the awaitable is done; peer and local
// are the connection's two ends. Returns whether the connection may carry
// another request. The parser, the request and the response live only in
// this frame, not in the connection's.
net::awaitable<bool> serveOne(Conn& c, boost::beast::flat_buffer& buf, const Handler& handler,
                              FileRoom& files, const net::ip::tcp::endpoint& peer,
                              const net::ip::tcp::endpoint& local,
                              const std::function<void(std::string_view)>& log);

}  // namespace flitz::http
