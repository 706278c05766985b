// Which queries the responder answers, and how often it multicasts a record:
// the two rules of RFC 6762 that keep a responder from being used as an
// amplifier on the link. Pure: no sockets, the time is handed in.
#pragma once

#include <chrono>
#include <variant>
#include <vector>

#include "presence/dns_message.hpp"
#include "presence/interfaces.hpp"

namespace flitz::presence {

using SourceAddress = std::variant<Ipv4, Ipv6>;

// RFC 6762 sections 5.5 and 11: a query is answered only when its source is
// on the link of the interface it arrived on (`arrivedOn`, an interface
// index; 0 when unknown). On the link means: for IPv4, inside a subnet of
// that interface; for IPv6, a link-local address (fe80::/10) or inside a
// prefix of that interface. An interface that is not among `interfaces`
// (the responder's own) has no link here, so nothing arriving on it passes.
// Since unicast replies go to the query's source, they too reach only
// hosts on the link; a forged off-link source gets nothing reflected.
bool sourceOnLink(const SourceAddress& source, unsigned arrivedOn,
                  const std::vector<NetInterface>& interfaces);

// RFC 6762 section 6: a record is multicast on an interface at most once
// per second. A query that comes within that second is answered by the
// multicast that already went out.
inline constexpr std::chrono::milliseconds kMulticastInterval{1000};

// Remembers when each record was last multicast on each interface, in
// answer to a query. Probes, announcements and goodbyes are sent on their
// own schedule and neither pass through here nor count.
//
// Memory stays bounded: entries older than kMulticastInterval are dropped
// on every call, and only records of our own replies are entered, so there
// are at most (records x interfaces) entries. Not thread-safe; the
// responder's receive thread is its only user.
class MulticastLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes out of `reply` every record already multicast on `ifindex` less
  // than kMulticastInterval before `now`, additional records included, and
  // notes what is left as multicast at `now`. Returns false, noting
  // nothing, when no answer record is left: the reply is then not sent.
  bool admit(dns::Message& reply, unsigned ifindex, Clock::time_point now);

 private:
  struct Sent {
    unsigned ifindex;
    dns::ResourceRecord record;
    Clock::time_point at;
  };
  std::vector<Sent> sent_;  // a few dozen at most: searched in order
};

}  // namespace flitz::presence
