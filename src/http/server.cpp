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
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/connection.hpp"
#include "http/exchange.hpp"
#include "http/read_limits.hpp"
#include "http/session_names.hpp"

namespace flitz::http {

// What every connection shares; the server holds it for as long as the
// process runs.
struct ServerState {
  ServerState(Handler h, const ServerOptions& opts)
      : handler(std::move(h)), deadlines(opts.deadlines), table(opts.caps, opts.deadlines.window),
        log(opts.log) {}

  Handler handler;
  Deadlines deadlines;
  ConnectionTable table;
  std::function<void(std::string_view)> log;

  void logLine(std::string_view line) const {
    if (log) log(line);
  }

  // Connections had to be closed for a LAN peer: how full the table is and
  // who holds the most (the table says so at most once a minute, so a
  // flood does not flood the log).
  void logCrowd(const Crowd& crowd) const {
    if (crowd.top.empty()) return;
    std::string line = "Verbindungsplätze knapp (" + std::to_string(crowd.used) + " von " +
                       std::to_string(table.caps().total) + " belegt); am meisten belegen ";
    for (std::size_t i = 0; i < crowd.top.size(); ++i) {
      const Holder& h = crowd.top[i];
      if (i > 0) line += ", ";
      line += h.address.to_string();
      if (h.prefix != 32 && h.prefix != 128) line += "/" + std::to_string(h.prefix);
      line += " (" + std::to_string(h.descriptors) + ")";
    }
    logLine(line);
  }

  // Runs the closers of connections chosen to make room.
  static void close(std::vector<ConnectionTable::Closer>& evicted) {
    for (auto& c : evicted) {
      if (c) c();
    }
  }
};

namespace {

// The files one request's handler opens, each counted in the peer's budget
// until the request has been answered (a download's file is read while
// its answer is written).
class RequestFiles final : public FileRoom {
 public:
  RequestFiles(ServerState& st, ConnectionId id) : st_(st), id_(id) {}
  RequestFiles(const RequestFiles&) = delete;
  RequestFiles& operator=(const RequestFiles&) = delete;
  ~RequestFiles() {
    for (std::size_t i = 0; i < taken_; ++i) st_.table.fileClosed(id_);
  }

  bool take() override {
    auto ticket = st_.table.openFile(id_);
    ServerState::close(ticket.evicted);
    st_.logCrowd(ticket.crowd);
    if (ticket.granted) ++taken_;
    return ticket.granted;
  }

 private:
  ServerState& st_;
  ConnectionId id_;
  std::size_t taken_ = 0;
};

void logException(const ServerState& st, std::string_view what, std::exception_ptr e);

// One admitted connection: what it keeps while it waits for its next
// request. Between requests no coroutine runs for it; a readiness wait
// with a small handler holds the record, and the request coroutine is
// started only when a byte is there. Thousands of idle keep-alive
// connections thus cost the socket, this record and one pending wait each,
// not a suspended coroutine stack apiece.
//
// Between requests the connection counts as idle in the table (it may be
// closed to make room for a newcomer); reading a request makes it busy.
// Whoever holds the last reference ends it: the socket is closed and the
// connection counted out of the table.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, std::shared_ptr<ServerState> st, ConnectionId id,
          std::shared_ptr<Watchdog> dog)
      : sock_(std::move(sock)), st_(std::move(st)), dog_(std::move(dog)), id_(id) {
    error_code ignored;
    sock_.set_option(tcp::no_delay(true), ignored);
    sock_.non_blocking(true, ignored);
    dog_->attach(sock_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    dog_->stop();
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    sock_.close(ignored);
    if (st_->table.release(id_)) {
#if defined(__GLIBC__)
      // glibc keeps freed heap in its arenas; after thousands of
      // connections that is tens of MiB the process no longer needs.
      ::malloc_trim(0);
#endif
    }
  }

  // Waits for the first request, on the connection's strand.
  void start() {
    net::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->awaitRequest(true); });
  }

 private:
  // The read buffer is empty: the next request has not begun.
  void awaitRequest(bool first) {
    if (dog_->cut()) return;
    const auto now = Clock::now();
    if (!first) st_->table.idle(id_, now);
    dog_->rest();
    sock_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](const error_code& ec) { self->onReadable(ec); });
  }

  void onReadable(const error_code& ec) {
    if (ec || dog_->cut()) return;
    if (!st_->table.busy(id_, Clock::now())) return;  // closed to make room meanwhile
    auto self = shared_from_this();
    auto st = st_;
    net::co_spawn(sock_.get_executor(), serveReady(std::move(self)), [st](std::exception_ptr e) {
      if (e) logException(*st, "Verbindung abgebrochen: ", e);
    });
  }

  // Serves the requests that are there, then goes back to waiting; ends
  // (and with it, once nothing holds it, the connection) when one may not
  // be followed by another. The read buffer and both ends' addresses live
  // only while requests are served: a connection goes back to waiting
  // only with nothing buffered.
  static net::awaitable<void> serveReady(std::shared_ptr<Session> self) {
    Conn conn{self->sock_, *self->dog_};
    error_code ignored;
    // A local route asks the kernel who owns the peer's socket by this pair.
    const tcp::endpoint remote = self->sock_.remote_endpoint(ignored);
    const tcp::endpoint local = self->sock_.local_endpoint(ignored);
    beast::flat_buffer buf(kReadBufferLimit);
    for (;;) {
      RequestFiles files(*self->st_, self->id_);
      if (!co_await serveOne(conn, buf, self->st_->handler, files, remote, local, self->st_->log)) {
        co_return;
      }
      if (self->dog_->cut()) co_return;
      if (buf.size() == 0) break;
      // A request already buffered behind the last one: the others first.
      co_await giveTurn();
      if (self->dog_->cut() || !self->st_->table.busy(self->id_, Clock::now())) co_return;
    }
    self->awaitRequest(false);
  }

  tcp::socket sock_;
  std::shared_ptr<ServerState> st_;
  std::shared_ptr<Watchdog> dog_;
  ConnectionId id_;
};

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
// strand: the one the socket was accepted on.
void admit(tcp::socket sock, Strand strand, const std::shared_ptr<ServerState>& st) {
  error_code pec;
  const net::ip::address peer = sock.remote_endpoint(pec).address();
  if (pec) return refuse(sock);
  auto dog = std::make_shared<Watchdog>(std::move(strand), st->deadlines);
  auto ticket = st->table.admit(
      peer, [weak = std::weak_ptr<Watchdog>(dog)] {
        if (auto d = weak.lock()) d->evict();
      },
      Clock::now(), &dog->progress());
  ServerState::close(ticket.evicted);
  st->logCrowd(ticket.crowd);
  if (ticket.result != Admission::admitted) return refuse(sock);
  std::make_shared<Session>(std::move(sock), st, ticket.id, std::move(dog))->start();
}

// Connections already waiting in the backlog, taken at once instead of one
// per turn of the loop: many machines reconnecting as fast as they are
// refused would otherwise keep the backlog full, and the desktop's own
// connection (and a phone's) would wait for the kernel to retry its SYN.
// Bounded, so the loop's other work still gets its turn.
void acceptPending(net::io_context& ioc, tcp::acceptor& acceptor, const std::shared_ptr<ServerState>& st) {
  constexpr int kBatch = 16;
  for (int i = 0; i < kBatch; ++i) {
    Strand strand = net::make_strand(ioc);
    tcp::socket sock(strand);
    error_code ec;
    acceptor.accept(sock, ec);
    if (ec) return;  // would block, or an error the next async accept reports
    admit(std::move(sock), std::move(strand), st);
  }
}

net::awaitable<void> acceptLoop(net::io_context& ioc, tcp::acceptor& acceptor,
                               std::shared_ptr<ServerState> st) {
  bool failing = false;  // log the first error of a streak, not every retry
  for (;;) {
    bool backOff = false;
    try {
      Strand strand = net::make_strand(ioc);
      auto [ec, sock] = co_await acceptor.async_accept(strand, kTuple);
      if (ec) {
        // Typically EMFILE or ENFILE: the pending connection stays in the
        // backlog and would wake the loop again at once.
        if (!failing) st->logLine("Verbindung nicht angenommen: " + ec.message());
        failing = true;
        backOff = true;
      } else {
        failing = false;
        tcp::socket plain(std::move(sock));
        admit(std::move(plain), std::move(strand), st);
        acceptPending(ioc, acceptor, st);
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

// Closes the connections that have waited longer than the idle limit for
// their next request. It sleeps until the longest-idle one is due: every
// idle connection has the same limit, so one that goes idle later is due
// later.
net::awaitable<void> sweepIdle(std::shared_ptr<ServerState> st) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    const auto now = Clock::now();
    auto expired = st->table.expireIdle(now - st->deadlines.idle);
    for (auto& close : expired.closers) {
      if (close) close();
    }
    timer.expires_at(expired.next.value_or(now) + st->deadlines.idle);
    co_await timer.async_wait(kTuple);
  }
}

// Like the accept loop, the sweep runs for as long as the process does.
void startSweeping(net::io_context& loop, std::shared_ptr<ServerState> st) {
  net::co_spawn(loop, sweepIdle(st), [&loop, st](std::exception_ptr e) {
    if (e) logException(*st, "Leerlauf-Prüfung neu gestartet: ", e);
    startSweeping(loop, st);
  });
}

// Asio keeps each socket's reactor record in a pool that it never shrinks.
// Records made during a burst of connections lie between everything else
// the burst allocated and keep those pages resident after it ends; made
// here, for a full table, they lie side by side and the burst's own memory
// can go back to the system.
void reserveSocketRecords(net::io_context& loop, std::size_t count) {
  std::vector<tcp::socket> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    error_code ec;
    sockets.emplace_back(loop);
    sockets.back().open(tcp::v4(), ec);
    if (ec) break;  // out of descriptors: the rest come as connections do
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

Server::Server(net::io_context& loop, const ServerOptions& opts, Handler handler)
    : loop_(loop), port_(opts.port), acceptor_(loop),
      state_(std::make_shared<ServerState>(std::move(handler), opts)) {}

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
  // acceptPending takes what the backlog holds without waiting.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return toStd(ec);
  reserveSocketRecords(loop_, state_->table.caps().total);
  startAccepting(loop_, acceptor, state_);
  startSweeping(loop_, state_);
  return {};
}

}  // namespace flitz::http
