// No notification service on this build.
#include "desktop/notifier.hpp"

namespace flitz::desktop {

std::function<void(const Notice&)> desktopNotifications() { return nullptr; }

}  // namespace flitz::desktop
