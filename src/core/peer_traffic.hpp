// What has reached the program from other devices since it started: the
// evidence the reachability check (reach/findings.hpp) weighs when no phone
// gets through although the network carries multicast.
//
// Counters only, written from the request threads and the mDNS receive
// thread and read by the check; relaxed atomics, since no reader orders
// anything else by them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace flitz::core {

struct PeerTraffic {
  // HTTP requests whose peer is neither loopback nor this machine's own
  // address (counted before the request guard: a refused request still
  // shows the way is open).
  std::atomic<std::uint64_t> lanRequests{0};
  // mDNS queries from other hosts on the link.
  std::atomic<std::uint64_t> mdnsQueriesFromPeers{0};
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

}  // namespace flitz::core
