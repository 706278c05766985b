#include "http/socket_body.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "http/read_limits.hpp"
#include "http/session_names.hpp"

namespace flitz::http {

SocketBody::SocketBody(Conn& conn, boost::beast::flat_buffer& buf, const RequestParser& parser,
                       bool expectContinue)
    // A chunk line may be as long as it could be while it had to fit into
    // the connection's buffer; trailers are header fields and get their limit.
    : conn_(conn),
      buf_(buf),
      chunks_(ChunkedLimits{.line = kReadBufferLimit, .trailers = kHeaderLimit}),
      chunked_(parser.chunked()),
      continuePending_(expectContinue) {
  if (parser.is_done()) {
    finished_ = true;
  } else if (!chunked_) {
    remaining_ = parser.content_length().value_or(0);
    finished_ = remaining_ == 0;
  }
  if (finished_) continuePending_ = false;
}

net::awaitable<boost::system::result<std::size_t>> SocketBody::read(std::span<char> out) {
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
  // Every read after the first gives the other connections a turn: a
  // sender whose bytes are always ready would otherwise never suspend.
  if (readBefore_) co_await giveTurn();
  readBefore_ = true;
  if (chunked_) co_return co_await readChunked(out);
  co_return co_await readDirect(out);
}

net::awaitable<boost::system::result<std::size_t>> SocketBody::readDirect(std::span<char> out) {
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

// One read fills as much of out as the connection has ready, across as many
// chunks as that takes, so that a body in small chunks reaches the handler
// (and its file) in windows as large as a Content-Length body's. The raw
// bytes are read into out and decoded there: a read that holds only chunk
// data moves nothing, one that holds chunk lines moves the data behind them.
net::awaitable<boost::system::result<std::size_t>> SocketBody::readChunked(std::span<char> out) {
  auto held = decodeHeld(out);
  if (!held) co_return held.error();
  std::size_t got = *held;
  // From here on buf_ is empty: the decoder takes all it is given unless out
  // is full or the body has ended.
  // A turn ends after a window's worth of raw bytes even when small chunks
  // left the window far from full: decoding six bytes of framing per data
  // byte must not let one sender hold the thread for six windows.
  std::size_t raw = 0;
  while (!chunks_.done() && got < out.size() && (got == 0 || raw < out.size())) {
    const std::span<char> room = out.subspan(got);
    // The body cannot end within dataLeft() bytes, so what a read brings
    // in past the body's end (a pipelined request) fits into buf_.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(room.size(), chunks_.dataLeft() + buf_.max_size()));
    const auto into = net::buffer(room.data(), want);
    boost::system::result<std::size_t> n = std::size_t{0};
    if (got == 0) {
      n = co_await readSome(conn_, into, true);
    } else {
      // Something for the caller already: take more only if it is there.
      error_code ec;
      n = conn_.sock.read_some(into, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) break;
      if (ec == net::error::interrupted) continue;
      if (ec) {
        n = ec;
      } else {
        conn_.dog.moved(*n);
      }
    }
    if (!n) {
      failed_ = true;
      if (n.error() == net::error::eof) co_return chunks_.endOfInput();
      co_return n.error();
    }
    raw += *n;
    auto produced = decodeRead(room, *n);
    if (!produced) co_return produced.error();
    got += *produced;
  }
  if (chunks_.done()) finished_ = true;
  co_return got;
}

// What buf_ holds was read together with the head, or left over from the
// last call when out was full.
boost::system::result<std::size_t> SocketBody::decodeHeld(std::span<char> out) {
  if (buf_.size() == 0) return std::size_t{0};
  const auto held = buf_.data();
  const auto step = chunks_.put({static_cast<const char*>(held.data()), held.size()}, out);
  buf_.consume(step.consumed);
  if (step.error) {
    failed_ = true;
    return step.error;
  }
  return step.produced;
}

// Decodes the n raw bytes at the front of room in place; what follows the
// body's end (a pipelined request) goes back into buf_.
boost::system::result<std::size_t> SocketBody::decodeRead(std::span<char> room, std::size_t n) {
  const auto step = chunks_.put({room.data(), n}, room);
  if (step.error) {
    failed_ = true;
    return step.error;
  }
  if (step.consumed < n) {
    const std::size_t rest = n - step.consumed;
    buf_.commit(net::buffer_copy(buf_.prepare(rest), net::buffer(room.data() + step.consumed, rest)));
  }
  return step.produced;
}

}  // namespace flitz::http
