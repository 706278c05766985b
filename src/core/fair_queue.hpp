// The order in which the disk pool (core/blocking_pool.hpp) takes waiting
// jobs, and which jobs it refuses to hold at all.
//
// The threat: any machine on the LAN may pipeline the public routes from
// many connections. A queue served first come, first served lets such a
// machine fill it, and then the desktop user's settings save and a phone's
// running upload are refused behind a thousand listings. So:
//
//   - every job names its admission key (http::admissionKey: an IPv4
//     address, an IPv6 /64) and a class; one key holds at most `perKey`
//     waiting jobs of a class, and the next one is refused;
//   - classes go in order: the desktop user's own work first, then the
//     writes of running uploads, then everything else (listings); a lower
//     class passed over kPassOverLimit times in a row gets the next turn,
//     so a stream of uploads delays a listing but never starves it;
//   - within a class the keys take turns, one job each, so a key with many
//     waiting jobs makes each other key wait for at most one of its jobs
//     per round.
//
// The total bound (`total`) counts the jobs of every class but the
// desktop's: that class holds only what the desktop user's own processes
// asked for (the routes check the user before they queue), so a LAN full
// of peers can never make the settings save wait for room.
//
// A pure value: no threads, no clock. Not thread-safe; the pool guards it
// with its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace flitz::core {

// In the order they are served.
enum class JobClass : std::uint8_t {
  desktop = 0,  // the desktop user's requests (settings save, local routes) and the program's own work
  upload = 1,   // a running upload's disk work
  listing = 2,  // everything else a peer may ask for at any rate
};
inline constexpr std::size_t kJobClasses = 3;

// How often a waiting lower class may be passed over before it gets a turn.
inline constexpr std::size_t kPassOverLimit = 8;

// What a job is, for the queue and for the log.
struct JobInfo {
  JobClass cls = JobClass::listing;
  // The admission key of the peer the job works for; the unspecified
  // address for the program's own work.
  boost::asio::ip::address key;
  // Names the job in the log when it fails; a literal (it is kept as is).
  std::string_view what = "Hintergrundarbeit";
};

template <class T>
class FairQueue {
 public:
  enum class Push { queued, keyFull, full };

  FairQueue(std::size_t total, std::size_t perKey) : total_(total), perKey_(perKey) {}

  // Queues `item` (moved from only when queued). `spare` jobs are about to
  // be taken by idle threads and count against neither bound.
  Push push(const JobInfo& info, T& item, std::size_t spare) {
    const auto c = static_cast<std::size_t>(info.cls);
    Lane& lane = lanes_[c];
    auto it = lane.waiting.find(info.key);
    const std::size_t ofKey = it == lane.waiting.end() ? 0 : it->second.size();
    if (ofKey >= perKey_ + spare) return Push::keyFull;
    if (info.cls != JobClass::desktop && counted_ >= total_ + spare) return Push::full;
    if (it == lane.waiting.end()) {
      // A class counts its waits from the moment it has work again.
      if (lane.turn.empty()) passedOver_[c] = 0;
      it = lane.waiting.emplace(info.key, std::deque<T>{}).first;
      lane.turn.push_back(info.key);
    }
    it->second.push_back(std::move(item));
    ++size_;
    if (info.cls != JobClass::desktop) ++counted_;
    return Push::queued;
  }

  // The next job by class, then by the keys' turns; nothing when empty.
  std::optional<T> pop() {
    const std::optional<std::size_t> c = nextClass();
    if (!c) return std::nullopt;
    Lane& lane = lanes_[*c];
    const auto key = lane.turn.front();
    lane.turn.pop_front();
    auto it = lane.waiting.find(key);
    T item = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
      lane.waiting.erase(it);
    } else {
      lane.turn.push_back(key);
    }
    --size_;
    if (*c != static_cast<std::size_t>(JobClass::desktop)) --counted_;
    return item;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Every waiting job, in no particular order; the queue is empty after.
  std::vector<T> drain() {
    std::vector<T> out;
    for (Lane& lane : lanes_) {
      for (auto& [key, items] : lane.waiting) {
        for (auto& item : items) out.push_back(std::move(item));
      }
      lane = Lane{};
    }
    passedOver_ = {};
    size_ = counted_ = 0;
    return out;
  }

 private:
  struct Lane {
    std::map<boost::asio::ip::address, std::deque<T>> waiting;
    std::deque<boost::asio::ip::address> turn;  // keys with waiting jobs, next first
  };

  // The first class with work, unless a lower one has waited its limit.
  std::optional<std::size_t> nextClass() {
    std::optional<std::size_t> first;
    for (std::size_t c = 0; c < kJobClasses; ++c) {
      if (lanes_[c].turn.empty()) continue;
      if (!first) {
        first = c;
      } else if (passedOver_[c] >= kPassOverLimit) {
        passedOver_[c] = 0;
        return c;
      }
    }
    if (!first) return std::nullopt;
    passedOver_[*first] = 0;
    for (std::size_t c = *first + 1; c < kJobClasses; ++c) {
      if (!lanes_[c].turn.empty()) ++passedOver_[c];
    }
    return first;
  }

  const std::size_t total_;
  const std::size_t perKey_;
  std::array<Lane, kJobClasses> lanes_;
  std::array<std::size_t, kJobClasses> passedOver_{};
  std::size_t size_ = 0;
  std::size_t counted_ = 0;  // waiting jobs outside the desktop class
};

}  // namespace flitz::core
