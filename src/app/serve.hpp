// The service run: everything from finding the LAN address to listening.
#pragma once

namespace flitz::app {

// Runs on a background thread and never returns: a failure to listen ends
// the process through the fatal log line (status 1).
[[noreturn]] void serve();

}  // namespace flitz::app
