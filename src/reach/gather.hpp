// Collects the facts findings.hpp judges, from the system: the interfaces
// (core::readNetworkView), firewalld over D-Bus for the interface the phone
// URL uses, ufw's files under `ufwRoot`. Port holder and traffic are the
// caller's part: the running program knows them itself, `flitzbox prüfen`
// asks /proc and the running program. Thread-safe; blocking (D-Bus calls
// time out after a second each).
#pragma once

#include <filesystem>

#include "core/peer_traffic.hpp"
#include "reach/findings.hpp"

namespace flitz::reach {

CheckInputs gatherSystem(const std::filesystem::path& ufwRoot);

// The counters as facts, with the time since the program started.
TrafficFacts trafficFacts(const core::PeerTraffic& traffic);

}  // namespace flitz::reach
