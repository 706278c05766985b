// What the status item shows and what its clicks do, apart from any toolkit.
//
// runApp wires these to the platform backend (desktop/tray.hpp); tests wire
// them to fakes and check the order of events.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "desktop/click_channel.hpp"
#include "desktop/tray.hpp"

namespace flitz::desktop {

// The menu operations, each of which returns only once it is done (on the
// main thread, for the real backend).
struct TrayOps {
  std::function<void(std::span<const unsigned char> png)> setTemplateIcon;
  std::function<void(std::string_view text)> setTooltip;
  std::function<tray::ItemId(std::string_view title, std::string_view tooltip)> addItem;
  std::function<void()> addSeparator;

  // The backend of this build.
  static TrayOps platform();
};

struct MenuItems {
  tray::ItemId open = 0;  // "Flitzbox öffnen"
  tray::ItemId quit = 0;  // "Beenden"
};

// The ready callback: icon, tooltip "Flitzbox", "Flitzbox öffnen"
// ("Transferfenster öffnen"), separator, "Beenden" ("Flitzbox beenden"), one
// after another; then startClickLoop with both entries, then startServe.
// Both start functions are expected to start a task and return; the service
// therefore starts only after the menu is complete.
void onReady(const TrayOps& tray, const std::function<void(MenuItems)>& startClickLoop,
             const std::function<void()>& startServe);

// The click loop: waits for clicks on `items`; "open" calls openWindow and
// waits again (a new window per click), "quit" calls quit and returns.
// Clicks on other ids are ignored.
void runClickLoop(ClickChannel& clicks, MenuItems items, const std::function<void()>& openWindow,
                  const std::function<void()>& quit);

}  // namespace flitz::desktop
