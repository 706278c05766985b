// The kernel's word that the machine's addresses or routes changed
// (rtnetlink), so that the address watcher looks at once instead of at its
// next minute, and the rule that makes one decision of a burst of changes.
//
// openRouteEvents gives a socket for the loop to wait on; reading it never
// blocks. The parsing and the settling are pure, for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "core/unique_fd.hpp"

namespace flitz::core {

// A non-blocking NETLINK_ROUTE socket that hears IPv4 and IPv6 address and
// route changes and link changes (a carrier that comes or goes changes the
// choice as much as an address does). Empty where the kernel refuses one
// (not Linux, a sandbox without netlink): the watcher's timer is then all
// there is.
UniqueFd openRouteEvents();

// True when a datagram read from that socket holds at least one message
// RTM_NEWADDR, RTM_DELADDR, RTM_NEWROUTE, RTM_DELROUTE, RTM_NEWLINK or
// RTM_DELLINK. Pure; the walk ends at the first message that does not fit.
bool announcesNetworkChange(std::span<const std::uint8_t> datagram);

// Reads every datagram waiting on the socket, without waiting for more.
// True when any announced a change, and also when the kernel dropped
// messages for a full receive buffer (ENOBUFS): then something changed.
bool drainRouteEvents(int fd);

// One decision per burst: a change makes the decision due `quiet` after the
// latest change of its burst, but never later than `longest` after the
// first, so that changes that never stop still get looked at.
class ChangeSettler {
 public:
  using Clock = std::chrono::steady_clock;
  ChangeSettler(std::chrono::milliseconds quiet, std::chrono::milliseconds longest)
      : quiet_(quiet), longest_(longest) {}

  // Notes a change at `now`; returns when the decision is due.
  Clock::time_point note(Clock::time_point now);
  // When the decision is due; nothing while no change waits.
  std::optional<Clock::time_point> due() const;
  // The decision was made: the next change begins a new burst.
  void settled() { first_.reset(); }

 private:
  std::chrono::milliseconds quiet_;
  std::chrono::milliseconds longest_;
  std::optional<Clock::time_point> first_;
  Clock::time_point last_{};
};

}  // namespace flitz::core
