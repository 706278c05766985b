/*
 * Fetches one answer over a non-blocking loopback socket. fetchFindings fixes an absolute deadline
 * once and hands it down through connectBy, sendBy and receiveBy, which all wait in readyBy, so
 * time spent in one step is gone for the next. A failure at any step ends the exchange with
 * nullopt.
 */
#include "reach/findings_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>

#include "core/unique_fd.hpp"

namespace flitz::reach {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events` (or has an error to report), at the
// latest until `deadline`. False once the deadline has passed.
bool readyBy(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, since with 0.4 ms left truncation would give 0 and end the wait early. The rest
    // is worked out anew on each turn, so a signal (EINTR) does not restart the full wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool connectBy(int fd, std::uint16_t port, Clock::time_point deadline) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINPROGRESS || !readyBy(fd, POLLOUT, deadline)) return false;
  // Writable only means that the connection attempt has ended; SO_ERROR tells success from, say, a
  // refused connection.
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

bool sendBy(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!readyBy(fd, POLLOUT, deadline)) return false;
    // May take only part of the bytes, and the loop sends the rest. MSG_NOSIGNAL turns a closed
    // peer into an error instead of a SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything up to the server's close, or nullopt.
std::optional<std::string> receiveBy(int fd, Clock::time_point deadline) {
  std::string reply;
  char buf[4096];
  for (;;) {
    if (!readyBy(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return reply;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::nullopt;
    }
    reply.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so the buffer outgrows the limit by at most one read.
    if (reply.size() > kFindingsReplyLimit) return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> fetchFindings(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || !connectBy(fd.get(), port, deadline)) return std::nullopt;
  // HTTP/1.0 with "Connection: close": the reply ends where the stream does.
  const std::string request = "GET /api/pruefung HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (!sendBy(fd.get(), request, deadline)) return std::nullopt;
  const auto reply = receiveBy(fd.get(), deadline);
  if (!reply) return std::nullopt;
  if (reply->rfind("HTTP/1.1 200", 0) != 0 && reply->rfind("HTTP/1.0 200", 0) != 0) return std::nullopt;
  const auto bodyAt = reply->find("\r\n\r\n");
  if (bodyAt == std::string::npos) return std::nullopt;
  // Skips the four bytes of the blank line; an empty body gives an empty string, not nullopt.
  return reply->substr(bodyAt + 4);
}

}  // namespace flitz::reach
