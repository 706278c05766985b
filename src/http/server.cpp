#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/connection.hpp"
#include "http/reply.hpp"
#include "http/session_names.hpp"
#include "http/socket_body.hpp"
#include "http/wire.hpp"

namespace flitz::http {

namespace {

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

bool holdsFile(const Response& res) {
  for (const auto& piece : res.body) {
    if (std::holds_alternative<FileSlice>(piece)) return true;
  }
  return false;
}

// Counts one file descriptor of a transfer against the connection table
// for as long as it lives: an upload's file while its handler runs, a
// download's while its answer is written.
class CountedFile {
 public:
  CountedFile(ConnectionTable& table, ConnectionId id, bool holds)
      : table_(holds ? &table : nullptr), id_(id) {
    if (table_) table_->fileOpened(id_);
  }
  CountedFile(const CountedFile&) = delete;
  CountedFile& operator=(const CountedFile&) = delete;
  ~CountedFile() {
    if (table_) table_->fileClosed(id_);
  }

 private:
  ConnectionTable* table_;
  ConnectionId id_;
};

// Reads one request, has it handled and writes the answer. Called when the
// request's first byte is readable or already buffered. Returns whether the
// connection may carry another request. The parser, the request and the
// response live only in this frame, not in the connection's.
net::awaitable<bool> serveOne(Conn& c, beast::flat_buffer& buf, ServerState& st, ConnectionId id,
                              const tcp::endpoint& peer, const tcp::endpoint& local) {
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
  Response res;
  if (refusal) {
    res = std::move(*refusal);
    keepAlive = false;
  } else {
    // A request with a body may be an upload that writes it to a file.
    CountedFile upload(st.table, id, !body.finished());
    res = co_await answer(st.handler, req, st.log);
  }
  if (!co_await settleBody(c, body, keepAlive)) co_return false;
  CountedFile download(st.table, id, holdsFile(res));
  auto wec = co_await writeResponse(c, res, req.version, keepAlive, req.isHead());
  co_return !wec && keepAlive;
}

// Counts the connection out of the table when its task ends, however it
// ends, and hands memory back after a burst of connections.
class Admitted {
 public:
  Admitted(std::shared_ptr<ServerState> st, ConnectionId id) : st_(std::move(st)), id_(id) {}
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;
  ~Admitted() {
    if (st_->table.release(id_)) {
#if defined(__GLIBC__)
      // glibc keeps freed heap in its arenas; after thousands of
      // connections that is tens of MiB the process no longer needs.
      ::malloc_trim(0);
#endif
    }
  }

 private:
  std::shared_ptr<ServerState> st_;
  ConnectionId id_;
};

// The connection's own frame stays small: an idle connection holds its
// socket, the watchdog and an empty buffer, and waits for readability
// before anything else is allocated.
//
// Between requests the connection counts as idle in the table (it may be
// closed to make room for a newcomer); reading a request makes it busy.
net::awaitable<void> session(tcp::socket sock, std::shared_ptr<ServerState> st, ConnectionId id,
                             std::shared_ptr<Watchdog> dog) {
  Admitted admitted(st, id);
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.non_blocking(true, ignored);
  dog->attach(sock);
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
  bool first = true;
  while (!dog->cut()) {
    if (buf.size() == 0) {
      buf.shrink_to_fit();  // an idle connection holds no read buffer
      const auto now = Clock::now();
      if (!first) st->table.idle(id, now);
      dog->clock().awaitRequest(now);
      if (co_await waitReady(conn, tcp::socket::wait_read, false) || dog->cut()) break;
    } else {
      // A request already buffered behind the last one: the others first.
      co_await giveTurn();
    }
    first = false;
    if (!st->table.busy(id)) break;  // closed to make room meanwhile
    if (!co_await serveOne(conn, buf, *st, id, remote, local)) break;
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

// Asks the table; starts the connection's task, closing the connections
// that make room for it, or refuses it.
void admit(tcp::socket sock, const std::shared_ptr<ServerState>& st) {
  error_code pec;
  const net::ip::address peer = sock.remote_endpoint(pec).address();
  if (pec) return refuse(sock);
  auto exec = sock.get_executor();
  auto dog = std::make_shared<Watchdog>(exec, st->deadlines);
  auto ticket = st->table.admit(
      peer, [weak = std::weak_ptr<Watchdog>(dog)] {
        if (auto d = weak.lock()) d->evict();
      },
      Clock::now());
  for (auto& close : ticket.evicted) {
    if (close) close();
  }
  if (ticket.result != Admission::admitted) return refuse(sock);
  net::co_spawn(exec, session(std::move(sock), st, ticket.id, std::move(dog)),
                [st](std::exception_ptr e) {
                  if (e) logException(*st, "Verbindung abgebrochen: ", e);
                });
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
        admit(std::move(plain), st);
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

net::awaitable<Response> answer(const Handler& handler, Request& req,
                                std::function<void(std::string_view)> log) {
  try {
    co_return co_await handler(req);
  } catch (const std::exception& ex) {
    if (log) log("Anfrage mit 500 beantwortet (" + req.method + " " + req.path + "): " + ex.what());
  }
  co_return plainError(Status::internal_server_error, "500 Internal Server Error");
}

struct Server::State : ServerState {
  using ServerState::ServerState;
};

Server::Server(net::io_context& loop, const ServerOptions& opts, Handler handler)
    : loop_(loop), port_(opts.port), acceptor_(loop),
      state_(std::make_shared<State>(std::move(handler), opts)) {}

Server::~Server() = default;

std::error_code Server::listen() {
  tcp::acceptor& acceptor = acceptor_;
  error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    // One dual-stack socket takes IPv4 and IPv6 (IPv4 peers appear as
    // ::ffff:a.b.c.d).
    acceptor.set_option(net::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    ec.clear();
    acceptor.bind(tcp::endpoint(net::ip::address_v6::any(), port_), ec);
  } else {
    acceptor.open(tcp::v4(), ec);
    if (ec) return toStd(ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    ec.clear();
    acceptor.bind(tcp::endpoint(net::ip::address_v4::any(), port_), ec);
  }
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return toStd(ec);
  startAccepting(loop_, acceptor, state_);
  return {};
}

}  // namespace flitz::http
