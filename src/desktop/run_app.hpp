// The desktop side of the process: who owns the main thread.
#pragma once

#include <functional>

namespace flitz::desktop {

struct AppCallbacks {
  // Runs the service (never returns); started on a background thread once
  // the tray menu is complete.
  std::function<void()> serve;
  // Withdraws the announcement and ends the process with status 0; called
  // on the main thread when the user quits from the tray.
  std::function<void()> exit;
};

// Takes over the main thread and never returns. With a desktop session
// (display and session bus) it shows the tray item; without one it logs once
// that it runs without a tray, starts serve and blocks.
[[noreturn]] void runApp(AppCallbacks callbacks);

}  // namespace flitz::desktop
