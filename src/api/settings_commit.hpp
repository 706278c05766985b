// Making an accepted settings change live: the steps after every check has
// passed, serialised among concurrent settings requests.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "core/config.hpp"

namespace flitz::api {

// The outside world the commit touches. The program hands in its own
// (core::setConfig, core::saveConfig, the announcement, core::logLine);
// tests pass recorders.
struct CommitEffects {
  std::function<void(const core::Config&)> setLive;
  std::function<std::error_code(const core::Config&)> save;
  std::function<void(const std::string&)> announce;  // returns once registered
  std::function<void(std::string_view)> log;
};

// One per program (the POST handler owns it). commit() runs, under a lock of
// its own:
//   1. setLive(cfg): every snapshot from now on sees the change;
//   2. save(cfg); a failure is logged "Konfiguration nicht speicherbar: <err>"
//      and is no refusal;
//   3. announce(name) when cfg's device name differs, byte for byte, from
//      the name announced last, then records it as announced;
//   4. log "Einstellungen gespeichert: Ziel=… Ton=… Name=… Autostart=…".
// Holding the lock over all four keeps the stored file, the live settings and
// the announcement in the order of the commits: with two overlapping
// requests the later commit wins in all three places. Comparing with the
// name announced last (rather than with the request's first snapshot) means
// that renaming to X and straight back re-announces the old name instead of
// leaving X on the network.
//
// The lock is taken before presence's registration lock (announce), never
// while that is held, so the two cannot deadlock; setLive takes none.
// commit() blocks (an fsync, a whole re-registration); call it from code
// that may block: a job of the disk pool (core/blocking_pool.hpp), never a
// thread that serves sockets.
class SettingsCommitter {
 public:
  // `announcedAtStart` is the name the service run registered at start-up,
  // i.e. the live device name before any settings request.
  SettingsCommitter(std::string announcedAtStart, CommitEffects effects);

  void commit(const core::Config& cfg);

 private:
  std::mutex mu_;
  std::string announced_;
  CommitEffects effects_;
};

// "Einstellungen gespeichert: Ziel=%s Ton=%v Name=%s Autostart=%v".
std::string savedLogLine(const core::Config& cfg);

}  // namespace flitz::api
