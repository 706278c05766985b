/*
 * Checks which address and interface are chosen for the phone URL and which addresses count as the
 * machine's own. It also checks the parsers for dotted addresses, the routing table and link
 * kinds. The views are put together by hand from small builders, so no case needs a particular
 * network on the machine. Each builder starts from lan() and changes only what sets its kind of
 * link apart.
 */
#include "core/lan_address.hpp"

#include <gtest/gtest.h>

#include "core/network_view.hpp"

namespace flitz::core {
namespace {

Ipv4Prefix net(const char* dotted, unsigned prefix = 24) {
  Ipv4Prefix p;
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns one. A mistyped address is still reported, with its text.
  EXPECT_TRUE(parseIpv4(dotted, p.address)) << dotted;
  p.prefixLength = prefix;
  return p;
}

// An up, running, multicast-capable broadcast interface.
NetLink lan(const char* name, std::vector<Ipv4Prefix> addresses, bool defaultRoute = false) {
  NetLink l;
  l.name = name;
  // These three flags make a link eligible; the cases below clear one at a time. Members not set
  // in this function keep NetLink's defaults.
  l.up = l.running = l.multicast = true;
  l.ipv4 = std::move(addresses);
  l.holdsDefaultRoute = defaultRoute;
  return l;
}

NetLink tunnel(const char* name, const char* address, bool defaultRoute = false) {
  NetLink l = lan(name, {net(address, 32)}, defaultRoute);
  // A tunnel carries two marks, this flag and its kind. The wireguard case clears the flag to show
  // that the kind is enough.
  l.pointToPoint = true;
  l.kind = LinkKind::tunnel;
  return l;
}

// carrier and portsUp are separate because a bridge can report carrier with no member up, and it
// then still counts as empty.
NetLink bridge(const char* name, const char* address, bool carrier, int portsUp) {
  NetLink l = lan(name, {net(address, 16)});
  l.kind = LinkKind::bridge;
  l.carrier = carrier;
  l.bridgePortsUp = portsUp;
  return l;
}

NetLink loopback() {
  NetLink l = lan("lo", {net("127.0.0.1", 8)});
  l.loopback = true;
  l.multicast = false;
  return l;
}

TEST(LanAddress, ChoosesByTheDocumentedOrder) {
  NetLink down = lan("eth9", {net("192.168.50.2")});
  // The case using this link also names its address as the route's source, so being down has to
  // outweigh the route.
  down.up = false;
  NetLink noCarrier = lan("eth8", {net("192.168.51.2")});
  noCarrier.running = false;
  NetLink noMulticast = lan("eth7", {net("192.168.52.2")});
  noMulticast.multicast = false;
  NetLink wireguard = tunnel("wg0", "10.8.0.2", true);
  wireguard.pointToPoint = false;  // the kind alone marks it

  struct Case {
    const char* what;
    // Holds the links in the system's order, followed by the source address of the default route;
    // an empty text means that there is none.
    NetworkView view;
    const char* address;
    const char* link;
  };
  const Case cases[] = {
      {"the default route's source on a LAN interface is kept",
       {{loopback(), lan("eth0", {net("10.0.0.5")}), lan("wlan0", {net("192.168.1.20")}, true)}, "10.0.0.5"},
       "10.0.0.5", "eth0"},
      {"a full-tunnel VPN does not take the phone URL",
       {{loopback(), lan("wlan0", {net("192.168.77.1")}, true), tunnel("wg0", "10.8.0.2", true)}, "10.8.0.2"},
       "192.168.77.1", "wlan0"},
      {"a tunnel known by its kind alone",
       {{wireguard, lan("wlan0", {net("192.168.77.1")})}, "10.8.0.2"}, "192.168.77.1", "wlan0"},
      {"only a tunnel: better than nothing",
       {{loopback(), tunnel("tun0", "10.8.0.2", true)}, "10.8.0.2"}, "10.8.0.2", "tun0"},
      {"a tunnel before a link-local address",
       {{lan("eth0", {net("169.254.3.4", 16)}), tunnel("tun0", "10.8.0.2")}, ""}, "10.8.0.2", "tun0"},
      {"the interface with the default route first",
       {{lan("eth1", {net("192.168.2.9")}), lan("eth0", {net("192.168.1.9")}, true)}, ""}, "192.168.1.9", "eth0"},
      {"private before public, when neither holds the default route",
       {{lan("eth0", {net("141.20.1.5")}), lan("eth1", {net("172.20.0.5")})}, ""}, "172.20.0.5", "eth1"},
      {"172.32/12 is not private",
       {{lan("eth0", {net("172.32.0.5")}), lan("eth1", {net("192.168.9.9")})}, ""}, "192.168.9.9", "eth1"},
      {"the system's order breaks ties",
       {{lan("eth0", {net("192.168.1.9"), net("192.168.1.10")}), lan("eth1", {net("192.168.2.9")})}, ""},
       "192.168.1.9", "eth0"},
      {"an empty container bridge is never chosen",
       {{bridge("docker0", "172.17.0.1", false, 0), lan("eth0", {net("192.168.1.9")})}, ""}, "192.168.1.9",
       "eth0"},
      {"a bridge with carrier but no member up is empty too",
       {{bridge("virbr0", "192.168.122.1", true, 0), lan("eth0", {net("141.20.1.5")})}, ""}, "141.20.1.5", "eth0"},
      {"a bridge with a member up is a LAN (br0 holding the Ethernet port)",
       {{bridge("br0", "192.168.1.9", true, 1), lan("eth0", {})}, "192.168.1.9"}, "192.168.1.9", "br0"},
      {"link-local only when nothing else exists",
       {{lan("eth0", {net("169.254.3.4", 16)}), lan("eth1", {net("141.20.1.5")})}, ""}, "141.20.1.5", "eth1"},
      {"link-local alone", {{loopback(), lan("eth0", {net("169.254.3.4", 16)})}, ""}, "169.254.3.4", "eth0"},
      {"a link-local route source is not kept",
       {{lan("eth0", {net("169.254.3.4", 16)}, true), lan("eth1", {net("192.168.1.9")})}, "169.254.3.4"},
       "192.168.1.9", "eth1"},
      {"down, carrier-less and multicast-less interfaces do not count",
       {{down, noCarrier, noMulticast}, "192.168.50.2"}, "127.0.0.1", ""},
      {"0.0.0.0 is no address, in the route nor on an interface",
       {{loopback(), lan("eth0", {net("0.0.0.0", 0)}, true)}, "0.0.0.0"}, "127.0.0.1", ""},
      {"a LAN that lost its last address keeps its default route",
       {{loopback(), lan("eth0", {}, true)}, ""}, "127.0.0.1", ""},
      {"nothing at all", {}, "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    const LanChoice got = chooseLanAddress(c.view);
    EXPECT_EQ(got.address, c.address) << c.what;
    EXPECT_EQ(got.link, c.link) << c.what;
  }
}

TEST(LanAddress, OwnAddressesAreThoseOfUpInterfacesOtherThanLoopback) {
  NetLink down = lan("eth9", {net("192.168.50.2")});
  down.up = false;
  NetLink notRunning = lan("eth8", {net("192.168.51.2")});
  // Unlike the choice above, the list of own addresses asks only whether a link is up, so this one
  // stays in it.
  notRunning.running = false;
  const NetworkView view{{loopback(), lan("wlan0", {net("192.168.77.1"), net("0.0.0.0", 0)}),
                          tunnel("wg0", "10.8.0.2"), down, notRunning, bridge("docker0", "172.17.0.1", false, 0),
                          lan("eth0", {net("192.168.77.1")})},
                         ""};
  EXPECT_EQ(ownIpv4Addresses(view),
            (std::vector<std::string>{"192.168.77.1", "10.8.0.2", "192.168.51.2", "172.17.0.1"}));
}

// The whole text has to match: a trailing blank, a fifth part, an empty part, a value of 256 or a
// part of four digits is refused.
TEST(LanAddress, ParsesOnlyStrictDottedQuads) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"192.168.1.20", true}, {"0.0.0.0", true},      {"255.255.255.255", true}, {"256.1.1.1", false},
               {"1.2.3", false},       {"1.2.3.4.5", false},   {"1.2.3.4 ", false},       {"", false},
               {"a.b.c.d", false},     {"1..2.3", false},      {"0001.2.3.4", false}};
  for (const auto& c : cases) {
    Ipv4Address a{};
    EXPECT_EQ(parseIpv4(c.text, a), c.ok) << c.text;
  }
}

TEST(NetworkView, DefaultRoutesComeFromTheMainTable) {
  const char* text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t014DA8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "wlan0\t004DA8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n"  // 0.0.0.0/1: not a default
      "eth0\t00000000\t00000000\t0001\t0\t0\t100\t00000000\t0\t0\t0\n"
      "broken line\n";
  // The names keep the order of the table and not that of the metric: wlan0 with 600 stands before
  // eth0 with 100. The header and the broken line are passed over without an error.
  EXPECT_EQ(defaultRouteLinks(text), (std::vector<std::string>{"wlan0", "eth0"}));
  EXPECT_TRUE(defaultRouteLinks("").empty());
}

// The type number alone cannot decide, since 1 occurs for plain links, bridges and tap devices.
// Tunnel flags therefore make a link of type 1 a tunnel, and either the bridge flag or the device
// type "bridge" makes it a bridge.
TEST(NetworkView, LinkKindsFromSysfs) {
  const struct {
    int type;
    const char* devtype;
    bool tunFlags;
    bool bridge;
    LinkKind want;
  } cases[] = {
      {1, "", false, false, LinkKind::plain},        // Ethernet, veth
      {1, "wlan", false, false, LinkKind::plain},    // Wi-Fi
      {1, "", false, true, LinkKind::bridge},        // docker0
      {1, "bridge", false, false, LinkKind::bridge},
      {65534, "", true, false, LinkKind::tunnel},    // tun
      {1, "", true, false, LinkKind::tunnel},        // tap (OpenVPN)
      {65534, "wireguard", false, false, LinkKind::tunnel},
      {512, "", false, false, LinkKind::tunnel},     // PPP
      {778, "", false, false, LinkKind::tunnel},     // GRE
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linkKindFrom(c.type, c.devtype, c.tunFlags, c.bridge), c.want) << c.type << " " << c.devtype;
  }
}

}  // namespace
}  // namespace flitz::core
