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
  // Milliseconds after `started` when a QR code of the phone address was
  // first shown (the host page fetched it, or the terminal printed it);
  // -1 while none was. Before that no phone could have come.
  std::atomic<std::int64_t> qrShownAfterMs{-1};
};

// Notes that a QR code was shown now, unless one was before.
inline void noteQrShown(PeerTraffic& traffic) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                        traffic.started).count();
  std::int64_t none = -1;
  traffic.qrShownAfterMs.compare_exchange_strong(none, ms, std::memory_order_relaxed);
}

}  // namespace flitz::core
