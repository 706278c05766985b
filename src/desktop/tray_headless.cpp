// No status item on this build: runApp runs the service without one.
#include <cstdlib>

#include "desktop/tray.hpp"

namespace flitz::desktop::tray {

bool runLoop(Hooks) { return false; }

// Unreachable: runLoop never reports a running loop, so ready never runs.
void setTemplateIcon(std::span<const unsigned char>) {}
void setTooltip(std::string_view) {}
ItemId addItem(std::string_view, std::string_view) { return 0; }
void addSeparator() {}
void showProgress(std::string_view, std::string_view) {}
void copyToClipboard(std::string_view) {}
void every(std::chrono::milliseconds, std::function<void()>) {}
void quit() { std::exit(0); }

}  // namespace flitz::desktop::tray
