// Placeholder desktop: headless run until the tray lands.
#include <chrono>
#include <thread>

#include "desktop/run_app.hpp"

namespace flitz::desktop {
void runApp(AppCallbacks callbacks) {
  std::thread(callbacks.serve).detach();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
}  // namespace flitz::desktop
