#include "send/outbox_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include "core/unique_fd.hpp"
#include "send/form_body.hpp"

namespace flitz::send {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

class ClientCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "send.outbox_client"; }
  std::string message(int e) const override {
    switch (static_cast<ClientError>(e)) {
      case ClientError::noInstance: return "no instance listening";
      case ClientError::notFlitzbox: return "not a Flitzbox instance";
      case ClientError::connectionLost: return "connection lost";
      case ClientError::fileReadFailed: return "file read failed";
      case ClientError::fileChanged: return "file changed while being sent";
      case ClientError::connectTimedOut: return "connection timed out";
      case ClientError::infoTimedOut: return "no timely answer to the info request";
      case ClientError::sendStalled: return "server stopped taking data";
      case ClientError::replyTimedOut: return "no timely answer to the upload";
      case ClientError::serverRefused: return "the program on the port failed the check";
    }
    return "unknown";
  }
};

// O_NONBLOCK keeps a FIFO from blocking the open until a writer comes; it
// changes nothing for a regular file's reads.
Result<core::UniqueFd> openRegular(const std::string& path, std::uint64_t* size) {
  core::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!f) return errnoCode();
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return errnoCode();
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::not_supported);
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

std::string hostHeader(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

std::string randomBoundary() {
  std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
  return boundaryFrom(bytes);
}

// One connection with a deadline on every wait. The operations are
// asynchronous only so that a wait can end: each runs alone on the
// context until it completes or its time is up, and then the socket is
// closed, which ends it.
class Connection {
 public:
  error_code connect(unsigned short port, std::chrono::milliseconds limit) {
    return run(Clock::now() + limit, [&](auto done) {
      sock_.async_connect({net::ip::address_v4::loopback(), port}, done);
    });
  }

  // Writes all of `buffers`. Every write(2) must make progress within
  // `stall`, and the whole must be through by `deadline`.
  template <class Buffers>
  error_code write(const Buffers& buffers, std::chrono::milliseconds stall,
                   Clock::time_point deadline = Clock::time_point::max()) {
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    while (net::buffer_size(rest) > 0) {
      const auto now = Clock::now();
      const auto stepDeadline = deadline - now > stall ? now + stall : deadline;
      if (auto ec = writeSome(rest, stepDeadline)) return ec;
    }
    return {};
  }

  // One whole reply with a bounded head and body, by `deadline`; nothing
  // when the bytes are not a complete HTTP reply, or on time-out (then
  // `timedOut` is set).
  std::optional<ServerReply> readReply(Clock::time_point deadline, bool& timedOut) {
    http::response_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kReplyLimit));
    parser.body_limit(kReplyLimit);
    const error_code ec = run(deadline, [&](auto done) { http::async_read(sock_, buf_, parser, done); });
    timedOut = ec == net::error::timed_out;
    if (ec) return std::nullopt;
    return ServerReply{parser.get().result_int(), std::move(parser.get().body())};
  }

 private:
  template <class Suffix>
  error_code writeSome(Suffix& rest, Clock::time_point deadline) {
    std::size_t written = 0;
    const error_code ec = run(deadline, [&](auto done) {
      sock_.async_write_some(rest, [&written, done](error_code e, std::size_t n) {
        written = n;
        done(e);
      });
    });
    rest.consume(written);
    return ec;
  }

  // Starts an operation through `start`, which is handed the completion
  // handler, and waits for it until `deadline`.
  template <class Start>
  error_code run(Clock::time_point deadline, Start start) {
    std::optional<error_code> result;
    io_.restart();
    start([&result](error_code ec, std::size_t = 0) { result = ec; });
    io_.run_until(deadline);
    if (result) return *result;
    // Closing cancels the operation; its handler still has to run before
    // the buffers it refers to may go.
    error_code ignored;
    sock_.close(ignored);
    io_.restart();
    io_.run();
    return net::error::timed_out;
  }

  net::io_context io_;
  tcp::socket sock_{io_};
  boost::beast::flat_buffer buf_;
};

// "GET /api/info" answers {"app":"flitzbox",...}; anything else on the
// port is some other program. The whole exchange must end by `deadline`.
std::error_code checkFlitzbox(Connection& conn, unsigned short port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  http::request<http::empty_body> req{http::verb::get, "/api/info", 11};
  req.set(http::field::host, hostHeader(port));
  std::ostringstream head;
  head << req.base();
  const std::string bytes = head.str();
  if (auto ec = conn.write(net::buffer(bytes), limit, deadline)) {
    return make_error_code(ec == net::error::timed_out ? ClientError::infoTimedOut : ClientError::notFlitzbox);
  }
  bool timedOut = false;
  auto reply = conn.readReply(deadline, timedOut);
  if (timedOut) return make_error_code(ClientError::infoTimedOut);
  if (!reply || reply->status != 200) return make_error_code(ClientError::notFlitzbox);
  error_code ec;
  auto info = boost::json::parse(reply->body, ec);
  if (ec || !info.is_object()) return make_error_code(ClientError::notFlitzbox);
  const auto* app = info.as_object().if_contains("app");
  if (app == nullptr || !app->is_string() || app->get_string() != "flitzbox") {
    return make_error_code(ClientError::notFlitzbox);
  }
  return {};
}

// Writes the form whose length was announced: every file must still have
// the size it had when the length was computed.
class FormWriter {
 public:
  FormWriter(Connection& conn, std::string boundary, const UploadEvents& events, std::chrono::milliseconds stall)
      : conn_(conn), boundary_(std::move(boundary)), events_(events), stall_(stall), buffer_(kChunkBytes) {}

  // One file part; false with error_ set when the connection or the file
  // fails. The part's head goes out with the first piece of data.
  bool sendFile(const SendFile& file) {
    std::uint64_t size = 0;
    auto opened = openRegular(file.path, &size);
    if (!opened) return fileFailed(file, opened.error());
    if (size != file.size) return fileFailed(file, make_error_code(ClientError::fileChanged));
    const int fd = opened->get();
    std::string head = partHead(boundary_, file.name, first_);
    first_ = false;
    std::uint64_t left = file.size;
    do {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
      ssize_t n = 0;
      if (want > 0) {
        n = ::read(fd, buffer_.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fileFailed(file, errnoCode());
        if (n == 0) return fileFailed(file, make_error_code(ClientError::fileChanged));
      }
      const std::array<net::const_buffer, 2> pieces{net::buffer(head), net::buffer(buffer_.data(), std::size_t(n))};
      if (auto ec = conn_.write(pieces, stall_)) return connectionFailed(ec);
      head.clear();
      left -= std::uint64_t(n);
      sent_ += std::uint64_t(n);
      if (events_.progress && n > 0) events_.progress(sent_);
    } while (left > 0);
    return true;
  }

  bool finish() {
    const std::string closing = closingDelimiter(boundary_, !first_);
    if (auto ec = conn_.write(net::buffer(closing), stall_)) return connectionFailed(ec);
    return true;
  }

  std::error_code error() const { return error_; }

 private:
  bool fileFailed(const SendFile& file, std::error_code ec) {
    if (events_.fileFailed) events_.fileFailed(file, ec);
    error_ = make_error_code(ClientError::fileReadFailed);
    return false;
  }

  bool connectionFailed(error_code ec) {
    error_ = make_error_code(ec == net::error::timed_out ? ClientError::sendStalled : ClientError::connectionLost);
    return false;
  }

  Connection& conn_;
  std::string boundary_;
  const UploadEvents& events_;
  std::chrono::milliseconds stall_;
  std::vector<char> buffer_;
  bool first_ = true;
  std::uint64_t sent_ = 0;
  std::error_code error_;
};

// The exact length of the form: it goes out with Content-Length, which the
// server reads straight into its own buffer, as it does for browsers.
std::uint64_t formLength(std::string_view boundary, const std::vector<SendFile>& files) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    total += partHead(boundary, files[i].name, i == 0).size() + files[i].size;
  }
  return total + closingDelimiter(boundary, !files.empty()).size();
}

}  // namespace

const std::error_category& clientCategory() {
  static const ClientCategory category;
  return category;
}

std::error_code make_error_code(ClientError e) { return {static_cast<int>(e), clientCategory()}; }

Result<std::uint64_t> checkReadable(const std::string& path) {
  std::uint64_t size = 0;
  auto opened = openRegular(path, &size);
  if (!opened) return opened.error();
  return size;
}

Result<ServerReply> uploadToOutbox(unsigned short port, const std::vector<SendFile>& files,
                                   const UploadEvents& events,
                                   const ClientDeadlines& deadlines) {
  Connection conn;
  if (auto ec = conn.connect(port, deadlines.connect)) {
    return make_error_code(ec == net::error::timed_out ? ClientError::connectTimedOut : ClientError::noInstance);
  }
  if (events.checkServer) {
    if (auto ec = events.checkServer()) return ec;
  }
  if (auto ec = checkFlitzbox(conn, port, deadlines.info)) return ec;

  const std::string boundary = randomBoundary();
  http::request<http::empty_body> req{http::verb::post, "/outbox", 11};
  req.set(http::field::host, hostHeader(port));
  req.set(http::field::content_type, "multipart/form-data; boundary=" + boundary);
  req.content_length(formLength(boundary, files));
  std::ostringstream headStream;
  headStream << req.base();
  const std::string head = headStream.str();

  if (auto ec = conn.write(net::buffer(head), deadlines.progress)) {
    return make_error_code(ec == net::error::timed_out ? ClientError::sendStalled : ClientError::connectionLost);
  }

  FormWriter form(conn, boundary, events, deadlines.progress);
  bool ok = true;
  for (const auto& file : files) {
    if (!(ok = form.sendFile(file))) break;
  }
  if (ok) ok = form.finish();
  if (!ok && (form.error() == ClientError::fileReadFailed || form.error() == ClientError::sendStalled)) {
    return form.error();
  }

  // A server that refuses early (a guard's 403) may answer and close
  // before the form is through; its reply then still says why.
  bool timedOut = false;
  auto reply = conn.readReply(Clock::now() + deadlines.progress, timedOut);
  if (timedOut) return make_error_code(ClientError::replyTimedOut);
  if (!reply) return make_error_code(ClientError::connectionLost);
  return std::move(*reply);
}

}  // namespace flitz::send
