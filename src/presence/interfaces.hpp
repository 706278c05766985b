// Which interfaces the responder speaks on and which addresses it
// announces. The choice is a pure function over a list of interface records
// so that tests can hand it any machine; systemInterfaces() reads the real
// list with getifaddrs.
#pragma once

#include <string>
#include <vector>

#include "presence/service_records.hpp"

namespace flitz::presence {

// An address of an interface with the length of its network prefix (from
// the netmask): the subnet the interface is on.
struct Ipv4Subnet {
  Ipv4 address{};
  unsigned prefixLength = 32;
};
struct Ipv6Subnet {
  Ipv6 address{};
  unsigned prefixLength = 128;
};

// One network interface with all its addresses.
struct InterfaceRecord {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool multicast = false;
  std::vector<Ipv4Subnet> ipv4;
  std::vector<Ipv6Subnet> ipv6;
};

// An interface the responder speaks on, with every subnet it has (announced
// or not): the link that queries must come from (sourceOnLink).
struct NetInterface {
  std::string name;
  unsigned index = 0;
  std::vector<Ipv4Subnet> ipv4;
  std::vector<Ipv6Subnet> ipv6;
};

// True when `address` lies inside `subnet` (the first prefixLength bits agree).
bool inSubnet(const Ipv4& address, const Ipv4Subnet& subnet);
bool inSubnet(const Ipv6& address, const Ipv6Subnet& subnet);
bool isLinkLocal(const Ipv6& address);  // fe80::/10

struct InterfaceSelection {
  std::vector<NetInterface> interfaces;  // up and multicast-capable, in input order
  std::vector<Ipv4> ipv4;                // announced in A records, on some interface
  std::vector<Ipv6> ipv6;                // announced in AAAA records, on some interface
};

// The addresses the A and AAAA records sent on one interface name: the
// interface's own IPv4 addresses outside 127.0.0.0/8 and its global-unicast
// IPv6 addresses or, when it has none, its link-local ones (fe80::/10);
// loopback, unspecified and multicast IPv6 addresses never count. Only its
// own (RFC 6762 section 6.2): a peer on this link cannot reach the machine
// at the address of a VPN, a container bridge or another LAN.
struct AnnouncedAddresses {
  std::vector<Ipv4> ipv4;
  std::vector<Ipv6> ipv6;
};
AnnouncedAddresses announcedAddresses(const NetInterface& iface);

// Takes every interface that is up and multicast-capable (restricted to the
// names in `only` unless it is empty). The address lists hold what
// announcedAddresses gives for each of them, all together: whether there is
// anything to announce at all.
InterfaceSelection selectInterfaces(const std::vector<InterfaceRecord>& all,
                                    const std::vector<std::string>& only = {});

// The machine's interfaces from getifaddrs, one record per interface name,
// prefix lengths taken from the netmasks. Empty when getifaddrs fails.
std::vector<InterfaceRecord> systemInterfaces();

}  // namespace flitz::presence
