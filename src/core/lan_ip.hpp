// The machine's LAN address: the one the phone is given.
#pragma once

#include <string>

namespace flitz::core {

// chooseLanAddress (lan_address.hpp) over readNetworkView()
// (network_view.hpp): the default route's source address when that route
// leaves through a LAN interface, otherwise the best LAN interface's
// address; kFallbackIp ("127.0.0.1", lan_address.hpp) when there is none.
// Never "0.0.0.0".
std::string lanIP();

}  // namespace flitz::core
