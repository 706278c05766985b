// Placeholder until the window opener lands.
#include "desktop/window.hpp"

namespace flitz::desktop {
void openAppWindow(const std::string&) {}
void openBrowser(const std::string&) {}
}  // namespace flitz::desktop
