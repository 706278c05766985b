// Keeping the link's caches true to this responder's records (RFC 6762
// sections 6.6, 9 and 10.2): what in another host's response calls for our
// announcement to be sent again, and when it may go out. Pure: no sockets,
// the time is handed in.
//
// The instance name is never changed. A host that claims our names with
// other data is not obeyed, it is contradicted: our records go out again
// with the cache-flush bit, which replaces its data in every cache that
// hears both.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "presence/dns_message.hpp"
#include "presence/query_policy.hpp"
#include "presence/service_records.hpp"

namespace flitz::presence {

struct ResponseFinding {
  // A record at one of our unique names (the instance's SRV or TXT, the
  // host's A or AAAA) with data other than ours and a TTL above 0.
  bool conflict = false;
  // One of our own records (the same data) with less than half our TTL,
  // a goodbye (TTL 0) included: caches would drop it early.
  bool stale = false;
  // The name the first conflict was about, as we spell it.
  dns::Name conflictName;

  bool calls() const { return conflict || stale; }
};

// Looks at every record of a response (all three sections). Records of
// other names, other classes and types we do not announce at a name are
// not ours to judge; neither is an A or AAAA record at our host name when
// we announce none of that type, since our announcement could not replace
// it. A message that is not a response finds nothing.
ResponseFinding inspectResponse(const dns::Message& response, const ServiceRecords& records);

// True when `source` is one of the addresses of `interfaces`: a message
// of this machine, ours looped back or another responder's here, which
// shares the host name with us and is no one to defend against.
bool isOwnAddress(const SourceAddress& source, const std::vector<NetInterface>& interfaces);

// A record is multicast at most once a second (RFC 6762 section 6), and so
// is the defence on each interface, however often it is called for.
inline constexpr std::chrono::milliseconds kDefenceInterval{1000};
// A cache keeps a record that came less than a second before a cache-flush
// record of the same name (RFC 6762 section 10.2), so the data that called
// for the defence is only flushed by a second announcement at least that
// long after it; a little more, for the time on the wire.
inline constexpr std::chrono::milliseconds kFlushFollowUp{1250};

// When to announce on each interface. Each finding asks for an
// announcement at once (or as soon as the interval allows) and one more
// kFlushFollowUp after it; findings that come while those are pending are
// folded into them. So each interface sends at most one announcement per
// kDefenceInterval, and at most two for a lone finding. Not thread-safe.
class DefenceSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  void noteFinding(unsigned ifindex, Clock::time_point now);

  // The interfaces whose announcement is due at `now`, each noted as sent.
  std::vector<unsigned> due(Clock::time_point now);

  // The earliest time something is due; nullopt when nothing is pending.
  std::optional<Clock::time_point> nextDue() const;

 private:
  struct Plan {
    std::optional<Clock::time_point> lastSent;
    std::optional<Clock::time_point> soon;      // the prompt announcement
    std::optional<Clock::time_point> followUp;  // wanted at or after this time
    std::optional<Clock::time_point> dueAt() const;
  };
  std::map<unsigned, Plan> plans_;  // one per interface of the responder
};

}  // namespace flitz::presence
