// The service run: everything from finding the LAN address to listening,
// then running the event loop.
//
// The event loop: one boost::asio::io_context, created here and run by one
// thread per core, at least two and at most four (the serve thread and the
// rest). On it sit the HTTP listener and every connection (each on a strand
// of its own), the SIGINT/SIGTERM signal set, the address watcher's timer
// and the receipt sound's gap timer. One context shared by all threads
// rather than one per thread (as h2o runs it), because a handler may still
// block for a moment (opening or publishing an upload's file, a download's
// open): with a shared context a blocked thread holds up only its own step
// and every other ready connection is taken by the next free thread, while
// with one context per thread every connection pinned to the blocked
// thread's context waits with it. The price is one shared ready queue (a
// mutex per step), far below what a LAN service's request rates notice.
// One thread per core: file writes, listings and settings saves run on the
// disk pool, so loop threads wait only for sockets, and every further
// thread brings a malloc arena of its own: with eight threads on two cores
// an idle keep-alive connection cost 1.2-1.3 KiB, with two 0.93 KiB.
//
// Long-lived threads of the process, who starts and stops them:
//
// | thread                | started by                                  | ends                                  |
// |-----------------------|---------------------------------------------|---------------------------------------|
// | main (tray loop)      | the process; desktop::runApp keeps it       | with the process (tray quit -> exit)  |
// | loop: serve thread    | desktop::runApp (tray ready, or headless)   | never: serve() does not return        |
// | loop: 1 to 3 more     | serve(), once the listener is up            | with the process                      |
// | responder receiver    | presence::registerService, one pair per     | Responder::withdraw joins both        |
// | responder announcer   |   registration                              |   (rename, address change, shutdown)  |
// | disk pool (up to 4)   | a disk job that finds no idle pool thread   | after 10 s without a job              |
// | click loop (tray)     | desktop::runApp once the tray menu is ready | never; detached, blocks in ClickChannel |
// | notice worker (tray)  | desktop::runApp once the tray menu is ready | with the process (never destroyed)    |
//
// The headless program thus has the loop threads, main and the responder's
// two, and disk threads only while files are written, listed or settings
// saved (and 10 s after). A re-registration after an address change runs on the disk pool;
// desktop::launch waits
// for each child (the browser window, a sound player) on a thread that
// ends with the child. The tray's progress tick runs on main, 1 Hz; the
// loop threads are named "flitzbox-loop".
//
// Locks:
// - presence's registration lock (presence/announce.hpp) serialises
//   registerBonjour, the watcher's re-registration and shutdownBonjour,
//   each across a whole withdrawal and registration. Nothing else waits
//   for it.
// - core::app().config and core::phoneAddress() are Published values
//   (core/published.hpp): their mutex is held for one pointer copy or swap.
//   The configuration's writers are main (before any thread) and the
//   settings commit; the address's are serve() at start and the address
//   watcher's timer, whose checks never overlap.
// - InflightFiles has its own lock; upload handlers and shutdownAndExit
//   take it, never together with another of these.
// - The settings committer's lock (api) orders save, announce and log of one
//   accepted change before the next; inside it, the config save lock
//   (core/config.cpp) serialises writers of the temporary file, and
//   registerBonjour takes the registration lock. No path takes them the
//   other way round.
// - The sound worker's lock guards its timer and flags between request()
//   and the timer's handler; the notice worker's pairs its calls with its
//   thread. The notifications' list of clickable ids has a lock of its own
//   between that worker and the main thread.
// - The disk pool's lock guards its queue only, never held while a job
//   runs; a job takes whatever locks its work takes (the settings commit:
//   the committer's, the config save lock, the registration lock), as the
//   request did before the work moved there.
// - Responder::Impl::mu guards stopping between its two threads and
//   withdraw(); ClickChannel's lock pairs the tray thread with the click loop.
// - shutdownAndExit's exit lock is never released: a second caller waits
//   there until the first has ended the process.
#pragma once

#include "desktop/run_app.hpp"

namespace flitz::app {

// Runs on a background thread, becomes one of the loop threads and never
// returns: a failure to listen ends the process through the fatal log line
// (status 1). `desk` is what the desktop offers (empty members in headless
// mode).
[[noreturn]] void serve(const desktop::DesktopSession& desk);

}  // namespace flitz::app
