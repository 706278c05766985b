// The service run: everything from finding the LAN address to listening.
//
// Threads of the process, who starts and stops them, and what guards what:
//
// | thread                | started by                                  | ends                                  |
// |-----------------------|---------------------------------------------|---------------------------------------|
// | main (tray loop)      | the process; desktop::runApp keeps it       | with the process (tray quit -> exit)  |
// | click loop            | desktop::runApp once the tray menu is ready | never; detached, blocks in ClickChannel |
// | serve (this module)   | desktop::runApp (tray ready, or headless)   | never: listenAndServe does not return |
// | HTTP pool (7 + serve) | http::listenAndServe on the serve thread    | with the process; joins only on error |
// | address watcher       | serve() via presence::startAddressWatcher   | after shutdownBonjour, on its next tick |
// | signal watcher        | serve() via startSignalWatcher              | calls shutdownAndExit, which ends all |
// | responder receiver    | presence::registerService, one pair per     | Responder::withdraw joins both        |
// | responder announcer   |   registration                              |   (rename, address change, shutdown)  |
// | disk pool (4)         | serve() before it wires the routes          | with the process (never destroyed)    |
// | sound worker          | serve() when it wires the transfer routes   | with the process (never destroyed)    |
// | notice worker         | desktop::runApp once the tray menu is ready | with the process (never destroyed)    |
// |   (no thread)         | the tray's progress tick runs on main, 1 Hz | with the process                      |
// | reaper per child      | desktop::launch, one per started program    | when the child has been waited for    |
//
// Locks:
// - core::app().mu guards cfg, ip and mdns. registerBonjour, the address
//   watcher and shutdownBonjour hold it across a whole (re)registration,
//   log lines included, so registrations never overlap.
// - InflightFiles has its own lock; upload handlers and shutdownAndExit
//   take it, never together with app().mu.
// - The settings committer's lock (api) orders save, announce and log of one
//   accepted change before the next; inside it, the config save lock
//   (core/config.cpp) serialises writers of the temporary file, and
//   registerBonjour takes app().mu. No path takes them the other way round.
// - core::phoneAddress() swaps one immutable value (address, phone URL,
//   allowed hosts) under a lock of its own, held only for the pointer copy;
//   the address watcher stores while holding app().mu, readers take no
//   other lock.
// - The disk pool's lock guards its queue only, never held while a job
//   runs; a job takes whatever locks its work takes (the settings commit:
//   the committer's, the config save lock, app().mu), as the request did
//   before the work moved there.
// - The sound worker's lock pairs request() with its thread only; so does
//   the notice worker's. The notifications' list of clickable ids has a
//   lock of its own between that worker and the main thread.
// - Responder::Impl::mu guards stopping between its two threads and
//   withdraw(); ClickChannel's lock pairs the tray thread with the click loop.
// - shutdownAndExit's exit lock is never released: a second caller waits
//   there until the first has ended the process.
#pragma once

#include "desktop/run_app.hpp"

namespace flitz::app {

// Runs on a background thread and never returns: a failure to listen ends
// the process through the fatal log line (status 1). `desk` is what the
// desktop offers (empty members in headless mode).
[[noreturn]] void serve(const desktop::DesktopSession& desk);

}  // namespace flitz::app
