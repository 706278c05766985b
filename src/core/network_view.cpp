#include "core/network_view.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/fs.hpp"
#include "core/unique_fd.hpp"

namespace flitz::core {
namespace {

namespace fs = std::filesystem;

// /proc/net/route grows by a line per route; this holds a few hundred
// thousand of them.
constexpr std::size_t kMaxSystemText = std::size_t{64} << 20;

// A file that cannot be read (a link's carrier while it is down answers
// EINVAL) says nothing: empty.
std::string readText(const fs::path& path) {
  auto text = readWholeFile(path.string(), kMaxSystemText);
  return text ? std::move(*text) : std::string();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

unsigned prefixLength(const sockaddr* mask) {
  if (mask == nullptr || mask->sa_family != AF_INET) return 32;
  std::uint32_t bits = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  unsigned n = 0;
  while (n < 32 && (bits & (0x80000000u >> n))) ++n;
  return n;
}

// A veth (no device behind it, no DEVTYPE, its peer as iflink) or a tap
// (tun_flags): the end of a container or a virtual machine.
bool isVirtualPort(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir / "tun_flags", ec)) return true;
  if (fs::exists(dir / "device", ec)) return false;
  if (readText(dir / "uevent").find("DEVTYPE=") != std::string::npos) return false;
  const std::string iflink = trimmed(readText(dir / "iflink"));
  return !iflink.empty() && iflink != trimmed(readText(dir / "ifindex"));
}

void readSysfs(NetLink& link) {
  const fs::path dir = fs::path("/sys/class/net") / link.name;
  std::error_code ec;
  int type = 1;
  try {
    type = std::stoi(readText(dir / "type"));
  } catch (...) {
  }
  std::string devtype;
  std::istringstream uevent(readText(dir / "uevent"));
  for (std::string line; std::getline(uevent, line);) {
    if (line.rfind("DEVTYPE=", 0) == 0) devtype = line.substr(8);
  }
  const bool isBridge = fs::is_directory(dir / "bridge", ec);
  link.kind = linkKindFrom(type, devtype, fs::exists(dir / "tun_flags", ec), isBridge);
  // Reading carrier of a link that is down fails (EINVAL); it has none.
  link.carrier = trimmed(readText(dir / "carrier")) == "1";
  if (isBridge) {
    link.bridgePortsUp = 0;
    int ports = 0;
    int virtualPorts = 0;
    for (const auto& port : fs::directory_iterator(dir / "brif", ec)) {
      const fs::path portDir = fs::path("/sys/class/net") / port.path().filename();
      const std::string state = trimmed(readText(portDir / "operstate"));
      if (state == "up") ++link.bridgePortsUp;
      ++ports;
      if (isVirtualPort(portDir)) ++virtualPorts;
    }
    link.virtualPortsOnly = ports > 0 && virtualPorts == ports;
  }
}

// Connecting a UDP socket only picks the route and the source address.
std::string defaultRouteSource() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return "";
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  // Any publicly routed address will do; nothing is sent to it.
  ::inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return "";
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
  // A device route on a link without an IPv4 address gives 0.0.0.0: no
  // source at all, not an address.
  if (local.sin_addr.s_addr == htonl(INADDR_ANY)) return "";
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return "";
  return text;
}

}  // namespace

LinkKind linkKindFrom(int arphrdType, std::string_view devtype, bool hasTunFlags, bool isBridge) {
  if (isBridge || devtype == "bridge") return LinkKind::bridge;
  if (hasTunFlags || devtype == "wireguard" || devtype == "ppp") return LinkKind::tunnel;
  // <linux/if_arp.h>: PPP 512, TUNNEL 768, TUNNEL6 769, SIT 776, IPGRE 778,
  // NONE 65534 (WireGuard and tun devices without a hardware header).
  switch (arphrdType) {
    case 512: case 768: case 769: case 776: case 778: case 65534:
      return LinkKind::tunnel;
    default:
      return LinkKind::plain;
  }
}

std::vector<std::string> defaultRouteLinks(std::string_view procNetRoute) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ..., hex in
  // host byte order; the first line is the header.
  std::vector<std::string> out;
  std::istringstream in{std::string(procNetRoute)};
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (destination == "00000000" && mask == "00000000" &&
        std::find(out.begin(), out.end(), iface) == out.end()) {
      out.push_back(iface);
    }
  }
  return out;
}

NetworkView readNetworkView() {
  NetworkView view;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_name == nullptr) continue;
      auto found = std::find_if(view.links.begin(), view.links.end(),
                                [&](const NetLink& l) { return l.name == it->ifa_name; });
      if (found == view.links.end()) {
        NetLink link;
        link.name = it->ifa_name;
        const unsigned flags = it->ifa_flags;
        link.up = (flags & IFF_UP) != 0;
        link.running = (flags & IFF_RUNNING) != 0;
        link.loopback = (flags & IFF_LOOPBACK) != 0;
        link.multicast = (flags & IFF_MULTICAST) != 0;
        link.pointToPoint = (flags & IFF_POINTOPOINT) != 0;
        view.links.push_back(std::move(link));
        found = view.links.end() - 1;
      }
      if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
        Ipv4Prefix p;
        std::memcpy(p.address.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
        p.prefixLength = prefixLength(it->ifa_netmask);
        found->ipv4.push_back(p);
      }
    }
    ::freeifaddrs(list);
  }
  const std::vector<std::string> defaults = defaultRouteLinks(readText("/proc/net/route"));
  for (NetLink& link : view.links) {
    if (!link.loopback) readSysfs(link);
    link.holdsDefaultRoute = std::find(defaults.begin(), defaults.end(), link.name) != defaults.end();
  }
  view.defaultRouteSource = defaultRouteSource();
  return view;
}

}  // namespace flitz::core
