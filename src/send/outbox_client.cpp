#include "send/outbox_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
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

class ClientCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "flitz.send"; }
  std::string message(int e) const override {
    switch (static_cast<ClientError>(e)) {
      case ClientError::noInstance: return "no instance listening";
      case ClientError::notFlitzbox: return "not a Flitzbox instance";
      case ClientError::connectionLost: return "connection lost";
      case ClientError::fileReadFailed: return "file read failed";
      case ClientError::fileChanged: return "file changed while being sent";
    }
    return "unknown";
  }
};

std::error_code lastError() { return {errno, std::generic_category()}; }

// O_NONBLOCK keeps a FIFO from blocking the open until a writer comes; it
// changes nothing for a regular file's reads.
boost::system::result<core::UniqueFd, std::error_code> openRegular(const std::string& path, std::uint64_t* size) {
  core::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!f) return lastError();
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return lastError();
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

// Reads one reply with a bounded body; nothing when the bytes are not a
// complete HTTP reply.
std::optional<ServerReply> readReply(tcp::socket& sock, boost::beast::flat_buffer& buf) {
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kReplyLimit));
  parser.body_limit(kReplyLimit);
  error_code ec;
  http::read(sock, buf, parser, ec);
  if (ec) return std::nullopt;
  return ServerReply{parser.get().result_int(), std::move(parser.get().body())};
}

// "GET /api/info" answers {"app":"flitzbox",...}; anything else on the
// port is some other program.
bool isFlitzbox(tcp::socket& sock, boost::beast::flat_buffer& buf, unsigned short port) {
  http::request<http::empty_body> req{http::verb::get, "/api/info", 11};
  req.set(http::field::host, hostHeader(port));
  error_code ec;
  http::write(sock, req, ec);
  if (ec) return false;
  auto reply = readReply(sock, buf);
  if (!reply || reply->status != 200) return false;
  auto info = boost::json::parse(reply->body, ec);
  if (ec || !info.is_object()) return false;
  const auto* app = info.as_object().if_contains("app");
  return app != nullptr && app->is_string() && app->get_string() == "flitzbox";
}

// Writes the form whose length was announced: every file must still have
// the size it had when the length was computed.
class FormWriter {
 public:
  FormWriter(tcp::socket& sock, std::string boundary, const UploadEvents& events)
      : sock_(sock), boundary_(std::move(boundary)), events_(events), buffer_(kChunkBytes) {}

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
        if (n < 0) return fileFailed(file, lastError());
        if (n == 0) return fileFailed(file, make_error_code(ClientError::fileChanged));
      }
      const std::array<net::const_buffer, 2> pieces{net::buffer(head), net::buffer(buffer_.data(), std::size_t(n))};
      error_code ec;
      net::write(sock_, pieces, ec);
      if (ec) {
        error_ = make_error_code(ClientError::connectionLost);
        return false;
      }
      head.clear();
      left -= std::uint64_t(n);
      sent_ += std::uint64_t(n);
      if (events_.progress && n > 0) events_.progress(sent_);
    } while (left > 0);
    return true;
  }

  bool finish() {
    const std::string closing = closingDelimiter(boundary_, !first_);
    error_code ec;
    net::write(sock_, net::buffer(closing), ec);
    if (ec) error_ = make_error_code(ClientError::connectionLost);
    return !ec;
  }

  std::error_code error() const { return error_; }

 private:
  bool fileFailed(const SendFile& file, std::error_code ec) {
    if (events_.fileFailed) events_.fileFailed(file, ec);
    error_ = make_error_code(ClientError::fileReadFailed);
    return false;
  }

  tcp::socket& sock_;
  std::string boundary_;
  const UploadEvents& events_;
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

boost::system::result<std::uint64_t, std::error_code> checkReadable(const std::string& path) {
  std::uint64_t size = 0;
  auto opened = openRegular(path, &size);
  if (!opened) return opened.error();
  return size;
}

boost::system::result<ServerReply, std::error_code> uploadToOutbox(unsigned short port, const std::vector<SendFile>& files,
                                                  const UploadEvents& events) {
  net::io_context io;
  tcp::socket sock(io);
  error_code ec;
  sock.connect({net::ip::address_v4::loopback(), port}, ec);
  if (ec) return make_error_code(ClientError::noInstance);

  boost::beast::flat_buffer buf;
  if (!isFlitzbox(sock, buf, port)) return make_error_code(ClientError::notFlitzbox);

  const std::string boundary = randomBoundary();
  http::request<http::empty_body> req{http::verb::post, "/outbox", 11};
  req.set(http::field::host, hostHeader(port));
  req.set(http::field::content_type, "multipart/form-data; boundary=" + boundary);
  req.content_length(formLength(boundary, files));
  http::request_serializer<http::empty_body> head{req};
  http::write_header(sock, head, ec);
  if (ec) return make_error_code(ClientError::connectionLost);

  FormWriter form(sock, boundary, events);
  bool ok = true;
  for (const auto& file : files) {
    if (!(ok = form.sendFile(file))) break;
  }
  if (ok) ok = form.finish();
  if (!ok && form.error() == ClientError::fileReadFailed) return form.error();

  // A server that refuses early (a guard's 403) may answer and close
  // before the form is through; its reply then still says why.
  auto reply = readReply(sock, buf);
  if (!reply) return make_error_code(ClientError::connectionLost);
  return std::move(*reply);
}

}  // namespace flitz::send
