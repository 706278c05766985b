// The machine's interfaces as lan_address.hpp describes them, read from the
// system: getifaddrs for flags and IPv4 addresses, /sys/class/net for the
// kind, carrier and bridge members, /proc/net/route for the default routes
// of the main table, and a connected UDP socket for the source address the
// kernel picks towards a public address (no datagram is sent).
//
// Every read that fails leaves its part at the default (no links, no
// default route, no source), so a machine without /sys or /proc still gets
// an answer; nothing here throws or logs. Thread-safe; blocking for well
// under a millisecond on an ordinary machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/lan_address.hpp"

namespace flitz::core {

NetworkView readNetworkView();

// The interface names that hold a default route (destination and mask 0)
// in the text of /proc/net/route. Pure; a malformed line is skipped.
std::vector<std::string> defaultRouteLinks(std::string_view procNetRoute);

// The kind from what /sys/class/net/<if> shows: its ARPHRD `type`, the
// DEVTYPE of its `uevent`, whether `tun_flags` exists (tun and tap) and
// whether a `bridge` folder exists. Pure.
LinkKind linkKindFrom(int arphrdType, std::string_view devtype, bool hasTunFlags, bool isBridge);

}  // namespace flitz::core
