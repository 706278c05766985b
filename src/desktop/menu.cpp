/*
 * Builds the status item's menu and turns its clicks into callbacks: onReady hands the ids it got
 * from addItem to startClickLoop, and runClickLoop compares each click with such ids.
 */
#include "desktop/menu.hpp"

#include "assets/assets.hpp"

namespace flitz::desktop {

TrayOps TrayOps::platform() {
  return {tray::setTemplateIcon, tray::setTooltip, tray::addItem, tray::addSeparator};
}

void onReady(const TrayOps& tray, const std::function<void(MenuItems)>& startClickLoop,
             const std::function<void()>& startServe) {
  tray.setTemplateIcon(assets::trayPNG);
  tray.setTooltip("Flitzbox");
  MenuItems items;
  items.open = tray.addItem("Flitzbox öffnen", "Transferfenster öffnen");
  tray.addSeparator();
  items.quit = tray.addItem("Beenden", "Flitzbox beenden");
  startClickLoop(items);
  startServe();
}

void runClickLoop(ClickChannel& clicks, MenuItems items, const std::function<void()>& openWindow,
                  const std::function<void()>& quit) {
  for (;;) {
    // Callbacks run on this same thread, so a slow openWindow delays the next click, "quit"
    // included.
    tray::ItemId clicked = clicks.wait();
    if (clicked == items.open) {
      openWindow();
    } else if (clicked == items.quit) {
      quit();
      return;
    }
  }
}

}  // namespace flitz::desktop
