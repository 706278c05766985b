/*
 * Subscribes to the kernel's rtnetlink multicast groups, empties that socket without blocking and
 * works out when a decision about the changes is due. The drain passes each datagram to the parser
 * and folds the verdicts into one bool. ChangeSettler shares no state with the socket code and
 * works only on the time points its caller passes in. Outside Linux the socket functions are stubs
 * that report nothing.
 */
#include "core/route_events.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#if defined(__linux__)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

namespace flitz::core {

#if defined(__linux__)

UniqueFd openRouteEvents() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return fd;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR |
                    RTMGRP_IPV6_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return UniqueFd();
  return fd;
}

bool announcesNetworkChange(std::span<const std::uint8_t> datagram) {
  std::size_t offset = 0;
  while (datagram.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + offset, sizeof header);
    // A length below the header size, zero included, would keep the walk from moving past this
    // message.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size() - offset) break;
    switch (header.nlmsg_type) {
      case RTM_NEWADDR: case RTM_DELADDR: case RTM_NEWROUTE: case RTM_DELROUTE:
      case RTM_NEWLINK: case RTM_DELLINK:
        return true;
      default: break;
    }
    offset += NLMSG_ALIGN(header.nlmsg_len);
    // Rounding up to 4 bytes can step past the end: a final message of 18 bytes moves offset to
    // 20. The unsigned subtraction in the loop condition would then wrap.
    if (offset > datagram.size()) break;
  }
  return false;
}

bool drainRouteEvents(int fd) {
  // A route dump of a busy machine comes in datagrams of a page or so;
  // what does not fit is cut (MSG_TRUNC) and its head still says the type.
  alignas(nlmsghdr) std::uint8_t buffer[16384];
  bool changed = false;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        changed = true;
        // Reading goes on because datagrams queued before the overflow are still waiting.
        continue;
      }
      return changed;  // EAGAIN: drained
    }
    if (got == 0) return changed;
    const auto length = std::min(static_cast<std::size_t>(got), sizeof buffer);
    if (announcesNetworkChange({buffer, length})) changed = true;
  }
}

#else

UniqueFd openRouteEvents() { return UniqueFd(); }
bool announcesNetworkChange(std::span<const std::uint8_t>) { return false; }
bool drainRouteEvents(int) { return false; }

#endif

ChangeSettler::Clock::time_point ChangeSettler::note(Clock::time_point now) {
  if (!first_) first_ = now;
  last_ = now;
  return *due();
}

std::optional<ChangeSettler::Clock::time_point> ChangeSettler::due() const {
  if (!first_) return std::nullopt;
  // With quiet 2 s and longest 10 s, changes at 0 s and 1 s are due at 3 s; a further one at 9 s
  // gives min(11, 10), so 10 s.
  return std::min(last_ + quiet_, *first_ + longest_);
}

}  // namespace flitz::core
