#include "presence/query_policy.hpp"

#include <algorithm>

#include "presence/service_records.hpp"

namespace flitz::presence {

bool sourceOnLink(const SourceAddress& source, unsigned arrivedOn,
                  const std::vector<NetInterface>& interfaces) {
  auto iface = std::find_if(interfaces.begin(), interfaces.end(),
                            [&](const NetInterface& i) { return i.index == arrivedOn; });
  if (arrivedOn == 0 || iface == interfaces.end()) return false;
  if (const auto* v4 = std::get_if<Ipv4>(&source)) {
    return std::any_of(iface->ipv4.begin(), iface->ipv4.end(),
                       [&](const Ipv4Subnet& net) { return inSubnet(*v4, net); });
  }
  const auto& v6 = std::get<Ipv6>(source);
  if (isLinkLocal(v6)) return true;
  return std::any_of(iface->ipv6.begin(), iface->ipv6.end(), [&](const Ipv6Subnet& net) {
    // A link-local address of ours says nothing about other prefixes.
    return !isLinkLocal(net.address) && inSubnet(v6, net);
  });
}

bool MulticastLimiter::admit(dns::Message& reply, unsigned ifindex, Clock::time_point now) {
  std::erase_if(sent_, [&](const Sent& s) { return now - s.at >= kMulticastInterval; });

  // sameRecord ignores TTL and the cache-flush bit, so a record counts as
  // one whether it went out as an answer or as an additional record.
  auto recent = [&](const dns::ResourceRecord& rr) {
    return std::any_of(sent_.begin(), sent_.end(),
                       [&](const Sent& s) { return s.ifindex == ifindex && sameRecord(s.record, rr); });
  };
  std::erase_if(reply.answers, recent);
  if (reply.answers.empty()) return false;
  std::erase_if(reply.additionals, recent);

  // Nothing left in the reply is in sent_ for this interface; the check
  // only keeps a record that stands twice in one reply from two entries.
  for (const auto* section : {&reply.answers, &reply.additionals}) {
    for (const auto& rr : *section) {
      if (!recent(rr)) sent_.push_back({ifindex, rr, now});
    }
  }
  return true;
}

bool UnicastLimiter::admit(const SourceAddress& destination, Clock::time_point now) {
  std::erase_if(sent_, [&](const auto& entry) { return now - entry.second >= kUnicastInterval; });
  if (sent_.contains(destination)) return false;
  if (sent_.size() >= kMaxTracked) return false;
  sent_.emplace(destination, now);
  return true;
}

bool SourceBudget::take(Bucket& bucket, std::size_t bytes, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - bucket.at).count();
  if (elapsed > 0) {
    bucket.bytes = std::min<double>(kSourceBurstBytes,
                                    bucket.bytes + elapsed * kSourceBytesPerSecond);
    bucket.at = now;
  }
  if (bucket.bytes < static_cast<double>(bytes)) return false;
  bucket.bytes -= static_cast<double>(bytes);
  return true;
}

bool SourceBudget::admit(const SourceAddress& source, std::size_t bytes, Clock::time_point now) {
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxTracked) {
      // A bucket that has filled up again belongs to a source that has been
      // quiet for a while; forgetting it costs that source nothing.
      const auto refill = std::chrono::duration<double>(
          static_cast<double>(kSourceBurstBytes) / kSourceBytesPerSecond);
      std::erase_if(buckets_, [&](const auto& entry) {
        return now - entry.second.at >= refill;
      });
    }
    if (buckets_.size() >= kMaxTracked) return take(overflow_, bytes, now);
    it = buckets_.emplace(source, Bucket{static_cast<double>(kSourceBurstBytes), now}).first;
  }
  return take(it->second, bytes, now);
}

}  // namespace flitz::presence
