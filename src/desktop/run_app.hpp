// The desktop side of the process: who owns the main thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/progress.hpp"

namespace flitz::desktop {

// What the desktop offers the service. In headless mode every member is
// empty: no notifications, no progress on an item.
struct DesktopSession {
  // One upload request stored `count` files in `folder`, `names` the first
  // of them: a notification, coalesced (desktop/notifier.hpp). Returns at
  // once; empty when no notification service is built in.
  std::function<void(std::string_view folder, std::span<const std::string> names, std::size_t count)>
      filesReceived;
  // The phone downloaded folder/name whole: "Vom Handy abgeholt: <name>".
  std::function<void(std::string_view folder, std::string_view name)> pickedUp;
  // Hands the item a snapshot of the uploads running now. From then on the
  // desktop loop polls it about once a second and shows the progress
  // (desktop/progress.hpp) beside the icon; call it once. The snapshot
  // runs on the main thread and must be quick.
  std::function<void(std::function<std::vector<IncomingUpload>()> snapshot)> followIncoming;
  // A phone sent `text`: "Text vom Handy" with its first line and the
  // actions "Kopieren" (and "Öffnen" for a link). Returns at once; empty
  // when no notification service is built in.
  std::function<void(std::string_view text)> textReceived;
};

struct AppCallbacks {
  // Runs the service (never returns); started on a background thread once
  // the tray menu is complete, or at once in headless mode.
  std::function<void(const DesktopSession&)> serve;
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
