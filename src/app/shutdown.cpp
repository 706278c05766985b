#include "app/shutdown.hpp"

#include <cstdlib>
#include <mutex>

#include "core/app_state.hpp"
#include "presence/announce.hpp"

namespace flitz::app {

void shutdownAndExit() {
  // Never unlocked: a second caller (a signal during a quit from the tray)
  // waits here until the first one has ended the process.
  static std::mutex* exitMu = new std::mutex();
  exitMu->lock();
  core::app().inflight.removeAllAndClose();
  presence::shutdownBonjour();
  std::_Exit(0);
}

}  // namespace flitz::app
