// The machine's LAN address, learned from the route to a public address.
#pragma once

#include <string>

namespace flitz::core {

inline constexpr const char* kFallbackIp = "127.0.0.1";

// Connects a UDP socket to a public IPv4 address (nothing is sent) and
// reads the local address the kernel picked. "127.0.0.1" on any failure.
std::string lanIP();

}  // namespace flitz::core
