// Per-peer rate: at most `limit` events per key in any `window`.
//
// A sliding window over the times of the events counted, so a peer cannot
// send 2 × limit across the edge of a fixed minute. Keys without an event
// inside the window are dropped on every call, so the table holds no more
// than the keys of the last window. Thread-safe; the clock is the caller's.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>

namespace flitz::texts {

class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;

  RateWindow(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

  // Counts one event for `key` at `now` and says true, or says false
  // without counting when the key already had `limit` in the window.
  bool take(const boost::asio::ip::address& key, Clock::time_point now) {
    std::lock_guard lock(mu_);
    for (auto it = seen_.begin(); it != seen_.end();) {
      auto& times = it->second;
      while (!times.empty() && now - times.front() >= window_) times.pop_front();
      it = times.empty() ? seen_.erase(it) : std::next(it);
    }
    auto& times = seen_[key];
    if (times.size() >= limit_) return false;
    times.push_back(now);
    return true;
  }

 private:
  const std::size_t limit_;
  const Clock::duration window_;
  std::mutex mu_;
  std::map<boost::asio::ip::address, std::deque<Clock::time_point>> seen_;
};

}  // namespace flitz::texts
