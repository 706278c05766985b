#include "presence/defence.hpp"

#include <algorithm>

namespace flitz::presence {
namespace {

// Data compared as the records would be: names inside it without regard to
// ASCII case, everything else byte for byte.
bool sameData(const dns::Rdata& a, const dns::Rdata& b) {
  if (const auto* sa = std::get_if<dns::SrvData>(&a)) {
    const auto* sb = std::get_if<dns::SrvData>(&b);
    return sb && sa->priority == sb->priority && sa->weight == sb->weight &&
           sa->port == sb->port && dns::sameName(sa->target, sb->target);
  }
  if (const auto* pa = std::get_if<dns::PtrData>(&a)) {
    const auto* pb = std::get_if<dns::PtrData>(&b);
    return pb && dns::sameName(pa->target, pb->target);
  }
  return a == b;
}

// Our records that share rr's name, type and class; empty when rr is not
// at one of our names or is of a type we do not announce there.
std::vector<const dns::ResourceRecord*> oursLike(const dns::ResourceRecord& rr,
                                                 const ServiceRecords& r) {
  std::vector<const dns::ResourceRecord*> out;
  auto consider = [&](const dns::ResourceRecord& ours) {
    if (ours.type == rr.type && dns::sameName(ours.name, rr.name)) out.push_back(&ours);
  };
  for (const auto* single : {&r.srv, &r.txt, &r.servicePtr, &r.enumerationPtr}) consider(*single);
  for (const auto& a : r.a) consider(a);
  for (const auto& a : r.aaaa) consider(a);
  return out;
}

}  // namespace

ResponseFinding inspectResponse(const dns::Message& response, const ServiceRecords& r) {
  ResponseFinding finding;
  if (!response.isResponse()) return finding;
  for (const auto* section : {&response.answers, &response.authorities, &response.additionals}) {
    for (const auto& rr : *section) {
      if ((rr.klass & ~dns::kClassTopBit) != dns::kClassIn) continue;
      const auto ours = oursLike(rr, r);
      if (ours.empty()) continue;
      auto same = std::find_if(ours.begin(), ours.end(), [&](const dns::ResourceRecord* o) {
        return sameData(o->data, rr.data);
      });
      if (same != ours.end()) {
        if (rr.ttl < (*same)->ttl / 2) finding.stale = true;
        continue;
      }
      // The PTR records are shared (RFC 6762 section 2): other instances of
      // the service and other services have their own, which are no concern
      // of ours. A goodbye for data we do not announce removes nothing of ours.
      const bool unique = rr.type != dns::kTypePtr;
      if (unique && rr.ttl > 0) {
        if (!finding.conflict) finding.conflictName = ours.front()->name;
        finding.conflict = true;
      }
    }
  }
  return finding;
}

bool isOwnAddress(const SourceAddress& source, const std::vector<NetInterface>& interfaces) {
  for (const auto& iface : interfaces) {
    if (const auto* v4 = std::get_if<Ipv4>(&source)) {
      for (const auto& net : iface.ipv4) {
        if (net.address == *v4) return true;
      }
    } else {
      for (const auto& net : iface.ipv6) {
        if (net.address == std::get<Ipv6>(source)) return true;
      }
    }
  }
  return false;
}

std::optional<DefenceSchedule::Clock::time_point> DefenceSchedule::Plan::dueAt() const {
  if (soon) return soon;
  if (!followUp) return std::nullopt;
  if (lastSent) return std::max(*followUp, *lastSent + kDefenceInterval);
  return followUp;
}

void DefenceSchedule::noteFinding(unsigned ifindex, Clock::time_point now) {
  Plan& plan = plans_[ifindex];
  if (!plan.soon) {
    plan.soon = plan.lastSent ? std::max(now, *plan.lastSent + kDefenceInterval) : now;
  }
  const auto flush = std::max(now + kFlushFollowUp, *plan.soon + kDefenceInterval);
  plan.followUp = plan.followUp ? std::max(*plan.followUp, flush) : flush;
}

std::vector<unsigned> DefenceSchedule::due(Clock::time_point now) {
  std::vector<unsigned> out;
  for (auto& [ifindex, plan] : plans_) {
    auto at = plan.dueAt();
    if (!at || now < *at) continue;
    out.push_back(ifindex);
    plan.lastSent = now;
    plan.soon.reset();
    if (plan.followUp && now >= *plan.followUp) plan.followUp.reset();
  }
  return out;
}

std::optional<DefenceSchedule::Clock::time_point> DefenceSchedule::nextDue() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& [ifindex, plan] : plans_) {
    auto at = plan.dueAt();
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
  return earliest;
}

}  // namespace flitz::presence
