/*
 * Checks which interfaces and addresses the presence code works with, using hand-written interface
 * records in place of the machine's own. Small parsers turn text into addresses and subnets,
 * selectInterfaces filters the records, and texts() flattens the selection into strings so that a
 * table row can compare it whole, order included. Further tests look at the addresses announced
 * per interface and at the error texts of registerService when it gets no host name or no usable
 * address. The loopback test depends on the machine and skips itself where lo has no 127.0.0.1.
 */
#include "presence/interfaces.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "presence/responder.hpp"

namespace flitz::presence {
namespace {

Ipv4 v4(const char* text) {
  Ipv4 a{};
  inet_pton(AF_INET, text, a.data());
  return a;
}

Ipv6 v6(const char* text) {
  Ipv6 a{};
  inet_pton(AF_INET6, text, a.data());
  return a;
}

// "192.168.1.20/24"; without a prefix length the address alone.
Ipv4Subnet net4(std::string text) {
  auto slash = text.find('/');
  unsigned length = slash == std::string::npos ? 32 : std::stoul(text.substr(slash + 1));
  return {v4(text.substr(0, slash).c_str()), length};
}

// Same scheme as net4, but a missing length means 128, the single address.
Ipv6Subnet net6(std::string text) {
  auto slash = text.find('/');
  unsigned length = slash == std::string::npos ? 128 : std::stoul(text.substr(slash + 1));
  return {v6(text.substr(0, slash).c_str()), length};
}

// Addresses are not grouped by interface: all interfaces come first, then every IPv4, then every
// IPv6 address. Expected lists must follow that order.
std::vector<std::string> texts(const InterfaceSelection& s) {
  std::vector<std::string> out;
  for (const auto& i : s.interfaces) out.push_back("if " + i.name + "#" + std::to_string(i.index));
  // The IPv6 text size is the larger one, so one buffer serves both families. push_back copies the
  // text before the next inet_ntop overwrites it.
  char buf[INET6_ADDRSTRLEN];
  for (const auto& a : s.ipv4) out.push_back(inet_ntop(AF_INET, a.data(), buf, sizeof buf));
  for (const auto& a : s.ipv6) out.push_back(inet_ntop(AF_INET6, a.data(), buf, sizeof buf));
  return out;
}

// The two flags after the index are "up" and "multicast-capable": loopback is up without
// multicast, kDown is the reverse.
const InterfaceRecord kLoopback = {"lo", 1, true, false, {net4("127.0.0.1/8")}, {net6("::1")}};
const InterfaceRecord kEthernet = {
    "eth0", 2, true, true, {net4("192.168.1.20/24")},
    {net6("fe80::1/64"), net6("2001:db8::20/64"), net6("fd00::20/64")}};
const InterfaceRecord kWifiLinkLocalOnly = {
    "wlan0", 3, true, true, {net4("10.0.0.5/8"), net4("169.254.3.3/16")}, {net6("fe80::3"), net6("fe80::4")}};
const InterfaceRecord kDown = {"eth1", 4, false, true, {net4("192.168.9.9")}, {net6("2001:db8::9")}};
const InterfaceRecord kNoMulticast = {"tun0", 5, true, false, {net4("10.8.0.2")}, {}};
const InterfaceRecord kNoAddresses = {"br0", 6, true, true, {}, {}};
const InterfaceRecord kOddV6 = {
    "veth0", 7, true, true, {net4("127.0.0.2")}, {net6("::1"), net6("::"), net6("ff02::fb"), net6("fe80::7")}};

TEST(SelectInterfaces, TakesUpMulticastInterfacesAndTheirUsableAddresses) {
  struct Case {
    const char* what;
    std::vector<InterfaceRecord> all;
    // Empty means no restriction. A name listed here narrows the choice but does not bring back an
    // interface that is down.
    std::vector<std::string> only;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"loopback only", {kLoopback}, {}, {}},
      {"global IPv6 hides link-local",
       {kLoopback, kEthernet},
       {},
       {"if eth0#2", "192.168.1.20", "2001:db8::20", "fd00::20"}},
      {"link-local IPv6 when there is no global one; every IPv4",
       {kWifiLinkLocalOnly},
       {},
       {"if wlan0#3", "10.0.0.5", "169.254.3.3", "fe80::3", "fe80::4"}},
      {"the choice is per interface",
       {kEthernet, kWifiLinkLocalOnly},
       {},
       {"if eth0#2", "if wlan0#3", "192.168.1.20", "10.0.0.5", "169.254.3.3", "2001:db8::20",
        "fd00::20", "fe80::3", "fe80::4"}},
      {"down or not multicast-capable is skipped", {kDown, kNoMulticast}, {}, {}},
      {"an interface without addresses is still used", {kNoAddresses}, {}, {"if br0#6"}},
      {"loopback, unspecified and multicast addresses never count",
       {kOddV6},
       {},
       {"if veth0#7", "fe80::7"}},
      {"restricted to named interfaces",
       {kEthernet, kWifiLinkLocalOnly},
       {"wlan0"},
       {"if wlan0#3", "10.0.0.5", "169.254.3.3", "fe80::3", "fe80::4"}},
      {"a named interface that is down", {kDown}, {"eth1"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(selectInterfaces(c.all, c.only)), c.expected) << c.what;
  }
}

// A/AAAA on a link name only that link's addresses: a peer there cannot
// reach the VPN's or the other LAN's.
TEST(AnnouncedAddresses, AreEachInterfacesOwn) {
  const InterfaceRecord kTunnelWithMulticast = {"wg0", 8, true, true, {net4("10.8.0.2/24")}, {}};
  const auto chosen = selectInterfaces({kLoopback, kEthernet, kWifiLinkLocalOnly, kTunnelWithMulticast, kOddV6});
  std::vector<std::string> seen;
  char buf[INET6_ADDRSTRLEN];
  for (const auto& iface : chosen.interfaces) {
    std::string line = iface.name + ":";
    const AnnouncedAddresses own = announcedAddresses(iface);
    for (const auto& a : own.ipv4) line += std::string(" ") + inet_ntop(AF_INET, a.data(), buf, sizeof buf);
    for (const auto& a : own.ipv6) line += std::string(" ") + inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"eth0: 192.168.1.20 2001:db8::20 fd00::20",
                                            "wlan0: 10.0.0.5 169.254.3.3 fe80::3 fe80::4",
                                            "wg0: 10.8.0.2", "veth0: fe80::7"}));
}

TEST(SystemInterfaces, ReadsPrefixLengthsFromTheNetmasks) {
  // Loopback is there in every network namespace that has brought it up.
  for (const auto& iface : systemInterfaces()) {
    if (iface.name != "lo") continue;
    for (const auto& net : iface.ipv4) {
      // The first match ends the test, so the skip below is reached only when no lo entry carries
      // this address.
      if (net.address == v4("127.0.0.1")) {
        EXPECT_EQ(net.prefixLength, 8u);
        return;
      }
    }
  }
  GTEST_SKIP() << "no 127.0.0.1 on lo here";
}

TEST(RegisterService, FailsWithTheResponderErrorTextsBeforeOpeningSockets) {
  ServiceRegistration reg{"Box", "_flitzbox._tcp", "local.", 5757, {"v=1"}, {}};
  std::vector<std::string> logged;
  auto log = [&](std::string_view line) { logged.emplace_back(line); };

  // kEthernet has usable addresses, so the empty host name alone causes this error.
  auto noHost = registerService(reg, "", {kEthernet}, log);
  ASSERT_FALSE(noHost);
  EXPECT_EQ(noHost.error().message(), "Could not determine host");

  // An empty list and a list without one usable address must fail alike: the first two records are
  // filtered out, and kNoAddresses is selected but contributes no address.
  for (const auto& interfaces : {std::vector<InterfaceRecord>{},
                                 std::vector<InterfaceRecord>{kLoopback, kDown, kNoAddresses}}) {
    auto noAddresses = registerService(reg, "pc", interfaces, log);
    ASSERT_FALSE(noAddresses);
    EXPECT_EQ(noAddresses.error().message(), "Could not determine host IP addresses");
  }
  EXPECT_TRUE(logged.empty());

  // None of the calls above ends in this error, so its text is checked through the code itself.
  EXPECT_EQ(make_error_code(ResponderError::noSupportedInterface).message(),
            "No supported interface");
}

}  // namespace
}  // namespace flitz::presence
