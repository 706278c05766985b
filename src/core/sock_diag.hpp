// The Linux socket-diagnostics wire format (netlink family NETLINK_SOCK_DIAG,
// linux/inet_diag.h), reduced to one question: which user owns a TCP socket,
// either the one with a given pair of endpoints (the server asks about a
// peer's end of a connection) or the listener that takes connections to a
// given address and port (`flitzbox senden` asks before it sends anything).
//
// Pure: builds the request bytes and reads the kernel's reply, touching no
// socket, so tests feed it recorded replies. The exchange itself lives in
// socket_owner.cpp. It sits in core because both the server and the
// command-line client ask.
//
// Request (host byte order unless marked):
//   nlmsghdr        len u32 | type u16 = SOCK_DIAG_BY_FAMILY (20)
//                   | flags u16 = NLM_F_REQUEST | seq u32 | pid u32 = 0
//   inet_diag_req_v2 family u8 | protocol u8 = IPPROTO_TCP | ext u8 = 0
//                   | pad u8 | states u32 = all
//   inet_diag_sockid sport be16 | dport be16 | src be32[4] | dst be32[4]
//                   | if u32 = 0 | cookie u32[2] = INET_DIAG_NOCOOKIE
// Without NLM_F_DUMP the kernel looks up exactly one socket
// (inet_diag_find_one_icsk, which routes the question like an arriving
// segment): the connection whose own end is src:sport and whose remote end
// is dst:dport, or failing that the listener that would take a connection
// to src:sport. A remote end of 0.0.0.0:0 (or [::]:0) matches no connection,
// so it asks for the listener alone; the answer then describes the
// listener as bound, possibly to the wildcard address and as AF_INET6 when
// it is a dual-stack socket. The kernel answers with one
// SOCK_DIAG_BY_FAMILY message (inet_diag_msg, then attributes we did not
// ask for but get anyway) or with NLMSG_ERROR carrying -errno (-ENOENT: no
// such socket).
//
// An IPv4 peer on a dual-stack listener shows up as ::ffff:a.b.c.d; such
// pairs are asked about as AF_INET, which finds the peer's socket whether
// it was opened as AF_INET or as AF_INET6 with mapped addresses (the kernel
// then answers with AF_INET6 and the mapped form, which the parser accepts
// as the same endpoints).
#pragma once

#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"

namespace flitz::core {

enum class SockDiagError {
  truncated = 1,   // shorter than its headers or than its own length field says
  foreign,         // another sequence number, message type or socket
  noSuchSocket,    // the kernel found no socket with these endpoints
  noOwner,         // a listening, time-wait or half-open socket: it carries
                   // no owner (the kernel reports uid 0 for the latter two)
  mixedFamilies,   // one endpoint IPv4, the other IPv6: no socket has them
};
const std::error_category& sockDiagCategory();
std::error_code make_error_code(SockDiagError e);

// The two ends of the socket asked about, seen from that socket: `own` is
// its local end (for a peer's socket, the peer's address and port), `remote`
// the end it is connected to.
struct SocketEnds {
  boost::asio::ip::tcp::endpoint own;
  boost::asio::ip::tcp::endpoint remote;
};

// Which socket a question is about.
enum class SocketRole {
  connected,  // the connection with exactly `ends`
  listener,   // the listener taking connections to `ends.own`
};

// The question for the listener that takes connections to `local`: the
// remote end is the wildcard address of the same family with port 0.
SocketEnds listenerEnds(const boost::asio::ip::tcp::endpoint& local);

inline constexpr std::size_t kSockDiagRequestSize = 72;

// The request for the socket with these ends, tagged with `seq`. Fails only
// with mixedFamilies.
Result<std::vector<std::uint8_t>> buildSockDiagRequest(const SocketEnds& ends, std::uint32_t seq);

// The owner's user id from the first message of `reply`, which must answer
// request `seq` about exactly `ends`. Errors: truncated, foreign,
// noSuchSocket, noOwner, or the kernel's errno (system category) from any
// other NLMSG_ERROR. The uid is as the kernel maps it into the asking
// process's user namespace.
//
// For `connected`, the socket described must have exactly `ends` and be a
// full socket (a listener the kernel fell back to is foreign). For
// `listener` (ends from listenerEnds), it must be in the listening state
// on the port of `ends.own`, bound to that address or to the wildcard
// address of either family, with a wildcard remote end.
Result<std::uint32_t> parseSockDiagReply(std::span<const std::uint8_t> reply,
                                         const SocketEnds& ends, std::uint32_t seq,
                                         SocketRole role = SocketRole::connected);

}  // namespace flitz::core

template <>
struct std::is_error_code_enum<flitz::core::SockDiagError> : std::true_type {};
