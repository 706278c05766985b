// The one TCP port the service listens on and announces. A fixed port lets
// a phone keep a bookmark or a scanned address across restarts.
#pragma once

namespace flitz::core {

inline constexpr int kPort = 5757;

}  // namespace flitz::core
