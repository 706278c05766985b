// The findings for the desktop page, and the count of requests from the
// LAN that the quiet-network finding weighs.
//
// GET /api/pruefung answers, with status 200 and application/json:
//   {"befunde":[{"art":"vpn","text":"…","rat":"…"}, …],
//    "verkehr":{"anfragenAusDemNetz":0,"mdnsAnfragenAndererGeraete":3,"sekundenSeitStart":75,
//               "sekundenSeitQrCode":40}}
// ("sekundenSeitQrCode" is null while no QR code was shown)
// "befunde" is [] when nothing is found; "art" is findingId. The program
// serves it to the desktop user only (like the settings routes); the host
// page shows a hint line from it and `flitzbox prüfen` reads "verkehr".
// The program's reply also carries "handyUrl", the phone URL as it is now:
// the host page, loaded before the address moved, follows it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/blocking_pool.hpp"
#include "http/message.hpp"
#include "reach/findings.hpp"

namespace flitz::reach {

// Without "handyUrl" when phoneUrl is empty.
std::string findingsJson(const std::vector<Finding>& findings, const TrafficFacts& traffic,
                         std::string_view phoneUrl = {});

// "verkehr" of such a reply, marked known; nullopt when the body is not
// one. Pure.
std::optional<TrafficFacts> trafficFromJson(std::string_view body);

// Where a findings answer comes from. `system` is the slow part (a few
// D-Bus calls of at most a second each, files, the routing table): it runs
// on the disk pool, never on a loop thread, one gathering at a time however
// many ask, and its result serves every request for kSystemFactsFresh.
// `now` adds what changes by the second (the traffic counters, the grace)
// on the request's thread.
// `phoneUrl` is the address the phone is given now ("handyUrl"); facts
// gathered for another address are gathered again.
struct FindingSources {
  std::function<CheckInputs()> system;
  std::function<void(CheckInputs&)> now;
  std::function<std::string()> phoneUrl;
};
inline constexpr std::chrono::seconds kSystemFactsFresh{10};

// Answers as above; pool may be null (tests): then it gathers right there.
http::Handler findingsHandler(FindingSources sources, core::BlockingPool* pool);

// Counts, in `lanRequests`, every request whose peer is neither loopback
// nor this machine's own address on the connection, then passes it on.
http::Handler countLanRequests(http::Handler next, std::atomic<std::uint64_t>& lanRequests);

}  // namespace flitz::reach
