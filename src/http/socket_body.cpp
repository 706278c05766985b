#include "http/socket_body.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>

namespace flitz::http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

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

net::awaitable<boost::system::result<std::size_t>> SocketBody::readParsed(std::span<char> out) {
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

}  // namespace flitz::http
