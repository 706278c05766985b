// Which datagrams the responder reads and answers, and how often it sends:
// the rules that keep a responder from being used as an amplifier on the
// link or kept busy by one sender. Pure: no sockets, the time is handed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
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

// A unicast reply goes to whatever source a query claims, and on the link a
// source is easily forged: one reply per destination address per second at
// most, whatever port or question. A query refused here is answered by
// multicast instead (RFC 6762 section 5.4 allows it), which the
// MulticastLimiter bounds, so a real querier still hears the answer.
inline constexpr std::chrono::milliseconds kUnicastInterval{1000};

// Remembers the destinations of unicast replies of the last second.
// Bounded: at most kMaxTracked destinations; while that many are recent,
// replies to any other destination are refused (and go out by multicast).
// Not thread-safe; the receive thread is its only user.
class UnicastLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxTracked = 256;

  // True, noting the reply as sent at `now`, when nothing went to
  // `destination` less than kUnicastInterval before `now`.
  bool admit(const SourceAddress& destination, Clock::time_point now);

 private:
  std::map<SourceAddress, Clock::time_point> sent_;
};

// How much datagram each source may have the decoder read: a token bucket
// of bytes per source address. A phone's query is a few hundred bytes; a
// flood from one address is cut down to kSourceBytesPerSecond before any
// of it is decoded.
inline constexpr std::size_t kSourceBurstBytes = 32 * 1024;
inline constexpr std::size_t kSourceBytesPerSecond = 16 * 1024;

// Bounded: at most kMaxTracked sources have buckets of their own; once
// that many are busy, every further source shares one overflow bucket, so
// a flood from many forged addresses starves only itself and newcomers, not
// the sources already known. Not thread-safe; the receive thread is its
// only user.
class SourceBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxTracked = 512;

  // True, taking `bytes` from the source's bucket, when the bucket holds
  // them at `now`; false (taking nothing) otherwise.
  bool admit(const SourceAddress& source, std::size_t bytes, Clock::time_point now);

 private:
  struct Bucket {
    double bytes = static_cast<double>(kSourceBurstBytes);
    Clock::time_point at{};
  };
  static bool take(Bucket& bucket, std::size_t bytes, Clock::time_point now);
  std::map<SourceAddress, Bucket> buckets_;
  Bucket overflow_;
};

}  // namespace flitz::presence
