// Opening the host page as an application window.
//
// The commands per system are chosen by windowCommands (desktop/platform.hpp)
// and started detached (desktop/launch.hpp). May be called from any thread
// and reports nothing: a browser that starts and then fails goes unnoticed.
#pragma once

#include <string>

namespace flitz::desktop {

// Opens url as an application window if a suitable browser exists, else in
// the default browser. Returns once a child process started or failed to
// start; never waits for it. Every call starts a new window.
void openAppWindow(const std::string& url);

}  // namespace flitz::desktop
