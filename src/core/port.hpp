// The one TCP port the service listens on and announces. A fixed port lets
// a phone keep a bookmark or a scanned address across restarts.
#pragma once

#include <string>
#include <string_view>

namespace flitz::core {

inline constexpr int kPort = 5757;

// "<host>:5757", the form of a Host header and of the authority in a URL.
inline std::string withPort(std::string_view host) {
  return std::string(host) + ":" + std::to_string(kPort);
}

}  // namespace flitz::core
