// The HTTP/1.x server on a loop it is given. A connection runs a coroutine
// while it serves requests; between requests it holds only its socket, a
// small record and one readiness wait, so idle keep-alive connections stay
// cheap.
//
// Keep-alive until the client closes or goes quiet; HTTP/1.0 and 1.1; HEAD
// answered with headers only; an HTTP/1.1 request without Host refused with
// 400 before the handler runs.
//
// What a peer can make the server spend is bounded where it enters:
// - descriptors: ServerOptions::caps (see http/connection_limits.hpp),
//   overall and per peer, sockets and the files handlers open (a handler
//   asks Request::roomForFile first); a connection beyond the peer's budget
//   is closed as soon as it is accepted, and a full table closes an idle or
//   the slowest connection of the peers that hold the most to make room;
// - turns: a connection gives the others on the loop a turn after each
//   read of a request body and before each request it finds already
//   buffered, so fast senders cannot hold the threads;
// - time: ServerOptions::deadlines (see http/deadline.hpp): a header and
//   a body or reply must keep a minimum rate. A connection whose wait is
//   up is shut down; a handler reading the body then sees a
//   read error, exactly as if the client had gone away. The idle limit is
//   kept for all connections by one sweep over the connection table, the
//   others by a timer per connection that is armed only while it waits;
// - memory (the limits in http/read_limits.hpp): everything read before a
//   handler takes it (request line, header fields) lives in one buffer of
//   at most kReadBufferLimit bytes; a chunked body's lines and trailers are
//   checked as they pass and never held, a chunk line bounded by
//   kReadBufferLimit, the trailers by kHeaderLimit (http/chunked.hpp); a
//   body the handler left unread is drained only up to kDrainLimit; past
//   any of these the connection is closed. An idle connection holds no read
//   buffer.
//
// An exception that leaves a connection is logged once through
// ServerOptions::log and ends that connection only; the accept loop logs
// its errors, backs off briefly and never ends. A table that has to close
// connections for a LAN peer is logged at most once a minute, naming the
// peers that hold the most.
//
// Here: the session (one request after another on a connection), admission
// and the accept loop. The parts it is made of: http/exchange.hpp (one
// request and its answer), http/wire.hpp (request target and head checks,
// response heads), http/connection.hpp (socket I/O, watchdog, sendfile)
// and http/socket_body.hpp (the request body).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection_limits.hpp"
#include "http/deadline.hpp"
#include "http/message.hpp"

namespace flitz::http {

struct ServerOptions {
  unsigned short port = 0;
  Deadlines deadlines;
  ConnectionCaps caps{1024, kDescriptorsPerPeer, kLoopbackReserve};
  // Receives one line per connection that ended by an exception and per
  // streak of accept errors. May be empty; called from any thread.
  std::function<void(std::string_view)> log;
};

// What the connections share (handler, limits, table, log); server.cpp
// defines it.
struct ServerState;

// The listener on a loop it is given: the server starts no thread and owns
// no io_context. Whoever owns the loop (app/serve.cpp) runs it on as many
// threads as it likes; every connection gets a strand of its own on it, so
// its steps never run on two threads at once.
//
// Thread-safety: construct and listen() on one thread; the rest happens on
// the loop. The object must outlive every thread that runs the loop (the
// program keeps it until it exits).
class Server {
 public:
  Server(net::io_context& loop, const ServerOptions& opts, Handler handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds [::]:port dual-stack (falling back to 0.0.0.0 where the system
  // has no IPv6), listens, and puts the accept loop on the loop. Returns
  // the error of opening, binding or listening; then nothing is put on the
  // loop. Call once.
  std::error_code listen();

 private:
  net::io_context& loop_;
  const unsigned short port_;
  net::ip::tcp::acceptor acceptor_;
  std::shared_ptr<ServerState> state_;
};

}  // namespace flitz::http
