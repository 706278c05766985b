// Entry: answer the command line, load the configuration, then give the
// main thread to the desktop.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.hpp"
#include "app/serve.hpp"
#include "app/shutdown.hpp"
#include "app/test_hooks.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "desktop/run_app.hpp"
#include "reach/check_command.hpp"
#include "send/send_command.hpp"

namespace {

// Writes the answer to an option. A full disk behind --help must not look
// like success (GNU coding standards, "--help" and "--version").
int statusAfterWriting(const std::string& text, std::FILE* stream, int status) {
  if (std::fputs(text.c_str(), stream) == EOF || std::fflush(stream) != 0) return 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace flitz;
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto line = app::parseCommandLine(args);
  if (!line) return statusAfterWriting(app::usageErrorText(line.error()), stderr, app::kUsageExitStatus);
  // A client that hangs up mid-reply, or a server that does while `senden`
  // streams, must cost an error value, not the process (sendfile(2) has no
  // MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);
  switch (line->command) {
    case app::Command::help: return statusAfterWriting(app::helpText(), stdout, 0);
    case app::Command::version: return statusAfterWriting(app::versionText(), stdout, 0);
    case app::Command::send: {
      std::vector<std::string_view> files(line->files.begin(), line->files.end());
      return send::runSendCommand(files, app::sendDeadlines());
    }
    case app::Command::check:
      return reach::runCheckCommand({.ufwRoot = app::ufwRoot(), .quietGrace = app::quietGrace()});
    case app::Command::run: break;
  }

  core::LoadedConfig loaded = core::loadConfig();
  core::setConfig(loaded.cfg);
  if (loaded.firstRun) {
    if (auto ec = core::saveConfig(loaded.cfg)) {
      core::logLine("Konfiguration nicht speicherbar: " + ec.message());
    }
  }
  desktop::runApp({.serve = [](const desktop::DesktopSession& desk) { app::serve(desk); }, .exit = [] { app::shutdownAndExit(); }});
}
