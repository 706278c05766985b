// Opening the host page as an application window.
#pragma once

#include <string>
#include <vector>

#include "core/paths.hpp"

namespace flitz::desktop {

// Opens url as an application window if a suitable browser exists, else in
// the default browser. Returns once a child process started or failed to
// start; never waits for it.
void openAppWindow(const std::string& url);

// Opens url with the system's default handler.
void openBrowser(const std::string& url);

}  // namespace flitz::desktop
