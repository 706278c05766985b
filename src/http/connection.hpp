// One accepted connection's I/O: its socket in non-blocking mode, the
// watchdog that cuts it when a wait is up, and the reads and writes the
// request code does on it.
//
// Every operation tries the socket first and suspends only when the socket
// would block; only then is the watchdog brought up to date, so a request
// that arrives whole and an answer the socket takes at once never touch the
// timer. A wait that runs under the stream limit (a body read, a reply
// write) is marked as such on the connection's ConnectionDeadline (see
// http/deadline.hpp); other waits keep whatever limit is set. Every byte
// read or written is reported to the deadline (its minimum rates) and to
// the connection's Progress (whom the connection table closes first).
//
// Errors are returned as values (Boost error codes, as Asio speaks them);
// end of stream is net::error::eof. After the watchdog cut the connection
// every operation fails.
//
// Thread-safety: a Conn and its Watchdog belong to the connection's task;
// the Watchdog's timer runs on the socket's executor (a strand).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include "http/connection_limits.hpp"
#include "http/deadline.hpp"
#include "http/message.hpp"

namespace flitz::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
// Every connection's executor: its own strand on the server's loop.
using Strand = net::strand<net::io_context::executor_type>;

// Cuts a connection whose wait is up, or that was chosen to make room in a
// full connection table. The timer handler may still be queued when the
// connection's task has ended, so the watchdog is shared with it (always
// held by a shared_ptr) and forgets the socket in stop().
//
// The timer is re-armed only when a wait needs an earlier moment than the
// one it is set for; a later moment is picked up when it fires, so a
// transfer that moves does not touch the timer for every read or write.
// It is made on the first wait that needs it: most connections (a request
// that arrives whole, an answer the socket takes at once, then idling
// under the server's sweep) never do, and a timer is the largest part of
// what an idle connection would otherwise hold.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  // exec: the connection's strand; everything but evict() runs on it.
  // limits: the server's, which outlive every connection.
  Watchdog(Strand exec, const Deadlines& limits);

  // Every byte that moves, for the connection table. Part of the watchdog
  // rather than an allocation of its own: an idle connection's every byte
  // counts when the table is full.
  const Progress& progress() const { return progress_; }

  // The connection's socket, once its task has it.
  void attach(net::ip::tcp::socket& sock);

  ConnectionDeadline& clock() { return clock_; }
  // Bytes of a request or its reply moved on the socket.
  void moved(std::size_t bytes);
  // The wait was up, or the connection was evicted, and the socket has been
  // shut down.
  bool cut() const { return cut_; }

  // Brings the timer up to clock().due(); called right before the
  // connection waits for its peer.
  void update();
  // The connection waits for its next request. That limit is kept by the
  // server's idle sweep for all connections at once, so the timer is
  // cancelled and nothing of this connection waits on it.
  void rest();
  // Called once when the connection's task ends, before the socket goes.
  void stop();
  // From any thread: cuts the connection on its own executor.
  void evict();

 private:
  using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Strand>;

  void onTimer(boost::system::error_code ec);
  void cutNow();

  net::ip::tcp::socket* sock_ = nullptr;
  Strand exec_;
  std::unique_ptr<Timer> timer_;  // made by the first update() that needs it
  ConnectionDeadline clock_;
  Progress progress_;
  bool waiting_ = false;
  bool cut_ = false;
  bool stopped_ = false;
};

// One connection's socket and deadline, as the request code sees them.
struct Conn {
  net::ip::tcp::socket& sock;
  Watchdog& dog;
};

// Waits until the socket is ready for what. stream: the wait runs under
// the progress limit.
net::awaitable<boost::system::error_code> waitReady(Conn& c, net::ip::tcp::socket::wait_type what,
                                                    bool stream);

// Reads what the socket has (at least one byte), waiting for readability
// only when it has nothing.
net::awaitable<boost::system::result<std::size_t>> readSome(Conn& c, net::mutable_buffer into,
                                                            bool stream);

// Writes all of bufs (consumed as it goes; empty on success), waiting for
// writability under the progress limit when the socket's buffer is full.
// moreFollows: a file slice comes next, so the kernel may hold these bytes
// back to share a segment with it.
net::awaitable<boost::system::error_code> writeAll(Conn& c, std::vector<net::const_buffer>& bufs,
                                                   bool moreFollows = false);

// Sends one slice of a file with sendfile(2). A file that turns out shorter
// than the slice ends it with net::error::eof.
net::awaitable<boost::system::error_code> sendFileSlice(Conn& c, const FileSlice& slice);

// Writes a whole response: the head framed by frameResponse (http/wire.hpp),
// then its body pieces in order, file pieces with sendFileSlice.
net::awaitable<boost::system::error_code> writeResponse(Conn& c, const Response& res, unsigned version,
                                                        bool keepAlive, bool headRequest);

// Lets the other connections on the loop run before this one goes on. A
// connection whose bytes are always ready never suspends in readSome or
// writeAll, so its task calls this after each read window (and after each
// request it finds already buffered) to stay fair.
net::awaitable<void> giveTurn();

// One parser step over the connection: parses what buf holds, and reads
// more only when the parser needs it. buf's max_size bounds what the parser
// may hold back (the header block); past it: buffer_overflow. End of stream before any byte of the
// message is end_of_stream; inside it, whatever the parser makes of it.
net::awaitable<boost::system::error_code> parseSome(Conn& c, boost::beast::flat_buffer& buf,
                                                    RequestParser& parser, bool stream);

}  // namespace flitz::http
