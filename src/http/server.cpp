#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>

#include "http/http_date.hpp"
#include "http/reply.hpp"

namespace flitz::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

namespace {

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// What every connection shares.
struct ServerState {
  ServerState(Handler h, const ServerOptions& opts)
      : handler(std::move(h)), deadlines(opts.deadlines), table(opts.caps), log(opts.log) {}

  Handler handler;
  Deadlines deadlines;
  ConnectionTable table;
  std::function<void(std::string_view)> log;

  void logLine(std::string_view line) const {
    if (log) log(line);
  }
};

// Cuts a connection whose wait is up. The timer handler may still be queued
// when the connection's task has ended, so the watchdog is shared with it
// and forgets the socket in stop().
//
// The timer is re-armed only when a wait needs an earlier moment than the
// one it is set for; a later moment is picked up when it fires, so a
// transfer that moves does not touch the timer for every read or write.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  Watchdog(tcp::socket& sock, const Deadlines& limits)
      : sock_(&sock), timer_(sock.get_executor()), clock_(limits) {}

  ConnectionDeadline& clock() { return clock_; }
  bool cut() const { return cut_; }

  // Brings the timer up to clock().due(); called right before the
  // connection waits for its peer.
  void update() {
    const Clock::time_point due = clock_.due();
    if (due == Clock::time_point::max()) return;
    if (waiting_ && timer_.expiry() <= due) return;
    timer_.expires_at(due);  // a later wait still pending ends as aborted
    waiting_ = true;
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->onTimer(ec); });
  }

  void stop() {
    sock_ = nullptr;
    timer_.cancel();
  }

 private:
  void onTimer(error_code ec) {
    if (ec == net::error::operation_aborted || sock_ == nullptr) return;
    const Clock::time_point now = Clock::now();
    if (timer_.expiry() > now) return;  // a stale completion; a newer wait is pending
    waiting_ = false;
    if (clock_.expired(now)) {
      // Shutting down (rather than closing) keeps the descriptor ours until
      // the connection's task closes it: every pending and later operation
      // fails at once, and a handler reading the body sees a broken body.
      cut_ = true;
      error_code ignored;
      sock_->cancel(ignored);
      sock_->shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    update();
  }

  tcp::socket* sock_;
  net::steady_timer timer_;
  ConnectionDeadline clock_;
  bool waiting_ = false;
  bool cut_ = false;
};

// One connection's socket and deadline, as the request code sees them.
struct Conn {
  tcp::socket& sock;
  Watchdog& dog;
};

bool wouldBlock(const error_code& ec) {
  return ec == net::error::would_block || ec == net::error::try_again;
}

// Waits until the socket is ready. A stream wait (body or reply) runs
// under the progress limit; other waits keep whatever limit is set. The
// timer is brought up to date only here, right before the connection
// actually waits: a request that arrives whole and an answer the socket
// takes at once never touch it.
net::awaitable<error_code> waitReady(Conn& c, tcp::socket::wait_type what, bool stream) {
  if (stream) c.dog.clock().awaitStream(Clock::now());
  c.dog.update();
  auto [ec] = co_await c.sock.async_wait(what, kTuple);
  if (stream) c.dog.clock().streamDone();
  co_return ec;
}

// Reads what the socket has, waiting for readability only when it has
// nothing (the socket is in non-blocking mode). End of stream is an error
// (net::error::eof).
net::awaitable<boost::system::result<std::size_t>> readSome(Conn& c, net::mutable_buffer into,
                                                            bool stream) {
  for (;;) {
    error_code ec;
    std::size_t n = c.sock.read_some(into, ec);
    if (!ec) co_return n;
    if (ec == net::error::interrupted) continue;
    if (!wouldBlock(ec)) co_return ec;
    if (auto wec = co_await waitReady(c, tcp::socket::wait_read, stream)) co_return wec;
  }
}

// Writes all of bufs (consumed as it goes), waiting for writability only
// when the socket's buffer is full. moreFollows: a file slice comes next;
// MSG_MORE (tcp(7)) lets the kernel put the head into the same segment as
// the file's first bytes instead of sending a small packet of its own.
net::awaitable<error_code> writeAll(Conn& c, std::vector<net::const_buffer>& bufs,
                                    bool moreFollows = false) {
#if defined(MSG_MORE)
  const net::socket_base::message_flags flags = moreFollows ? MSG_MORE : 0;
#else
  const net::socket_base::message_flags flags = 0;
#endif
  std::size_t first = 0;
  while (first < bufs.size()) {
    error_code ec;
    std::size_t n = c.sock.send(
        std::span<const net::const_buffer>(bufs.data() + first, bufs.size() - first), flags, ec);
    if (ec == net::error::interrupted) continue;
    if (wouldBlock(ec)) {
      if (auto wec = co_await waitReady(c, tcp::socket::wait_write, true)) co_return wec;
      continue;
    }
    if (ec) co_return ec;
    while (n > 0 && first < bufs.size()) {
      std::size_t take = std::min(n, bufs[first].size());
      bufs[first] += take;
      n -= take;
      if (bufs[first].size() == 0) ++first;
    }
    while (first < bufs.size() && bufs[first].size() == 0) ++first;
  }
  bufs.clear();
  co_return error_code{};
}

// Beast's read_some for one parser step, over readSome: parses what is
// buffered, and reads more only when the parser needs it. The buffer's
// max_size bounds what the parser may hold back (a header block, a chunk
// line with its extensions, a trailer); past it: buffer_overflow.
net::awaitable<error_code> parseSome(Conn& c, beast::flat_buffer& buf, RequestParser& parser,
                                     bool stream) {
  error_code ec;
  if (buf.size() > 0) {
    buf.consume(parser.put(buf.data(), ec));
    if (ec != bhttp::error::need_more) co_return ec;
  }
  for (;;) {
    const std::size_t room = beast::read_size(buf, 65536);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto got = co_await readSome(c, buf.prepare(room), stream);
    if (!got) {
      if (got.error() != net::error::eof) co_return got.error();
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      error_code eofEc;
      parser.put_eof(eofEc);
      co_return eofEc;
    }
    buf.commit(*got);
    ec = {};
    buf.consume(parser.put(buf.data(), ec));
    if (ec != bhttp::error::need_more) co_return ec;
  }
}

// The request body as it comes off the socket. A body framed by
// Content-Length is read straight from the socket into the caller's buffer
// (no copy through the parser); a chunked body goes through Beast's parser.
// Every socket wait runs under the progress limit, so a body that stalls
// ends as a failed read.
class SocketBody final : public BodySource {
 public:
  SocketBody(Conn& conn, beast::flat_buffer& buf, RequestParser& parser, bool expectContinue)
      : conn_(conn), buf_(buf), parser_(parser), continuePending_(expectContinue) {
    if (parser_.is_done()) {
      finished_ = true;
    } else if (!parser_.chunked() && parser_.content_length()) {
      direct_ = true;
      remaining_ = *parser_.content_length();
      finished_ = remaining_ == 0;
    }
    if (finished_) continuePending_ = false;
  }

  net::awaitable<boost::system::result<std::size_t>> read(std::span<char> out) override {
    if (failed_) co_return error_code(net::error::broken_pipe);
    if (finished_ || out.empty()) co_return std::size_t{0};
    if (continuePending_) {
      // RFC 9110 10.1.1: a client that sent "Expect: 100-continue" may wait
      // for this before sending the body; it goes out only once the
      // handler actually wants the body.
      continuePending_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      std::vector<net::const_buffer> bufs{net::buffer(kContinue)};
      if (auto ec = co_await writeAll(conn_, bufs)) {
        failed_ = true;
        co_return ec;
      }
    }
    if (direct_) co_return co_await readDirect(out);
    co_return co_await readParsed(out);
  }

  bool finished() const override { return finished_; }
  bool failed() const { return failed_; }
  // The client still waits for "100 Continue" and has sent no body yet.
  bool awaitingContinue() const { return continuePending_; }

 private:
  net::awaitable<boost::system::result<std::size_t>> readDirect(std::span<char> out) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    std::size_t got = 0;
    if (buf_.size() > 0) {
      got = std::min(want, buf_.size());
      std::memcpy(out.data(), buf_.data().data(), got);
      buf_.consume(got);
    } else {
      auto n = co_await readSome(conn_, net::buffer(out.data(), want), true);
      if (!n) {
        failed_ = true;
        co_return n.error();
      }
      got = *n;
    }
    remaining_ -= got;
    if (remaining_ == 0) finished_ = true;
    co_return got;
  }

  net::awaitable<boost::system::result<std::size_t>> readParsed(std::span<char> out) {
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      auto ec = co_await parseSome(conn_, buf_, parser_, true);
      if (ec && ec != bhttp::error::need_buffer) {
        failed_ = true;
        co_return ec;
      }
      std::size_t got = out.size() - parser_.get().body().size;
      if (parser_.is_done()) finished_ = true;
      if (got > 0 || finished_) co_return got;
    }
  }

  Conn& conn_;
  beast::flat_buffer& buf_;
  RequestParser& parser_;
  bool direct_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool continuePending_ = false;
  std::uint64_t remaining_ = 0;
};

std::string httpDate() {
  // One formatted date per second is plenty; the cache keeps strftime off
  // the path of every small reply.
  static std::mutex mu;
  static std::time_t cachedAt = 0;
  static std::string cached;
  std::time_t now = std::time(nullptr);
  std::lock_guard lock(mu);
  if (now != cachedAt) {
    cached = formatHttpDate(std::chrono::sys_seconds(std::chrono::seconds(now)));
    cachedAt = now;
  }
  return cached;
}

bool bodyForbidden(Status s) {
  unsigned code = static_cast<unsigned>(s);
  return (code >= 100 && code < 200) || code == 204 || code == 304;
}

std::string serializeHead(const Response& res, unsigned version, bool keepAlive, bool hasLength) {
  std::string head = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(static_cast<unsigned>(res.status));
  head.push_back(' ');
  auto reason = bhttp::obsolete_reason(res.status);
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& f : res.headers) {
    head.append(f.name_string().data(), f.name_string().size());
    head += ": ";
    head.append(f.value().data(), f.value().size());
    head += "\r\n";
  }
  if (res.headers.find(Field::date) == res.headers.end()) head += "Date: " + httpDate() + "\r\n";
  if (hasLength) head += "Content-Length: " + std::to_string(res.bodySize()) + "\r\n";
  // HTTP/1.1 is persistent unless told otherwise; HTTP/1.0 only when asked
  // (RFC 9112 9.3).
  if (version == 10 && keepAlive) head += "Connection: keep-alive\r\n";
  if (version != 10 && !keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

struct Target {
  std::string path, query, host;
  bool absolute = false;
  bool ok = true;
};

Target splitTarget(std::string_view target) {
  Target t;
  if (!target.empty() && target.front() == '/') {
    std::size_t q = target.find('?');
    t.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
      t.query = std::string(target.substr(q + 1));
    }
    return t;
  }
  // Absolute form (RFC 9112 3.2.2): the URL's host replaces the Host header.
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url || !url->has_authority()) {
    t.ok = false;
    return t;
  }
  t.absolute = true;
  t.host = std::string(url->encoded_host_and_port());
  t.path = std::string(url->encoded_path());
  if (t.path.empty()) t.path = "/";
  t.query = std::string(url->encoded_query());
  return t;
}

// Sends one slice of a file with sendfile(2): the data goes from the page
// cache to the socket without passing through this process.
net::awaitable<error_code> sendFileSlice(Conn& c, const FileSlice& slice) {
  off_t offset = static_cast<off_t>(slice.offset);
  std::uint64_t left = slice.length;
  while (left > 0) {
    // Small calls: pages sendfile pulls in beyond what the socket takes are
    // looked up again on the next call, and with 1 GiB calls that lookup
    // dominated the profile. 2 MiB keeps each call within the socket buffer.
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 2u << 20));
    ssize_t n = ::sendfile(c.sock.native_handle(), slice.file->fd(), &offset, chunk);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return net::error::eof;  // the file shrank under us
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (auto ec = co_await waitReady(c, tcp::socket::wait_write, true)) co_return ec;
      continue;
    }
    co_return error_code(errno, boost::system::system_category());
  }
  co_return error_code{};
}

net::awaitable<error_code> writeResponse(Conn& c, const Response& res, unsigned version,
                                         bool keepAlive, bool head) {
  const bool noBody = bodyForbidden(res.status);
  std::string headText = serializeHead(res, version, keepAlive, !noBody);
  std::vector<net::const_buffer> pending{net::buffer(headText)};
  if (!head && !noBody) {
    for (const auto& piece : res.body) {
      if (auto* s = std::get_if<std::string>(&piece)) {
        if (!s->empty()) pending.push_back(net::buffer(*s));
      } else if (auto* d = std::get_if<std::span<const unsigned char>>(&piece)) {
        if (!d->empty()) pending.push_back(net::buffer(d->data(), d->size()));
      } else {
        const auto& slice = std::get<FileSlice>(piece);
        // An empty slice sends nothing that would push a corked head out.
        if (auto ec = co_await writeAll(c, pending, slice.length > 0)) co_return ec;
        if (auto ec = co_await sendFileSlice(c, slice)) co_return ec;
      }
    }
  }
  const error_code ec = co_await writeAll(c, pending);
  if (!ec && !head && !noBody && res.onBodySent) res.onBodySent();
  co_return ec;
}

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

// Fills req from the parsed header. Returns the refusal to send instead of
// handling it, for a target that does not parse or a Host count that
// RFC 9112 3.2 forbids (a 1.1 request needs exactly one).
std::optional<Response> fillRequest(Request& req, const RequestParser::value_type& msg,
                                    const tcp::endpoint& peer, const tcp::endpoint& local) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  req.headers = msg.base();
  req.peer = peer.address();
  req.peerPort = peer.port();
  req.local = local;
  Target t = splitTarget(req.target);
  const std::size_t hostCount = msg.count(Field::host);
  std::optional<Response> refusal;
  if (!t.ok) {
    refusal = plainError(Status::bad_request, "400 Bad Request");
  } else if ((req.version >= 11 && hostCount == 0 && !t.absolute) || hostCount > 1) {
    refusal = plainError(Status::bad_request, hostCount > 1 ? "400 Bad Request: too many Host headers"
                                              : "400 Bad Request: missing required Host header");
  }
  req.path = std::move(t.path);
  req.query = std::move(t.query);
  if (t.absolute) {
    req.host = std::move(t.host);
  } else if (hostCount == 1) {
    auto h = msg[Field::host];
    req.host = std::string(h.data(), h.size());
  }
  return refusal;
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

// Reads one request, has it handled and writes the answer. Called when the
// request's first byte is readable or already buffered. Returns whether the
// connection may carry another request. The parser, the request and the
// response live only in this frame, not in the connection's.
net::awaitable<bool> serveOne(Conn& c, beast::flat_buffer& buf, const ServerState& st,
                              const tcp::endpoint& peer, const tcp::endpoint& local) {
  c.dog.clock().requestBegun(Clock::now());
  RequestParser parser;  // fresh for every request (Beast requires it)
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  if (!co_await readHeader(c, buf, parser)) co_return false;
  auto& msg = parser.get();
  bool keepAlive = parser.keep_alive();

  Request req;
  std::optional<Response> refusal = fillRequest(req, msg, peer, local);
  const bool expectContinue = req.version >= 11 && beast::iequals(msg[Field::expect], "100-continue");
  SocketBody body(c, buf, parser, expectContinue);
  req.body = &body;
  Response res;
  if (refusal) {
    res = std::move(*refusal);
    keepAlive = false;
  } else {
    try {
      res = co_await st.handler(req);
    } catch (const std::exception&) {
      res = plainError(Status::internal_server_error, "500 Internal Server Error");
    }
  }
  if (!co_await settleBody(c, body, keepAlive)) co_return false;
  auto wec = co_await writeResponse(c, res, req.version, keepAlive, req.isHead());
  co_return !wec && keepAlive;
}

// Counts the connection out of the table when its task ends, however it
// ends, and hands memory back after a burst of connections.
class Admitted {
 public:
  Admitted(std::shared_ptr<ServerState> st, net::ip::address peer)
      : st_(std::move(st)), peer_(peer) {}
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;
  ~Admitted() {
    if (st_->table.release(peer_)) {
#if defined(__GLIBC__)
      // glibc keeps freed heap in its arenas; after thousands of
      // connections that is tens of MiB the process no longer needs.
      ::malloc_trim(0);
#endif
    }
  }

 private:
  std::shared_ptr<ServerState> st_;
  net::ip::address peer_;
};

// The connection's own frame stays small: an idle connection holds its
// socket, the watchdog and an empty buffer, and waits for readability
// before anything else is allocated.
net::awaitable<void> session(tcp::socket sock, std::shared_ptr<ServerState> st,
                             net::ip::address peer) {
  Admitted admitted(st, peer);
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.non_blocking(true, ignored);
  auto dog = std::make_shared<Watchdog>(sock, st->deadlines);
  struct StopDog {
    Watchdog& dog;
    ~StopDog() { dog.stop(); }
  } stopDog{*dog};
  Conn conn{sock, *dog};
  // Both ends once per connection: a local route asks the kernel who owns
  // the peer's socket by this pair.
  const tcp::endpoint remote = sock.remote_endpoint(ignored);
  const tcp::endpoint local = sock.local_endpoint(ignored);
  beast::flat_buffer buf(kReadBufferLimit);
  for (;;) {
    if (buf.size() == 0) {
      buf.shrink_to_fit();  // an idle connection holds no read buffer
      dog->clock().awaitRequest(Clock::now());
      if (co_await waitReady(conn, tcp::socket::wait_read, false) || dog->cut()) break;
    }
    if (!co_await serveOne(conn, buf, *st, remote, local)) break;
  }
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

void logException(const ServerState& st, std::string_view what, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    st.logLine(std::string(what) + ex.what());
  } catch (...) {
    st.logLine(std::string(what) + "unbekannter Fehler");
  }
}

void refuse(tcp::socket& sock) {
  // An abortive close: the refused peer learns at once, and no TIME_WAIT
  // state is left behind for connections that were never served.
  error_code ignored;
  sock.set_option(net::socket_base::linger(true, 0), ignored);
  sock.close(ignored);
}

net::awaitable<void> acceptLoop(net::io_context& ioc, tcp::acceptor& acceptor,
                               std::shared_ptr<ServerState> st) {
  bool failing = false;  // log the first error of a streak, not every retry
  for (;;) {
    bool backOff = false;
    try {
      auto [ec, sock] = co_await acceptor.async_accept(net::make_strand(ioc), kTuple);
      if (ec) {
        // Typically EMFILE or ENFILE: the pending connection stays in the
        // backlog and would wake the loop again at once.
        if (!failing) st->logLine("Verbindung nicht angenommen: " + ec.message());
        failing = true;
        backOff = true;
      } else {
        failing = false;
        tcp::socket plain(std::move(sock));
        error_code pec;
        const net::ip::address peer = plain.remote_endpoint(pec).address();
        if (pec || st->table.admit(peer) != Admission::admitted) {
          refuse(plain);
        } else {
          auto exec = plain.get_executor();
          net::co_spawn(exec, session(std::move(plain), st, peer), [st](std::exception_ptr e) {
            if (e) logException(*st, "Verbindung abgebrochen: ", e);
          });
        }
      }
    } catch (const std::exception& ex) {
      st->logLine(std::string("Verbindungsannahme: ") + ex.what());
      backOff = true;
    }
    if (backOff) {
      net::steady_timer timer(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await timer.async_wait(kTuple);
    }
  }
}

// The accept loop must outlive anything that goes wrong in it: the
// announcement keeps advertising the service for as long as the process
// runs.
void startAccepting(net::io_context& ioc, tcp::acceptor& acceptor, std::shared_ptr<ServerState> st) {
  net::co_spawn(acceptor.get_executor(), acceptLoop(ioc, acceptor, st),
                [&ioc, &acceptor, st](std::exception_ptr e) {
                  if (e) logException(*st, "Verbindungsannahme neu gestartet: ", e);
                  startAccepting(ioc, acceptor, st);
                });
}

// Asio speaks Boost error codes; the rest of the program std ones. The
// conversion happens here, once, for what leaves this module.
std::error_code toStd(const error_code& ec) { return {ec.value(), std::system_category()}; }

}  // namespace

std::error_code listenAndServe(const ServerOptions& opts, Handler handler) {
  net::io_context ioc(static_cast<int>(opts.threads));
  tcp::acceptor acceptor(ioc);
  error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    // One dual-stack socket takes IPv4 and IPv6 (IPv4 peers appear as
    // ::ffff:a.b.c.d).
    acceptor.set_option(net::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    ec.clear();
    acceptor.bind(tcp::endpoint(net::ip::address_v6::any(), opts.port), ec);
  } else {
    acceptor.open(tcp::v4(), ec);
    if (ec) return toStd(ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    ec.clear();
    acceptor.bind(tcp::endpoint(net::ip::address_v4::any(), opts.port), ec);
  }
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return toStd(ec);

  auto st = std::make_shared<ServerState>(std::move(handler), opts);
  startAccepting(ioc, acceptor, st);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < opts.threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return std::make_error_code(std::errc::operation_canceled);
}

}  // namespace flitz::http
