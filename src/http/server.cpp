#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "http/http_date.hpp"
#include "http/reply.hpp"

namespace flitz::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

namespace {

// Bodies the handler left unread are drained up to this much so the
// connection can be kept; a longer rest closes it instead.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::size_t kHeaderLimit = 64 * 1024;

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// The request body as it comes off the socket. A body framed by
// Content-Length is read straight from the socket into the caller's buffer
// (no copy through the parser); a chunked body goes through Beast's parser.
class SocketBody final : public BodySource {
 public:
  SocketBody(tcp::socket& sock, beast::flat_buffer& buf, RequestParser& parser, bool expectContinue)
      : sock_(sock), buf_(buf), parser_(parser), continuePending_(expectContinue) {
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
    if (failed_) co_return boost::system::error_code(net::error::broken_pipe);
    if (finished_ || out.empty()) co_return std::size_t{0};
    if (continuePending_) {
      // RFC 9110 10.1.1: a client that sent "Expect: 100-continue" may wait
      // for this before sending the body; it goes out only once the
      // handler actually wants the body.
      continuePending_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await net::async_write(sock_, net::buffer(kContinue), kTuple);
      (void)n;
      if (ec) {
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
      auto [ec, n] = co_await sock_.async_read_some(net::buffer(out.data(), want), kTuple);
      if (ec) {
        failed_ = true;
        co_return ec;
      }
      got = n;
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
      auto [ec, n] = co_await bhttp::async_read_some(sock_, buf_, parser_, kTuple);
      (void)n;
      if (ec && ec != bhttp::error::need_buffer) {
        failed_ = true;
        co_return ec;
      }
      std::size_t got = out.size() - parser_.get().body().size;
      if (parser_.is_done()) finished_ = true;
      if (got > 0 || finished_) co_return got;
    }
  }

  tcp::socket& sock_;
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

// Sends one slice of a file with sendfile(2): the data goes from the page
// cache to the socket without passing through this process.
net::awaitable<boost::system::error_code> sendFileSlice(tcp::socket& sock, const FileSlice& slice) {
  off_t offset = static_cast<off_t>(slice.offset);
  std::uint64_t left = slice.length;
  while (left > 0) {
    // Small calls: pages sendfile pulls in beyond what the socket takes are
    // looked up again on the next call, and with 1 GiB calls that lookup
    // dominated the profile. 2 MiB keeps each call within the socket buffer.
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 2u << 20));
    ssize_t n = ::sendfile(sock.native_handle(), slice.file->fd(), &offset, chunk);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return net::error::eof;  // the file shrank under us
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, kTuple);
      if (ec) co_return ec;
      continue;
    }
    co_return boost::system::error_code(errno, boost::system::system_category());
  }
  co_return boost::system::error_code{};
}

net::awaitable<boost::system::error_code> writeResponse(tcp::socket& sock, const Response& res,
                                                       unsigned version, bool keepAlive, bool head) {
  const bool noBody = bodyForbidden(res.status);
  std::string headText = serializeHead(res, version, keepAlive, !noBody);
  std::vector<net::const_buffer> pending{net::buffer(headText)};
  auto flush = [&]() -> net::awaitable<boost::system::error_code> {
    if (pending.empty()) co_return boost::system::error_code{};
    auto [ec, n] = co_await net::async_write(sock, pending, kTuple);
    (void)n;
    pending.clear();
    co_return ec;
  };
  if (!head && !noBody) {
    for (const auto& piece : res.body) {
      if (auto* s = std::get_if<std::string>(&piece)) {
        if (!s->empty()) pending.push_back(net::buffer(*s));
      } else if (auto* c = std::get_if<std::span<const unsigned char>>(&piece)) {
        if (!c->empty()) pending.push_back(net::buffer(c->data(), c->size()));
      } else {
        if (auto ec = co_await flush()) co_return ec;
        if (auto ec = co_await sendFileSlice(sock, std::get<FileSlice>(piece))) co_return ec;
      }
    }
  }
  co_return co_await flush();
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

net::awaitable<void> session(tcp::socket sock, const Handler& handler) {
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.native_non_blocking(true, ignored);
  net::ip::address peer;
  std::uint16_t peerPort = 0;
  {
    auto ep = sock.remote_endpoint(ignored);
    peer = ep.address();
    peerPort = ep.port();
  }
  const tcp::endpoint local = sock.local_endpoint(ignored);
  beast::flat_buffer buf;
  for (;;) {
    RequestParser parser;  // fresh for every request (Beast requires it)
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(sock, buf, parser, kTuple);
    (void)n;
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset) {
      break;
    }
    if (ec) {
      // Malformed request line or headers: answer once, then close, since
      // the stream can no longer be framed.
      Status st = ec == bhttp::error::header_limit ? Status::request_header_fields_too_large
                                                    : Status::bad_request;
      Response res = plainError(st, st == Status::bad_request ? "400 Bad Request"
                                                              : "431 Request Header Fields Too Large");
      co_await writeResponse(sock, res, 11, false, false);
      break;
    }
    auto& msg = parser.get();
    const unsigned version = msg.version();
    bool keepAlive = parser.keep_alive();

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = version;
    req.headers = msg.base();
    req.peer = peer;
    req.peerPort = peerPort;
    req.local = local;
    Target t = splitTarget(req.target);
    std::size_t hostCount = msg.count(Field::host);

    Response res;
    bool answered = false;
    if (!t.ok) {
      res = plainError(Status::bad_request, "400 Bad Request");
      keepAlive = false;
      answered = true;
    } else if ((version >= 11 && hostCount == 0 && !t.absolute) || hostCount > 1) {
      // RFC 9112 3.2: a 1.1 request without exactly one Host is refused.
      res = plainError(Status::bad_request, hostCount > 1 ? "400 Bad Request: too many Host headers"
                                     : "400 Bad Request: missing required Host header");
      keepAlive = false;
      answered = true;
    }
    req.path = std::move(t.path);
    req.query = std::move(t.query);
    if (t.absolute) {
      req.host = std::move(t.host);
    } else if (hostCount == 1) {
      auto h = msg[Field::host];
      req.host = std::string(h.data(), h.size());
    }

    bool expectContinue = false;
    if (version >= 11) {
      auto expect = msg[Field::expect];
      expectContinue = beast::iequals(expect, "100-continue");
    }
    SocketBody body(sock, buf, parser, expectContinue);
    req.body = &body;
    if (!answered) {
      try {
        res = co_await handler(req);
      } catch (const std::exception&) {
        res = plainError(Status::internal_server_error, "500 Internal Server Error");
      }
    }

    if (body.failed()) break;  // the client is gone; nobody reads an answer
    if (!body.finished() && body.awaitingContinue()) {
      // The body was never asked for, so the client need not send it: close
      // after the answer instead of inviting and draining it.
      keepAlive = false;
    } else if (!body.finished()) {
      std::array<char, 16384> sink;
      std::size_t drained = 0;
      while (!body.finished() && drained < kDrainLimit) {
        auto r = co_await body.read(sink);
        if (!r) break;
        drained += *r;
      }
      if (!body.finished()) keepAlive = false;
    }
    auto wec = co_await writeResponse(sock, res, version, keepAlive, req.isHead());
    if (wec || !keepAlive) break;
  }
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

net::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const Handler& handler) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      // Typically EMFILE: back off briefly instead of spinning.
      net::steady_timer timer(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await timer.async_wait(kTuple);
      continue;
    }
    net::co_spawn(acceptor.get_executor(), session(std::move(sock), handler), net::detached);
  }
}

}  // namespace

std::error_code listenAndServe(const ServerOptions& opts, Handler handler) {
  net::io_context ioc(static_cast<int>(opts.threads));
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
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
    if (ec) return std::error_code(ec.value(), std::system_category());
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    ec.clear();
    acceptor.bind(tcp::endpoint(net::ip::address_v4::any(), opts.port), ec);
  }
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::error_code(ec.value(), std::system_category());

  net::co_spawn(ioc, acceptLoop(acceptor, handler), net::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < opts.threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return std::make_error_code(std::errc::operation_canceled);
}

}  // namespace flitz::http
