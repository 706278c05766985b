/*
 * Fills the system part of CheckInputs and turns the live counters into plain facts.
 */
#include "reach/gather.hpp"

#include "core/network_view.hpp"
#include "reach/firewalld.hpp"
#include "reach/ufw.hpp"

namespace flitz::reach {

CheckInputs gatherSystem(const std::filesystem::path& ufwRoot) {
  CheckInputs in;
  in.network = core::readNetworkView();
  // Needs the network view read just before, as the chosen address names the link whose zone is
  // asked for.
  in.firewalld = readFirewalld(core::chooseLanAddress(in.network).link);
  in.ufw = readUfw(ufwRoot);
  return in;
}

TrafficFacts trafficFacts(const core::PeerTraffic& traffic) {
  TrafficFacts t;
  t.known = true;
  t.lanRequests = traffic.lanRequests.load(std::memory_order_relaxed);
  t.mdnsQueriesFromPeers = traffic.mdnsQueriesFromPeers.load(std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  t.running = std::chrono::duration_cast<std::chrono::seconds>(now - traffic.started);
  const std::int64_t shown = traffic.qrShownAfterMs.load(std::memory_order_relaxed);
  // Negative leaves sinceQrShown empty. Otherwise it is an offset from the start: 240000 in a
  // program started 300 s ago gives 60 s.
  if (shown >= 0) {
    t.sinceQrShown = std::chrono::duration_cast<std::chrono::seconds>(
        now - (traffic.started + std::chrono::milliseconds(shown)));
  }
  return t;
}

}  // namespace flitz::reach
