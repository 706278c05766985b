// Placeholder desktop: headless run, no window, no sound.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "desktop/run_app.hpp"
#include "desktop/sound.hpp"
#include "desktop/window.hpp"

namespace flitz::desktop {
void runApp(AppCallbacks callbacks) {
  std::thread(callbacks.serve).detach();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
void openAppWindow(const std::string&) {}
void openBrowser(const std::string&) {}
void playSound() {}
}  // namespace flitz::desktop
