// Which of the machine's addresses the phone is given, and which addresses
// are the machine's own.
//
// The choice is a pure function over a description of the interfaces
// (NetworkView), so a table of machines tests it; network_view.hpp reads
// the real one. lanIP() (lan_ip.hpp) is the two together.
//
// The order, first rule that decides wins:
//  1. Candidates are addresses on interfaces that are up, running, not
//     loopback and multicast-capable; "0.0.0.0" and 127.0.0.0/8 are no
//     address. A bridge without carrier or without a member port that is up
//     (docker0, virbr0 with no container or guest running) is never one.
//  2. When the default route leaves from a candidate address on a LAN
//     interface (not point-to-point, not a tunnel, not link-local), that
//     address wins: the kernel's own choice, as before.
//  3. Otherwise the candidates are ranked, earlier key first:
//     a. link-local (169.254.0.0/16) last: only when nothing else exists;
//     b. a tunnel (IFF_POINTOPOINT, tun/tap, WireGuard, PPP, IP tunnels)
//        after every LAN interface, so a VPN never takes the phone URL
//        while a broadcast LAN exists;
//     c. an interface that holds a default route (main table) first;
//     d. private ranges (RFC 1918: 10/8, 172.16/12, 192.168/16) first;
//     e. the interfaces' order as the system lists them, then the order of
//        addresses on an interface.
//  4. No candidate: "127.0.0.1" (kFallbackIp), which callers treat as "no
//     LAN address".
//
// Thread-safety: pure functions on values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flitz::core {

using Ipv4Address = std::array<std::uint8_t, 4>;

inline constexpr const char* kFallbackIp = "127.0.0.1";

struct Ipv4Prefix {
  Ipv4Address address{};
  unsigned prefixLength = 32;
};

// What the interface is, beyond its flags (Linux: /sys/class/net/<if>).
enum class LinkKind {
  plain,   // Ethernet, Wi-Fi, veth, anything else that is not below
  bridge,  // a software bridge (docker0, virbr0, br0)
  tunnel,  // tun/tap, WireGuard, PPP, GRE/SIT/IPIP: a VPN or tunnel
};

struct NetLink {
  std::string name;
  bool up = false;        // IFF_UP
  bool running = false;   // IFF_RUNNING: the kernel sees a carrier
  bool loopback = false;  // IFF_LOOPBACK
  bool multicast = false; // IFF_MULTICAST
  bool pointToPoint = false;  // IFF_POINTOPOINT
  LinkKind kind = LinkKind::plain;
  bool carrier = true;           // /sys/class/net/<if>/carrier
  int bridgePortsUp = -1;        // bridges: member ports that are up; -1 when not a bridge
  // Bridges: it has member ports and every one is a veth or a tap, the
  // ends of containers and virtual machines.
  bool virtualPortsOnly = false;
  bool holdsDefaultRoute = false;  // a 0.0.0.0/0 route of the main table leaves here
  std::vector<Ipv4Prefix> ipv4;
};

struct NetworkView {
  std::vector<NetLink> links;
  // The local address the kernel picks towards a public address (the
  // default route's source), dotted; empty when there is no such route or
  // it has no source address ("0.0.0.0").
  std::string defaultRouteSource;
};

struct LanChoice {
  std::string address;  // dotted IPv4, or "127.0.0.1" when there is none
  std::string link;     // the interface that holds it; empty with "127.0.0.1"
};

std::string formatIpv4(const Ipv4Address& a);
// Parses dotted IPv4 strictly (four decimal parts 0..255). False otherwise.
bool parseIpv4(std::string_view text, Ipv4Address& out);

bool isPrivate(const Ipv4Address& a);    // RFC 1918
bool isLinkLocal(const Ipv4Address& a);  // 169.254.0.0/16
// Point-to-point or of tunnel kind: a VPN or tunnel, never a LAN.
bool isTunnel(const NetLink& link);
// A bridge that carries nothing: no carrier or no member port up.
bool isEmptyBridge(const NetLink& link);
// A bridge for containers or virtual machines: named as Docker and
// libvirt name theirs (docker0, br-<id>, virbr<n>) or holding only veth and
// tap ports. A phone is never on its network, whatever runs behind it.
bool isContainerBridge(const NetLink& link);
// Up, running, not loopback, multicast-capable and not an empty bridge.
bool isCandidateLink(const NetLink& link);
// A candidate link that is no tunnel and holds an address outside
// 169.254/16: a network a phone can be on.
bool isLanLink(const NetLink& link);

// The order above.
LanChoice chooseLanAddress(const NetworkView& view);

// Every IPv4 address on an interface that is up and not loopback, dotted,
// in the system's order, without "0.0.0.0" and 127.0.0.0/8 and without
// repeats.
std::vector<std::string> ownIpv4Addresses(const NetworkView& view);

}  // namespace flitz::core
