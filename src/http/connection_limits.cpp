#include "http/connection_limits.hpp"

#include <algorithm>

namespace flitz::http {

namespace ip = boost::asio::ip;

std::size_t connectionCapFor(std::uint64_t openFileLimit) {
  if (openFileLimit <= 2 * kFixedDescriptorReserve) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(openFileLimit / 4, 1));
  }
  const std::uint64_t half = (openFileLimit - kFixedDescriptorReserve) / 2;
  return static_cast<std::size_t>(std::min<std::uint64_t>(half, kMaxConnections));
}

ConnectionCaps connectionCapsFor(std::uint64_t openFileLimit) {
  const std::size_t total = connectionCapFor(openFileLimit);
  return {total, kConnectionsPerPeer, std::min(kLoopbackReserve, total / 4)};
}

ip::address admissionKey(const ip::address& peer) {
  const ip::address key = peerKey(peer);
  if (key.is_v4()) return key;
  const ip::address_v6 v6 = key.to_v6();
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes, v6.scope_id());
}

AdmissionDecision decideAdmission(const ConnectionCaps& caps, const TableLoad& load, bool loopback) {
  if (load.fromPeer >= caps.perPeer) return {Admission::peerFull, 0};
  const std::size_t reserve = loopback ? 0 : std::min(caps.loopbackReserve, caps.total);
  const std::size_t room = caps.total - reserve;
  if (room == 0) return {Admission::serverFull, 0};
  if (load.used < room) return {Admission::admitted, 0};
  // Transfers that opened their files on a full table can leave it more
  // than full; then more than one idle connection has to go.
  const std::size_t evict = load.used - room + 1;
  if (evict <= load.idle) return {Admission::admitted, evict};
  return {Admission::serverFull, 0};
}

ConnectionTable::Ticket ConnectionTable::admit(const ip::address& peer, Closer closer,
                                               Clock::time_point now) {
  const ip::address key = admissionKey(peer);
  Ticket ticket;
  std::lock_guard lock(mu_);
  auto mine = perPeer_.find(key);
  const TableLoad load{entries_.size() + files_, mine == perPeer_.end() ? 0 : mine->second,
                       idle_.size()};
  const AdmissionDecision decision = decideAdmission(caps_, load, peerKey(peer).is_loopback());
  ticket.result = decision.result;
  if (decision.result != Admission::admitted) return ticket;
  for (std::size_t i = 0; i < decision.evict; ++i) {
    auto victim = entries_.find(idle_.begin()->second);
    ticket.evicted.push_back(std::move(victim->second.closer));
    forget(victim);
  }
  ticket.id = next_++;
  entries_.emplace(ticket.id, Entry{key, now, true, 0, std::move(closer)});
  idle_.emplace(now, ticket.id);
  ++perPeer_[key];
  highWater_ = std::max(highWater_, entries_.size());
  return ticket;
}

void ConnectionTable::idle(ConnectionId id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.idle) return;
  it->second.idle = true;
  it->second.idleSince = now;
  idle_.emplace(now, id);
}

bool ConnectionTable::busy(ConnectionId id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.idle) {
    idle_.erase({it->second.idleSince, id});
    it->second.idle = false;
  }
  return true;
}

void ConnectionTable::fileOpened(ConnectionId id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  ++it->second.files;
  ++files_;
}

void ConnectionTable::fileClosed(ConnectionId id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.files == 0) return;
  --it->second.files;
  --files_;
}

void ConnectionTable::forget(std::unordered_map<ConnectionId, Entry>::iterator it) {
  Entry& e = it->second;
  if (e.idle) idle_.erase({e.idleSince, it->first});
  files_ -= e.files;
  auto peer = perPeer_.find(e.key);
  if (peer != perPeer_.end() && --peer->second == 0) perPeer_.erase(peer);
  entries_.erase(it);
}

bool ConnectionTable::release(ConnectionId id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;  // never admitted, or evicted
  forget(it);
  if (highWater_ >= kBurst && entries_.size() <= highWater_ / 4) {
    highWater_ = entries_.size();
    return true;
  }
  return false;
}

ConnectionTable::Expired ConnectionTable::expireIdle(Clock::time_point idleBefore) {
  Expired out;
  std::lock_guard lock(mu_);
  while (!idle_.empty() && idle_.begin()->first <= idleBefore) {
    auto victim = entries_.find(idle_.begin()->second);
    out.closers.push_back(std::move(victim->second.closer));
    forget(victim);
  }
  if (!idle_.empty()) out.next = idle_.begin()->first;
  return out;
}

std::size_t ConnectionTable::open() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t ConnectionTable::used() const {
  std::lock_guard lock(mu_);
  return entries_.size() + files_;
}

std::size_t ConnectionTable::openFrom(const ip::address& peer) const {
  std::lock_guard lock(mu_);
  auto it = perPeer_.find(admissionKey(peer));
  return it == perPeer_.end() ? 0 : it->second;
}

}  // namespace flitz::http
