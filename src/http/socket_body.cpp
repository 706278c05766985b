#include "http/socket_body.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "http/session_names.hpp"

namespace flitz::http {

SocketBody::SocketBody(Conn& conn, boost::beast::flat_buffer& buf, RequestParser& parser,
                       bool expectContinue)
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
  if (direct_) co_return co_await readDirect(out);
  co_return co_await readParsed(out);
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
// (and its file) in windows as large as a Content-Length body's. Chunk lines
// and trailers still go through the parser and still have to fit into buf.
net::awaitable<boost::system::result<std::size_t>> SocketBody::readParsed(std::span<char> out) {
  std::size_t got = 0;
  auto& body = parser_.get().body();
  for (;;) {
    while (buf_.size() > 0 && got < out.size() && !parser_.is_done()) {
      body.data = out.data() + got;
      body.size = out.size() - got;
      error_code ec;
      const std::size_t used = parser_.put(buf_.data(), ec);
      buf_.consume(used);
      got = out.size() - body.size;
      if (ec == bhttp::error::need_more) break;  // a chunk line not yet whole
      if (ec && ec != bhttp::error::need_buffer) {
        failed_ = true;
        co_return ec;
      }
      if (used == 0) break;
    }
    if (parser_.is_done()) {
      finished_ = true;
      co_return got;
    }
    if (got == out.size()) co_return got;
    const std::size_t room = beast::read_size(buf_, 65536);
    if (room == 0) {
      failed_ = true;
      co_return error_code(bhttp::error::buffer_overflow);
    }
    boost::system::result<std::size_t> n = std::size_t{0};
    if (got == 0) {
      n = co_await readSome(conn_, buf_.prepare(room), true);
    } else {
      // Something for the caller already: take more only if it is there.
      error_code ec;
      n = conn_.sock.read_some(buf_.prepare(room), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) co_return got;
      if (ec == net::error::interrupted) continue;
      if (ec) n = ec;
    }
    if (!n) {
      failed_ = true;
      if (n.error() != net::error::eof) co_return n.error();
      error_code eofEc;
      parser_.put_eof(eofEc);
      co_return eofEc ? eofEc : error_code(bhttp::error::partial_message);
    }
    buf_.commit(*n);
  }
}

}  // namespace flitz::http
