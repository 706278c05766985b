#include "http/connection_limits.hpp"

#include <algorithm>

namespace flitz::http {

namespace ip = boost::asio::ip;

std::size_t connectionCapFor(std::uint64_t openFileLimit) {
  // Far above what a LAN sees; keeps the count sane where the hard limit is
  // "unlimited".
  constexpr std::uint64_t kCeiling = 1u << 20;
  const std::uint64_t limit = std::min(openFileLimit, kCeiling);
  if (limit <= 2 * kFixedDescriptorReserve) return std::max<std::uint64_t>(limit / 4, 1);
  const std::uint64_t rest = limit - kFixedDescriptorReserve;
  return static_cast<std::size_t>(rest - rest / 4);
}

ip::address peerKey(const ip::address& peer) {
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, peer.to_v6());
  }
  return peer;
}

Admission ConnectionTable::admit(const ip::address& peer) {
  std::lock_guard lock(mu_);
  if (open_ >= caps_.total) return Admission::serverFull;
  std::size_t& mine = perPeer_[peerKey(peer)];
  if (mine >= caps_.perPeer) return Admission::peerFull;
  ++mine;
  ++open_;
  highWater_ = std::max(highWater_, open_);
  return Admission::admitted;
}

bool ConnectionTable::release(const ip::address& peer) {
  std::lock_guard lock(mu_);
  auto it = perPeer_.find(peerKey(peer));
  if (it == perPeer_.end() || it->second == 0 || open_ == 0) return false;  // never admitted
  if (--it->second == 0) perPeer_.erase(it);
  --open_;
  if (highWater_ >= kBurst && open_ <= highWater_ / 4) {
    highWater_ = open_;
    return true;
  }
  return false;
}

std::size_t ConnectionTable::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t ConnectionTable::openFrom(const ip::address& peer) const {
  std::lock_guard lock(mu_);
  auto it = perPeer_.find(peerKey(peer));
  return it == perPeer_.end() ? 0 : it->second;
}

}  // namespace flitz::http
