// The one process-wide state record and its accessors.
//
// `mu` guards cfg, mdns and ip. It is not reentrant: code that already holds
// it (the announcement operations) reads the fields directly and never calls
// currentConfig or setConfig.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/config.hpp"
#include "core/inflight.hpp"
#include "core/peer_traffic.hpp"

namespace flitz::core {

// A live service announcement. Destroying it does not withdraw it; the
// owner calls withdraw() first, which sends the goodbye and waits for the
// responder's tasks to end.
class Announcement {
 public:
  virtual ~Announcement() = default;
  virtual void withdraw() = 0;
};

struct App {
  std::mutex mu;
  Config cfg;
  std::unique_ptr<Announcement> mdns;
  std::string ip;

  // Files being written by uploads; has a lock of its own and is read by
  // the shutdown path so no truncated file survives under a final name.
  InflightFiles inflight;

  // What reached the program from the network since start; atomics, no lock.
  PeerTraffic traffic;
};

// The record; created empty at process start and never destroyed.
App& app();

// A copy of the live configuration, taken under mu.
Config currentConfig();

// Replaces the live configuration under mu. Does not save.
void setConfig(Config cfg);

}  // namespace flitz::core
