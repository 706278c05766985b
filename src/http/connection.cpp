#include "http/connection.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "http/session_names.hpp"
#include "http/wire.hpp"

namespace flitz::http {

namespace {

bool wouldBlock(const error_code& ec) {
  return ec == net::error::would_block || ec == net::error::try_again;
}

}  // namespace

Watchdog::Watchdog(Strand exec, const Deadlines& limits)
    : exec_(std::move(exec)), clock_(limits), progress_(limits.window) {}

void Watchdog::moved(std::size_t bytes) {
  if (bytes == 0) return;
  const Clock::time_point now = Clock::now();
  clock_.moved(bytes, now);
  progress_.moved(bytes, now);
}

void Watchdog::attach(tcp::socket& sock) {
  sock_ = &sock;
  if (cut_) cutNow();  // evicted before its task began
}

void Watchdog::evict() {
  net::post(exec_, [self = shared_from_this()] {
    if (self->stopped_) return;
    self->cut_ = true;
    self->cutNow();
  });
}

// Shutting down (rather than closing) keeps the descriptor ours until the
// connection's task closes it: every pending and later operation fails at
// once, and a handler reading the body sees a broken body.
void Watchdog::cutNow() {
  if (sock_ == nullptr) return;
  error_code ignored;
  sock_->cancel(ignored);
  sock_->shutdown(tcp::socket::shutdown_both, ignored);
}

void Watchdog::update() {
  const Clock::time_point due = clock_.due();
  if (due == Clock::time_point::max()) return;
  if (waiting_ && timer_->expiry() <= due) return;
  if (!timer_) timer_ = std::make_unique<Timer>(exec_);
  timer_->expires_at(due);  // a later wait still pending ends as aborted
  waiting_ = true;
  timer_->async_wait([self = shared_from_this()](error_code ec) { self->onTimer(ec); });
}

void Watchdog::rest() {
  clock_.clear();
  if (!waiting_) return;
  waiting_ = false;
  timer_->cancel();
}

void Watchdog::stop() {
  stopped_ = true;
  sock_ = nullptr;
  if (timer_) timer_->cancel();
}

void Watchdog::onTimer(error_code ec) {
  if (ec == net::error::operation_aborted || stopped_) return;
  const Clock::time_point now = Clock::now();
  if (timer_->expiry() > now) return;  // a stale completion; a newer wait is pending
  waiting_ = false;
  if (clock_.expired(now)) {
    cut_ = true;
    cutNow();
    return;
  }
  update();
}

net::awaitable<void> giveTurn() {
  co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
}

// The timer is brought up to date only here, right before the connection
// actually waits.
net::awaitable<error_code> waitReady(Conn& c, tcp::socket::wait_type what, bool stream) {
  if (stream) c.dog.clock().awaitStream(Clock::now());
  c.dog.update();
  auto [ec] = co_await c.sock.async_wait(what, kTuple);
  if (stream) c.dog.clock().streamDone(Clock::now());
  co_return ec;
}

net::awaitable<boost::system::result<std::size_t>> readSome(Conn& c, net::mutable_buffer into,
                                                            bool stream) {
  for (;;) {
    error_code ec;
    std::size_t n = c.sock.read_some(into, ec);
    if (!ec) {
      c.dog.moved(n);
      co_return n;
    }
    if (ec == net::error::interrupted) continue;
    if (!wouldBlock(ec)) co_return ec;
    if (auto wec = co_await waitReady(c, tcp::socket::wait_read, stream)) co_return wec;
  }
}

// MSG_MORE (tcp(7)) lets the kernel put the head into the same segment as
// the file's first bytes instead of sending a small packet of its own.
net::awaitable<error_code> writeAll(Conn& c, std::vector<net::const_buffer>& bufs, bool moreFollows) {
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
    c.dog.moved(n);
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

// The data goes from the page cache to the socket without passing through
// this process.
net::awaitable<error_code> sendFileSlice(Conn& c, const FileSlice& slice) {
  off_t offset = static_cast<off_t>(slice.offset);
  std::uint64_t left = slice.length;
  // A reader that always keeps up would otherwise hold the thread for the
  // whole file.
  constexpr std::uint64_t kTurn = 8u << 20;
  std::uint64_t sinceWait = 0;
  while (left > 0) {
    if (sinceWait >= kTurn) {
      co_await giveTurn();
      sinceWait = 0;
    }
    // Small calls: pages sendfile pulls in beyond what the socket takes are
    // looked up again on the next call, and with 1 GiB calls that lookup
    // dominated the profile. 2 MiB keeps each call within the socket buffer.
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 2u << 20));
    ssize_t n = ::sendfile(c.sock.native_handle(), slice.file->fd(), &offset, chunk);
    if (n > 0) {
      c.dog.moved(static_cast<std::size_t>(n));
      left -= static_cast<std::uint64_t>(n);
      sinceWait += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return net::error::eof;  // the file shrank under us
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (auto ec = co_await waitReady(c, tcp::socket::wait_write, true)) co_return ec;
      sinceWait = 0;
      continue;
    }
    co_return error_code(errno, boost::system::system_category());
  }
  co_return error_code{};
}

net::awaitable<error_code> writeResponse(Conn& c, const Response& res, unsigned version,
                                         bool keepAlive, bool headRequest) {
  ResponseFraming framing = frameResponse(res, version, keepAlive, headRequest);
  std::vector<net::const_buffer> pending{net::buffer(framing.head)};
  if (framing.sendBody) {
    for (const auto& piece : res.body) {
      if (auto* s = std::get_if<std::string>(&piece)) {
        if (!s->empty()) pending.push_back(net::buffer(*s));
      } else if (auto* d = std::get_if<std::span<const unsigned char>>(&piece)) {
        if (!d->empty()) pending.push_back(net::buffer(d->data(), d->size()));
      } else if (auto* b = std::get_if<SharedBytes>(&piece)) {
        if (!(*b)->empty()) pending.push_back(net::buffer(**b));
      } else {
        const auto& slice = std::get<FileSlice>(piece);
        // An empty slice sends nothing that would push a corked head out.
        if (auto ec = co_await writeAll(c, pending, slice.length > 0)) co_return ec;
        if (auto ec = co_await sendFileSlice(c, slice)) co_return ec;
      }
    }
  }
  const error_code ec = co_await writeAll(c, pending);
  if (!ec && framing.sendBody && res.onBodySent) res.onBodySent();
  co_return ec;
}

// Beast's read_some for one parser step, over readSome.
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

}  // namespace flitz::http
