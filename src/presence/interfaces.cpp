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
bool isLinkLocal(const Ipv6& a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }
bool isGlobalUnicast(const Ipv6& a) {
  return !isUnspecified(a) && !isLoopback(a) && !isMulticast(a) && !isLinkLocal(a);
}

}  // namespace

InterfaceSelection selectInterfaces(const std::vector<InterfaceRecord>& all,
                                    const std::vector<std::string>& only) {
  InterfaceSelection out;
  for (const auto& iface : all) {
    if (!iface.up || !iface.multicast) continue;
    if (!only.empty() && std::find(only.begin(), only.end(), iface.name) == only.end()) continue;
    out.interfaces.push_back({iface.name, iface.index});
    for (const auto& a : iface.ipv4) {
      if (!isLoopback(a)) out.ipv4.push_back(a);
    }
    bool hasGlobal = std::any_of(iface.ipv6.begin(), iface.ipv6.end(), isGlobalUnicast);
    for (const auto& a : iface.ipv6) {
      if (hasGlobal ? isGlobalUnicast(a) : isLinkLocal(a)) out.ipv6.push_back(a);
    }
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
    if (found == out.end()) {
      InterfaceRecord r;
      r.name = it->ifa_name;
      r.index = if_nametoindex(it->ifa_name);
      r.up = (it->ifa_flags & IFF_UP) != 0;
      r.multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
      out.push_back(std::move(r));
      found = out.end() - 1;
    }
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      Ipv4 a;
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
      found->ipv4.push_back(a);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      Ipv6 a;
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
      found->ipv6.push_back(a);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace flitz::presence
