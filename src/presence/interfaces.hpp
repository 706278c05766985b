// Which interfaces the responder speaks on and which addresses it
// announces. The choice is a pure function over a list of interface records
// so that tests can hand it any machine; systemInterfaces() reads the real
// list with getifaddrs.
#pragma once

#include <string>
#include <vector>

#include "presence/service_records.hpp"

namespace flitz::presence {

// One network interface with all its addresses.
struct InterfaceRecord {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool multicast = false;
  std::vector<Ipv4> ipv4;
  std::vector<Ipv6> ipv6;
};

struct NetInterface {
  std::string name;
  unsigned index = 0;
};

struct InterfaceSelection {
  std::vector<NetInterface> interfaces;  // up and multicast-capable, in input order
  std::vector<Ipv4> ipv4;                // announced in A records
  std::vector<Ipv6> ipv6;                // announced in AAAA records
};

// Takes every interface that is up and multicast-capable (restricted to the
// names in `only` unless it is empty). Of each it collects the IPv4
// addresses outside 127.0.0.0/8 and its global-unicast IPv6 addresses or,
// when it has none, its link-local ones (fe80::/10); loopback, unspecified
// and multicast IPv6 addresses never count. The address lists hold the
// addresses of all chosen interfaces together.
InterfaceSelection selectInterfaces(const std::vector<InterfaceRecord>& all,
                                    const std::vector<std::string>& only = {});

// The machine's interfaces from getifaddrs, one record per interface name.
// Empty when getifaddrs fails.
std::vector<InterfaceRecord> systemInterfaces();

}  // namespace flitz::presence
