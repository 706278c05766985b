/*
 * Each call reads the interfaces afresh and keeps no result, so callers see address changes.
 */
#include "core/lan_ip.hpp"

#include "core/lan_address.hpp"
#include "core/network_view.hpp"

namespace flitz::core {

std::string lanIP() { return chooseLanAddress(readNetworkView()).address; }

}  // namespace flitz::core
