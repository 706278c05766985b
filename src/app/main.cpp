// Entry: load the configuration, then give the main thread to the desktop.
#include <signal.h>

#include <string_view>
#include <vector>

#include "app/serve.hpp"
#include "app/shutdown.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "desktop/run_app.hpp"
#include "send/send_command.hpp"

int main(int argc, char** argv) {
  using namespace flitz;
  // A client that hangs up mid-reply must cost an error value, not the
  // process (sendfile(2) has no MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);

  if (argc >= 2 && std::string_view(argv[1]) == send::kCommandName) {
    std::vector<std::string_view> files(argv + 2, argv + argc);
    return send::runSendCommand(files);
  }

  core::LoadedConfig loaded = core::loadConfig();
  core::app().cfg = loaded.cfg;  // no other thread exists yet
  if (loaded.firstRun) {
    if (auto ec = core::saveConfig(loaded.cfg)) {
      core::logLine("Konfiguration nicht speicherbar: " + ec.message());
    }
  }
  desktop::runApp({.serve = [] { app::serve(); }, .exit = [] { app::shutdownAndExit(); }});
}
