// The one way the program ends cleanly.
#pragma once

namespace flitz::app {

// Removes files that uploads are still writing (a cut-off transfer must not
// leave a truncated file under a final name), withdraws the announcement
// and ends the process with status 0. Safe to call from several threads:
// the first caller does the work, later ones wait for the exit.
[[noreturn]] void shutdownAndExit();

// Installs the SIGINT/SIGTERM watcher: the first signal runs
// shutdownAndExit on a thread of its own; later signals have no effect.
void startSignalWatcher();

}  // namespace flitz::app
