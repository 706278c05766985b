// Entry: load the configuration, then give the main thread to the desktop.
#include <signal.h>

#include "app/serve.hpp"
#include "app/shutdown.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "desktop/run_app.hpp"

int main() {
  using namespace flitz;
  // A client that hangs up mid-reply must cost an error value, not the
  // process (sendfile(2) has no MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);

  core::LoadedConfig loaded = core::loadConfig();
  core::app().cfg = loaded.cfg;  // no other thread exists yet
  if (loaded.firstRun) {
    if (auto ec = core::saveConfig(loaded.cfg)) {
      core::logLine("Konfiguration nicht speicherbar: " + ec.message());
    }
  }
  desktop::runApp({.serve = [] { app::serve(); }, .exit = [] { app::shutdownAndExit(); }});
}
