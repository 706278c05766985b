// The one process-wide state record and its accessors.
//
// No lock of its own: each member guards itself. The live configuration is
// a Published value (readers never wait), the in-flight files have their
// own lock, and the traffic counters are atomics. The LAN address lives in
// core::phoneAddress() (core/phone_address.hpp), the announcement and the
// lock that serialises registrations in presence (presence/announce.hpp).
#pragma once

#include <memory>

#include "core/config.hpp"
#include "core/inflight.hpp"
#include "core/peer_traffic.hpp"
#include "core/published.hpp"

namespace flitz::core {

struct App {
  // The live configuration. Written by main before any thread starts and
  // then only by the settings commit (setConfig); read by every request
  // that needs a setting, without waiting for a save or a registration.
  Published<Config> config{Config{}};

  // Files being written by uploads; has a lock of its own and is read by
  // the shutdown path so no truncated file survives under a final name.
  InflightFiles inflight;

  // What reached the program from the network since start; atomics, no lock.
  PeerTraffic traffic;
};

// The record; created empty at process start and never destroyed.
App& app();

// A copy of the live configuration as it is now. Never blocks beyond the
// pointer copy of Published::load.
Config currentConfig();

// Replaces the live configuration whole: every later currentConfig() sees
// it. Does not save. Writers that must not overtake each other (two
// settings requests) order themselves (api::SettingsCommitter).
void setConfig(Config cfg);

}  // namespace flitz::core
