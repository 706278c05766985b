// The desktop side of the process: who owns the main thread.
#pragma once

#include <functional>

namespace flitz::desktop {

struct AppCallbacks {
  // Runs the service (never returns); started on a background thread once
  // the tray menu is complete.
  std::function<void()> serve;
  // Withdraws the announcement and ends the process with status 0; called
  // on the main thread when the user quits from the tray (or the desktop
  // application terminates otherwise). Must not return.
  std::function<void()> exit;
};

// Takes over the main thread and never returns. Call it from main, once.
//
// With a desktop session (display and session bus; always on macOS) it runs
// the desktop event loop and shows the status item: icon, tooltip
// "Flitzbox", the entries "Flitzbox öffnen" and "Beenden" with a separator
// between them. Only then does it start, each on a thread of its own, the
// click loop ("Flitzbox öffnen" opens a new host-page window per click,
// "Beenden" quits once through `exit`) and `serve`.
//
// Without one (no DISPLAY/WAYLAND_DISPLAY, no session bus, or the toolkit
// refuses) it logs "Kein Infobereich gefunden – Flitzbox läuft ohne Symbol"
// once, starts `serve` on a background thread and blocks; signals end the
// process through the service's own watcher.
[[noreturn]] void runApp(AppCallbacks callbacks);

}  // namespace flitz::desktop
