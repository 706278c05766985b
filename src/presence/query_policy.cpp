#include "presence/query_policy.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "presence/service_records.hpp"

namespace flitz::presence {
namespace {

// A record's identity for the rate limit: its wire form with the name in
// lower case, TTL 0 and no cache-flush bit, so that the same record counts
// as one whether it went out as an answer or as an additional record.
std::string recordKey(dns::ResourceRecord rr) {
  for (auto& label : rr.name) {
    std::transform(label.begin(), label.end(), label.begin(), core::asciiLower);
  }
  rr.ttl = 0;
  rr.klass &= static_cast<std::uint16_t>(~dns::kClassTopBit);
  dns::Message m;
  m.answers.push_back(rr);
  auto bytes = dns::encodeMessage(m);
  // Our own records always encode; should one not, its name and type still
  // tell it apart from every other record of ours but its own siblings.
  if (!bytes) return dns::nameText(rr.name) + "/" + std::to_string(rr.type);
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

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
  std::erase_if(lastSent_, [&](const auto& entry) { return now - entry.second >= kMulticastInterval; });

  auto recent = [&](const dns::ResourceRecord& rr) {
    return lastSent_.contains({ifindex, recordKey(rr)});
  };
  std::erase_if(reply.answers, recent);
  if (reply.answers.empty()) return false;
  std::erase_if(reply.additionals, recent);

  for (const auto* section : {&reply.answers, &reply.additionals}) {
    for (const auto& rr : *section) lastSent_[{ifindex, recordKey(rr)}] = now;
  }
  return true;
}

}  // namespace flitz::presence
