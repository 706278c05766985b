#include "core/socket_owner.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <unistd.h>

#include "core/unique_fd.hpp"

#if defined(__linux__)
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

namespace flitz::core {

std::uint32_t thisUser() { return static_cast<std::uint32_t>(::geteuid()); }

#if defined(__linux__)

namespace {

// One netlink socket per thread, opened on first use and kept: opening and
// closing one costs about as much as the query itself. It is dropped after
// any failure, so a late or stray reply never waits in front of the next
// answer. Only the thread that owns it uses it, one query at a time.
class DiagSocket {
 public:
  Result<int> get() {
    if (fd_) return fd_.get();
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return errnoCode();
    // The kernel answers inside send(2) (netlink_unicast_kernel runs the
    // lookup synchronously), so the reply is normally queued before recv(2)
    // is called; the time-out only bounds a kernel that behaved otherwise.
    const timeval timeout{0, 200'000};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0) {
      return errnoCode();
    }
    fd_ = std::move(fd);
    return fd_.get();
  }

  void reset() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

Result<std::uint32_t> exchange(int fd, const std::vector<std::uint8_t>& request,
                               const SocketEnds& ends, std::uint32_t seq, SocketRole role) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return errnoCode();
  }
  // inet_diag_msg plus the attributes every reply carries is about 130
  // bytes; MSG_TRUNC reports a longer reply's real size, which is then
  // refused as truncated.
  std::uint8_t reply[1024];
  const ssize_t n = ::recv(fd, reply, sizeof reply, MSG_TRUNC);
  if (n < 0) return errnoCode();
  if (static_cast<std::size_t>(n) > sizeof reply) return make_error_code(SockDiagError::truncated);
  return parseSockDiagReply({reply, static_cast<std::size_t>(n)}, ends, seq, role);
}

}  // namespace

Result<std::uint32_t> socketOwner(const SocketEnds& ends, SocketRole role) {
  // A fresh sequence number per query keeps a stale reply from ever passing
  // for a new answer.
  static std::atomic<std::uint32_t> nextSeq{1};
  const std::uint32_t seq = nextSeq.fetch_add(1, std::memory_order_relaxed);
  auto request = buildSockDiagRequest(ends, seq);
  if (!request) return request.error();

  thread_local DiagSocket diag;
  auto fd = diag.get();
  if (!fd) return fd.error();
  auto owner = exchange(*fd, *request, ends, seq, role);
  // "No such socket" and "no owner" are answers; anything else may leave
  // the socket out of step with its replies.
  if (!owner && owner.error() != make_error_code(SockDiagError::noSuchSocket) &&
      owner.error() != make_error_code(SockDiagError::noOwner)) {
    diag.reset();
  }
  return owner;
}

#else

Result<std::uint32_t> socketOwner(const SocketEnds&, SocketRole) {
  return std::make_error_code(std::errc::function_not_supported);
}

#endif

}  // namespace flitz::core
