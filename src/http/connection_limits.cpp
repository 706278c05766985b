#include "http/connection_limits.hpp"

#include <algorithm>
#include <tuple>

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
  const std::size_t all = connectionCapFor(openFileLimit);
  const std::size_t reserve = std::min(kLoopbackReserve, all / 4);
  return {all - reserve, kDescriptorsPerPeer, reserve};
}

ip::address admissionKey(const ip::address& peer) {
  const ip::address key = peerKey(peer);
  if (key.is_v4()) return key;
  const ip::address_v6 v6 = key.to_v6();
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes, v6.scope_id());
}

ip::address groupKey(const ip::address& peer) {
  const ip::address key = admissionKey(peer);
  if (!key.is_v4()) return key;
  ip::address_v4::bytes_type bytes = key.to_v4().to_bytes();
  bytes[3] = 0;
  return ip::address_v4(bytes);
}

bool underPressure(const ConnectionCaps& caps, std::size_t used) {
  return caps.total > 0 && used * 4 >= caps.total * 3;
}

std::size_t groupBudget(const ConnectionCaps& caps) { return std::max(caps.perPeer, caps.total / 2); }

AdmissionDecision decideAdmission(const ConnectionCaps& caps, const TableLoad& load, bool loopback) {
  if (load.fromPeer >= caps.perPeer) return {Admission::peerFull, 0};
  const std::size_t room = loopback ? caps.total + caps.loopbackReserve : caps.total;
  if (room == 0) return {Admission::serverFull, 0};
  // Transfers that opened their files on a full table can leave it more
  // than full; then more than one connection has to go.
  std::size_t evict = load.used >= room ? load.used - room + 1 : 0;
  if (!loopback && underPressure(caps, load.used) && load.fromGroup >= groupBudget(caps)) {
    evict = std::max<std::size_t>(evict, 1);
  }
  return {Admission::admitted, evict};
}

namespace {

// Bytes a second a busy connection moved over the time it has served
// (between a second and the window).
double rateOf(const Candidate& c, Clock::time_point now, Clock::duration window) {
  const auto served = std::clamp<Clock::duration>(now - c.since, std::chrono::seconds(1), window);
  return static_cast<double>(c.recent) / std::chrono::duration<double>(served).count();
}

// Room is taken from those who hold more than the asker. From an equal
// holder only what costs little: an idle connection (a reconnect) or one
// slower than kSlowRate (many addresses of one /24 trickling heads hold as
// little each as a phone does, and the phone must still get in).
bool spared(const Candidate& c, const Asker& asker, Clock::time_point now, Clock::duration window) {
  const double rate = c.idle ? 0.0 : rateOf(c, now, window);
  if (!c.idle && (c.loopback || rate >= static_cast<double>(kSparedRate))) return true;
  if (c.sameKey) return false;
  const std::size_t holds = c.sameGroup ? c.holderPeer : c.holderGroup;
  const std::size_t asks = c.sameGroup ? asker.peer : asker.group;
  if (holds != asks) return holds < asks;
  return !c.idle && rate >= static_cast<double>(kSlowRate);
}

// Among one holder's connections: idle a while, then busy (the least
// progress first), then idle only just (a keep-alive connection between
// two requests of a page: its next request may be on its way), and last
// one admitted only just, whose first request is likely in its socket
// already: a client retries a request on a reused connection that closes,
// but a new connection closed before its answer is a failed request.
int tier(const Candidate& c, Clock::time_point now) {
  if (!c.idle) return 1;
  if (now - c.since >= kSettledIdle) return 0;
  return c.fresh ? 3 : 2;
}

}  // namespace

std::vector<std::uint64_t> chooseVictims(std::span<Candidate> candidates, const Asker& asker,
                                         std::size_t count, Clock::time_point now,
                                         Clock::duration window) {
  // In place: the table calls this for every newcomer while it is full, and
  // a list of thousands made each time would scatter the heap.
  const auto open = std::partition(candidates.begin(), candidates.end(),
                                   [&](const Candidate& c) { return !spared(c, asker, now, window); });
  // Descending by holder, then by tier; the longest idle or the least
  // progress; the older connection on a tie.
  auto rank = [now](const Candidate& c) {
    return std::make_tuple(~c.holderGroup, ~c.holderPeer, tier(c, now), c.idle ? 0 : c.recent, c.since, c.id);
  };
  const auto n = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(count), open - candidates.begin());
  std::partial_sort(candidates.begin(), candidates.begin() + n, open,
                    [&](const Candidate& a, const Candidate& b) { return rank(a) < rank(b); });
  std::vector<std::uint64_t> out;
  for (auto it = candidates.begin(); it != candidates.begin() + n; ++it) out.push_back(it->id);
  return out;
}

void Progress::moved(std::uint64_t bytes, Clock::time_point now) {
  const Clock::rep start = slotStart_.load(std::memory_order_relaxed);
  const Clock::duration age = now.time_since_epoch() - Clock::duration(start);
  if (start == 0 || age >= half_) {
    previous_.store(age >= 2 * half_ || start == 0 ? 0 : current_.load(std::memory_order_relaxed),
                    std::memory_order_relaxed);
    current_.store(0, std::memory_order_relaxed);
    slotStart_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  current_.fetch_add(bytes, std::memory_order_relaxed);
}

std::uint64_t Progress::recent(Clock::time_point now) const {
  const Clock::rep start = slotStart_.load(std::memory_order_relaxed);
  if (start == 0) return 0;
  const Clock::duration age = now.time_since_epoch() - Clock::duration(start);
  if (age >= 2 * half_) return 0;
  const std::uint64_t current = current_.load(std::memory_order_relaxed);
  if (age >= half_) return current;
  return current + previous_.load(std::memory_order_relaxed);
}

}  // namespace flitz::http

namespace flitz::http {

namespace {

std::size_t countOf(const std::unordered_map<ip::address, std::size_t>& counts, const ip::address& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

void add(std::unordered_map<ip::address, std::size_t>& counts, const ip::address& key, std::ptrdiff_t delta) {
  auto& n = counts[key];
  n = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(n) + delta);
  if (n == 0) counts.erase(key);
}

// The `shown` keys that hold the most, heaviest first.
std::vector<Holder> heaviest(const std::unordered_map<ip::address, std::size_t>& counts, std::size_t shown,
                             bool groups) {
  std::vector<std::pair<std::size_t, ip::address>> all;
  all.reserve(counts.size());
  for (const auto& [key, n] : counts) all.emplace_back(n, key);
  const std::size_t n = std::min(shown, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Holder> out;
  for (std::size_t i = 0; i < n; ++i) {
    const ip::address& a = all[i].second;
    const unsigned prefix = a.is_v4() ? (groups ? 24 : 32) : 64;
    out.push_back({a, prefix, all[i].first});
  }
  return out;
}

}  // namespace

void ConnectionTable::count(const Entry& e, std::ptrdiff_t delta) {
  add(perPeer_, e.key, delta);
  add(perGroup_, groupKey(e.key), delta);
}

Crowd ConnectionTable::crowd(Clock::time_point now) {
  if (lastCrowd_ && now - *lastCrowd_ < kCrowdReportGap) return {};
  lastCrowd_ = now;
  // IPv4 /24s first, then single peers; IPv6 keys are /64s already and
  // appear once.
  Crowd out{usedLocked(), {}};
  for (const Holder& h : heaviest(perGroup_, kCrowdShown, true)) {
    if (h.address.is_v4()) out.top.push_back(h);
  }
  for (const Holder& h : heaviest(perPeer_, kCrowdShown, false)) out.top.push_back(h);
  return out;
}

Admission ConnectionTable::grant(const ip::address& key, const ip::address& group, bool loopback,
                                 ConnectionId self, Clock::time_point now, std::vector<Closer>& evicted,
                                 Crowd& crowdOut) {
  const TableLoad load{usedLocked(), countOf(perPeer_, key), countOf(perGroup_, group)};
  const AdmissionDecision decision = decideAdmission(caps_, load, loopback);
  if (decision.result != Admission::admitted) return decision.result;
  if (decision.evict == 0) return Admission::admitted;
  if (!loopback) crowdOut = crowd(now);
  // Kept between calls: a full table asks for this on every admission,
  // and a fresh block of a few hundred KiB each time would scatter the
  // heap (resident memory that stays after the burst).
  std::vector<Candidate>& candidates = scratch_;
  candidates.clear();
  for (const auto& [id, e] : entries_) {
    if (id == self) continue;
    const ip::address itsGroup = groupKey(e.key);
    candidates.push_back({id, e.idle, e.loopback, e.key == key, itsGroup == group, e.since,
                          e.progress && !e.idle ? e.progress->recent(now) : 0, countOf(perPeer_, e.key),
                          countOf(perGroup_, itsGroup), e.fresh});
  }
  const Asker asker{load.fromPeer + 1, load.fromGroup + 1};
  const auto victims = chooseVictims(candidates, asker, decision.evict, now, window_);
  if (victims.size() < decision.evict) return Admission::serverFull;
  for (ConnectionId id : victims) {
    auto victim = entries_.find(id);
    evicted.push_back(std::move(victim->second.closer));
    forget(victim);
  }
  return Admission::admitted;
}

ConnectionTable::Ticket ConnectionTable::admit(const ip::address& peer, Closer closer, Clock::time_point now,
                                               const Progress* progress) {
  Entry entry{admissionKey(peer), peerKey(peer).is_loopback(), true, true, now, 0, std::move(closer), progress};
  Ticket ticket;
  std::lock_guard lock(mu_);
  ticket.result = grant(entry.key, groupKey(entry.key), entry.loopback, 0, now, ticket.evicted, ticket.crowd);
  if (ticket.result != Admission::admitted) return ticket;
  ticket.id = next_++;
  count(entry, 1);
  entries_.emplace(ticket.id, std::move(entry));
  idle_.emplace(now, ticket.id);
  highWater_ = std::max(highWater_, entries_.size());
  return ticket;
}

void ConnectionTable::idle(ConnectionId id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.idle) return;
  it->second.idle = true;
  it->second.since = now;
  idle_.emplace(now, id);
}

bool ConnectionTable::busy(ConnectionId id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.idle) {
    idle_.erase({it->second.since, id});
    it->second.idle = false;
    it->second.fresh = false;
    it->second.since = now;
  }
  return true;
}

ConnectionTable::FileTicket ConnectionTable::openFile(ConnectionId id, Clock::time_point now) {
  FileTicket out;
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return out;
  const Entry& e = it->second;
  if (grant(e.key, groupKey(e.key), e.loopback, id, now, out.evicted, out.crowd) != Admission::admitted) return out;
  it = entries_.find(id);  // grant() may have erased others, never this one
  ++it->second.files;
  ++files_;
  count(it->second, 1);
  out.granted = true;
  return out;
}

void ConnectionTable::fileClosed(ConnectionId id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.files == 0) return;
  --it->second.files;
  --files_;
  count(it->second, -1);
}

void ConnectionTable::forget(Entries::iterator it) {
  Entry& e = it->second;
  if (e.idle) idle_.erase({e.since, it->first});
  files_ -= e.files;
  count(e, -static_cast<std::ptrdiff_t>(e.files + 1));
  entries_.erase(it);
}

bool ConnectionTable::release(ConnectionId id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;  // never admitted, or evicted
  forget(it);
  if (highWater_ >= kBurst && entries_.size() <= highWater_ / 4) {
    highWater_ = entries_.size();
    std::vector<Candidate>().swap(scratch_);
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
  return usedLocked();
}

std::size_t ConnectionTable::heldBy(const ip::address& peer) const {
  std::lock_guard lock(mu_);
  return countOf(perPeer_, admissionKey(peer));
}

}  // namespace flitz::http
