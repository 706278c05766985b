#include "core/sock_diag.hpp"

#include <array>
#include <cstring>
#include <string>

#include "core/unmapped.hpp"

namespace flitz::core {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::tcp;

// The values of linux/netlink.h, linux/sock_diag.h, linux/inet_diag.h and
// include/net/tcp_states.h, spelled out so the codec builds and is tested
// on any system.
constexpr std::uint16_t kNlmsgError = 2;
constexpr std::uint16_t kSockDiagByFamily = 20;
constexpr std::uint16_t kNlmFRequest = 1;
constexpr std::uint8_t kAfInet = 2;
constexpr std::uint8_t kAfInet6 = 10;
constexpr std::uint8_t kIpprotoTcp = 6;
constexpr std::uint32_t kAllStates = 0xffffffff;
constexpr std::uint32_t kNoCookie = 0xffffffff;
constexpr std::uint8_t kTcpTimeWait = 6;
constexpr std::uint8_t kTcpListen = 10;
constexpr std::uint8_t kTcpNewSynRecv = 12;
constexpr int kEnoent = 2;

constexpr std::size_t kNlmsghdrSize = 16;
constexpr std::size_t kSockIdSize = 48;         // inet_diag_sockid
constexpr std::size_t kDiagMsgSize = 4 + kSockIdSize + 20;  // inet_diag_msg
constexpr std::size_t kSockIdOffsetInMsg = 4;   // after family, state, timer, retrans
constexpr std::size_t kUidOffsetInMsg = 4 + kSockIdSize + 12;  // after expires, rqueue, wqueue

class SockDiagCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "core.sock_diag"; }
  std::string message(int ev) const override {
    switch (static_cast<SockDiagError>(ev)) {
      case SockDiagError::truncated:
        return "socket diagnostics reply truncated";
      case SockDiagError::foreign:
        return "socket diagnostics reply answers another question";
      case SockDiagError::noSuchSocket:
        return "no socket with these endpoints";
      case SockDiagError::noOwner:
        return "socket has no owner (listening, time-wait or half-open)";
      case SockDiagError::mixedFamilies:
        return "endpoints of different address families";
    }
    return "socket diagnostics error";
  }
};

// An endpoint in the form the kernel compares: IPv4-mapped IPv6 as IPv4.
tcp::endpoint unmapped(const tcp::endpoint& ep) {
  return {core::unmapped(ep.address()), ep.port()};
}

// What a listener's entry may say about its own end when it takes
// connections to `asked`: that address itself, or the wildcard of either
// family (a dual-stack socket on [::] answers as AF_INET6).
bool listenerServes(const tcp::endpoint& bound, const tcp::endpoint& asked) {
  return bound.port() == asked.port() && (bound.address() == asked.address() || bound.address().is_unspecified());
}

// inet_diag_sockid's address field: 16 bytes, an IPv4 address in the first
// four, network byte order either way.
std::array<std::uint8_t, 16> addressField(const address& a) {
  std::array<std::uint8_t, 16> out{};
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(out.data(), b.data(), b.size());
  } else {
    const auto b = a.to_v6().to_bytes();
    std::memcpy(out.data(), b.data(), b.size());
  }
  return out;
}

void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}
void putBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

std::uint16_t getU16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint32_t getU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint16_t getBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The endpoint an inet_diag_sockid half describes, unmapped.
tcp::endpoint readEndpoint(std::uint8_t family, const std::uint8_t* addr16, std::uint16_t port) {
  if (family == kAfInet) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), addr16, b.size());
    return {boost::asio::ip::address_v4(b), port};
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), addr16, b.size());
  return unmapped({boost::asio::ip::address_v6(b), port});
}

}  // namespace

SocketEnds listenerEnds(const tcp::endpoint& local) {
  const address wildcard = local.address().is_v4() ? address(boost::asio::ip::address_v4::any())
                                                   : address(boost::asio::ip::address_v6::any());
  return {local, {wildcard, 0}};
}

const std::error_category& sockDiagCategory() {
  static const SockDiagCategory category;
  return category;
}

std::error_code make_error_code(SockDiagError e) { return {static_cast<int>(e), sockDiagCategory()}; }

Result<std::vector<std::uint8_t>> buildSockDiagRequest(const SocketEnds& ends, std::uint32_t seq) {
  const tcp::endpoint own = unmapped(ends.own);
  const tcp::endpoint remote = unmapped(ends.remote);
  if (own.address().is_v4() != remote.address().is_v4()) {
    return make_error_code(SockDiagError::mixedFamilies);
  }
  std::vector<std::uint8_t> out;
  out.reserve(kSockDiagRequestSize);
  putU32(out, static_cast<std::uint32_t>(kSockDiagRequestSize));
  putU16(out, kSockDiagByFamily);
  putU16(out, kNlmFRequest);
  putU32(out, seq);
  putU32(out, 0);  // pid 0: the kernel is the addressee
  out.push_back(own.address().is_v4() ? kAfInet : kAfInet6);
  out.push_back(kIpprotoTcp);
  out.push_back(0);  // no extensions: only the fixed inet_diag_msg is read
  out.push_back(0);
  putU32(out, kAllStates);
  putBe16(out, own.port());
  putBe16(out, remote.port());
  for (const auto& a : {own.address(), remote.address()}) {
    const auto field = addressField(a);
    out.insert(out.end(), field.begin(), field.end());
  }
  putU32(out, 0);  // any interface
  putU32(out, kNoCookie);
  putU32(out, kNoCookie);
  return out;
}

Result<std::uint32_t> parseSockDiagReply(std::span<const std::uint8_t> reply,
                                         const SocketEnds& ends, std::uint32_t seq,
                                         SocketRole role) {
  if (reply.size() < kNlmsghdrSize) return make_error_code(SockDiagError::truncated);
  const std::uint8_t* p = reply.data();
  const std::uint32_t length = getU32(p);
  const std::uint16_t type = getU16(p + 4);
  if (length < kNlmsghdrSize || length > reply.size()) return make_error_code(SockDiagError::truncated);
  if (getU32(p + 8) != seq) return make_error_code(SockDiagError::foreign);
  const std::uint8_t* body = p + kNlmsghdrSize;
  const std::size_t bodySize = length - kNlmsghdrSize;

  if (type == kNlmsgError) {
    if (bodySize < 4) return make_error_code(SockDiagError::truncated);
    const auto error = static_cast<std::int32_t>(getU32(body));
    // error 0 is an acknowledgement, which this request never asks for.
    if (error == 0) return make_error_code(SockDiagError::foreign);
    if (-error == kEnoent) return make_error_code(SockDiagError::noSuchSocket);
    return std::error_code(-error, std::system_category());
  }
  if (type != kSockDiagByFamily) return make_error_code(SockDiagError::foreign);
  if (bodySize < kDiagMsgSize) return make_error_code(SockDiagError::truncated);

  const std::uint8_t family = body[0];
  const std::uint8_t state = body[1];
  if (family != kAfInet && family != kAfInet6) return make_error_code(SockDiagError::foreign);
  const std::uint8_t* id = body + kSockIdOffsetInMsg;
  const tcp::endpoint own = readEndpoint(family, id + 4, getBe16(id));
  const tcp::endpoint remote = readEndpoint(family, id + 20, getBe16(id + 2));
  if (role == SocketRole::listener) {
    // The wildcard remote end asked for matches no connection, so anything
    // but a listener on the port is an answer to another question.
    if (state != kTcpListen || !listenerServes(own, unmapped(ends.own)) ||
        !remote.address().is_unspecified() || remote.port() != 0) {
      return make_error_code(SockDiagError::foreign);
    }
    return getU32(body + kUidOffsetInMsg);
  }
  if (own != unmapped(ends.own) || remote != unmapped(ends.remote)) {
    return make_error_code(SockDiagError::foreign);
  }
  // Time-wait and request sockets are mini sockets whose uid field is 0,
  // which would pass for root; a listener is no peer at all.
  if (state == kTcpTimeWait || state == kTcpNewSynRecv || state == kTcpListen) {
    return make_error_code(SockDiagError::noOwner);
  }
  return getU32(body + kUidOffsetInMsg);
}

}  // namespace flitz::core
