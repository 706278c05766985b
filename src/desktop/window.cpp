/*
 * Tries this host's commands in order and stops at the first that starts; if none does, it returns
 * silently.
 */
#include "desktop/window.hpp"

#include "desktop/launch.hpp"
#include "desktop/platform.hpp"

namespace flitz::desktop {

void openAppWindow(const std::string& url) {
  for (const Command& command : windowCommands(HostFacts::current(), url)) {
    if (startDetached(command)) return;
  }
}

}  // namespace flitz::desktop
