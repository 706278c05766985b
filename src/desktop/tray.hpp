// The status item and the desktop event loop, one backend per platform:
//   tray_gtk.cpp       Linux, libayatana-appindicator3 over GTK 3 (exported
//                      as StatusNotifierItem + dbusmenu, with an XEmbed
//                      fallback for old tray hosts)
//   tray_macos.mm      macOS, an AppKit NSStatusItem
//   tray_headless.cpp  everywhere else: never a status item
// Exactly one of them is built (src/desktop/CMakeLists.txt).
//
// Threads: runLoop() is called on the process's main thread and keeps it.
// Every other operation is called from some other thread; it is carried out
// on the main thread and the caller waits until it is done there. Calling
// them before `ready` runs is not allowed; from the main thread only
// showProgress may be called (inside an `every` tick), and it runs at once.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

namespace flitz::desktop::tray {

// Names a menu entry in click notifications. Ids are unique per process.
using ItemId = int;

struct Hooks {
  // Runs once, on a new background thread, when the application has finished
  // launching and the status item exists with an empty menu.
  std::function<void()> ready;
  // Runs on the main thread for every click on an entry. Must not block.
  std::function<void(ItemId)> clicked;
  // Runs on the main thread when the application is about to terminate, for
  // whatever reason (quit(), the desktop session ending). Expected to end the
  // process; if it returns, the process ends with status 0.
  std::function<void()> terminating;
};

// Takes the calling (main) thread for the desktop event loop. Returns false
// at once when the platform has no desktop to show an item in: the display
// cannot be opened or the session bus cannot be reached. Such a failure
// prints nothing and leaves no toolkit state behind that would print later.
// Otherwise it never returns.
bool runLoop(Hooks hooks);

// The item's picture: PNG bytes of a template image (black, shape in alpha),
// drawn at 16 x 16 points on macOS. `png` must stay valid for the process.
void setTemplateIcon(std::span<const unsigned char> png);

// The item's tooltip (macOS) or title (Linux; dbusmenu/SNI hosts show the
// title where macOS shows a tooltip).
void setTooltip(std::string_view text);

// Incoming transfers at a glance: `label` beside the icon where the host
// draws one (the SNI label on Linux, the button title on macOS), `title` as
// the item's title (Linux) or tooltip (macOS). An empty label and the plain
// title show the idle item again.
void showProgress(std::string_view label, std::string_view title);

// Runs `tick` on the main thread every `period` from now on, for the life of
// the process. Ticks never overlap; one that is late is not made up.
void every(std::chrono::milliseconds period, std::function<void()> tick);

// Puts `text` (valid UTF-8) on the desktop's clipboard, owned by this
// process: GTK's CLIPBOARD selection on Linux, the general pasteboard on
// macOS. Also allowed on the main thread (a notification's click arrives
// there), where it runs at once. Nothing happens without a status item.
void copyToClipboard(std::string_view text);

// Appends an enabled entry without check mark or key equivalent.
ItemId addItem(std::string_view title, std::string_view tooltip);

// Appends a separator line.
void addSeparator();

// Asks the application to terminate. The request is carried out on the main
// thread and leads to Hooks::terminating, which ends the process; the caller
// waits and so never returns. The caller guards against a second call.
[[noreturn]] void quit();

}  // namespace flitz::desktop::tray
