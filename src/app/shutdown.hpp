// The one way the program ends cleanly.
#pragma once

namespace flitz::app {

// Removes files that uploads are still writing (a cut-off transfer must not
// leave a truncated file under a final name), withdraws the announcement
// and ends the process with status 0. Safe to call from several threads:
// the first caller does the work, later ones wait for the exit. Never call
// it from a signal handler (it takes locks and sends packets): SIGINT and
// SIGTERM reach it through the signal set on the event loop (serve.cpp).
[[noreturn]] void shutdownAndExit();

}  // namespace flitz::app
