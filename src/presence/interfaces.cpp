/*
 * Reads the machine's interfaces into records, narrows them to the usable ones and picks the
 * addresses to announce. Records from systemInterfaces go to selectInterfaces, which runs each one
 * it keeps through announcedAddresses and pools the results. Addresses and netmasks stay in
 * network byte order throughout, so prefixes can be counted and compared from the first byte on.
 * No state is kept between calls: a changed address shows only in a fresh systemInterfaces call.
 */
#include "presence/interfaces.hpp"

#include <algorithm>
#include <cstring>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace flitz::presence {
namespace {

bool isLoopback(const Ipv4& a) { return a[0] == 127; }

bool isUnspecified(const Ipv6& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}
bool isLoopback(const Ipv6& a) {
  return std::all_of(a.begin(), a.end() - 1, [](std::uint8_t b) { return b == 0; }) && a[15] == 1;
}
bool isMulticast(const Ipv6& a) { return a[0] == 0xFF; }
// Defined by exclusion, so a unique local address such as fd00::1 counts as global here too.
bool isGlobalUnicast(const Ipv6& a) {
  return !isUnspecified(a) && !isLoopback(a) && !isMulticast(a) && !isLinkLocal(a);
}

template <std::size_t N>
bool samePrefix(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b,
                unsigned bits) {
  // An overlong prefix is cut to the full address width, which keeps the byte comparison inside
  // the arrays.
  bits = std::min<unsigned>(bits, N * 8);
  std::size_t whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  unsigned rest = bits % 8;
  // Also covers the full-length prefix: for an IPv4 /32, whole is 4 and a[whole] would lie past
  // the end.
  if (rest == 0) return true;
  // For a /20, whole is 2 and rest is 4, so the mask is 0xF0: third bytes 16 and 31 agree, 32 does
  // not.
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Counts the leading one bits of a netmask; a mask with holes counts up to
// its first zero.
unsigned prefixLength(const std::uint8_t* mask, std::size_t bytes) {
  unsigned n = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if (!(mask[i] & (1u << bit))) return n;
      ++n;
    }
  }
  return n;
}

}  // namespace

// The mask keeps the top two bits of the second byte, so fe80 through febf match.
bool isLinkLocal(const Ipv6& a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }

bool inSubnet(const Ipv4& address, const Ipv4Subnet& subnet) {
  return samePrefix(address, subnet.address, subnet.prefixLength);
}

bool inSubnet(const Ipv6& address, const Ipv6Subnet& subnet) {
  return samePrefix(address, subnet.address, subnet.prefixLength);
}

AnnouncedAddresses announcedAddresses(const NetInterface& iface) {
  AnnouncedAddresses out;
  for (const auto& net : iface.ipv4) {
    if (!isLoopback(net.address)) out.ipv4.push_back(net.address);
  }
  // Settled before the loop because a single global address, wherever it stands in the list, rules
  // out every link-local one.
  bool hasGlobal = std::any_of(iface.ipv6.begin(), iface.ipv6.end(),
                               [](const Ipv6Subnet& net) { return isGlobalUnicast(net.address); });
  for (const auto& net : iface.ipv6) {
    if (hasGlobal ? isGlobalUnicast(net.address) : isLinkLocal(net.address)) {
      out.ipv6.push_back(net.address);
    }
  }
  return out;
}

InterfaceSelection selectInterfaces(const std::vector<InterfaceRecord>& all,
                                    const std::vector<std::string>& only) {
  InterfaceSelection out;
  for (const auto& iface : all) {
    if (!iface.up || !iface.multicast) continue;
    if (!only.empty() && std::find(only.begin(), only.end(), iface.name) == only.end()) continue;
    out.interfaces.push_back({iface.name, iface.index, iface.ipv4, iface.ipv6});
    AnnouncedAddresses own = announcedAddresses(out.interfaces.back());
    out.ipv4.insert(out.ipv4.end(), own.ipv4.begin(), own.ipv4.end());
    out.ipv6.insert(out.ipv6.end(), own.ipv6.begin(), own.ipv6.end());
  }
  return out;
}

std::vector<InterfaceRecord> systemInterfaces() {
  std::vector<InterfaceRecord> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const InterfaceRecord& r) { return r.name == it->ifa_name; });
    // getifaddrs lists an interface once per address, so the first entry for a name sets index and
    // flags and later ones only add addresses.
    if (found == out.end()) {
      InterfaceRecord r;
      r.name = it->ifa_name;
      r.index = if_nametoindex(it->ifa_name);
      r.up = (it->ifa_flags & IFF_UP) != 0;
      r.multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
      out.push_back(std::move(r));
      // push_back may have moved the records, so the iterator is taken afresh.
      found = out.end() - 1;
    }
    // Checked only after the record exists, so an interface without addresses is still listed.
    if (!it->ifa_addr) continue;
    // Without a netmask the address alone is its subnet.
    if (it->ifa_addr->sa_family == AF_INET) {
      Ipv4Subnet net;
      std::memcpy(net.address.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
      if (it->ifa_netmask) {
        net.prefixLength = prefixLength(reinterpret_cast<const std::uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr), 4);
      }
      found->ipv4.push_back(net);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      Ipv6Subnet net;
      std::memcpy(net.address.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
      if (it->ifa_netmask) {
        net.prefixLength = prefixLength(reinterpret_cast<const std::uint8_t*>(
            &reinterpret_cast<const sockaddr_in6*>(it->ifa_netmask)->sin6_addr), 16);
      }
      found->ipv6.push_back(net);
    }
  }
  // Names and addresses were copied into the records, so nothing in out points into the list.
  freeifaddrs(list);
  return out;
}

}  // namespace flitz::presence
