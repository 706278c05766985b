/*
 * Feeds made-up machine states to findFindings and the functions around it, and checks which
 * obstacles between a phone and Flitzbox are reported, in what order and in which German words.
 * The helpers link, vpn and quiet build the inputs; quiet is the baseline that yields no finding,
 * so a case that starts from it and changes one fact shows what that fact alone causes. The
 * remaining tests cover the sentence about the firewalls and the JSON that carries findings and
 * traffic counts, which trafficFromJson must be able to read back. Nothing here reads the real
 * system, so the results do not depend on the machine that runs the tests.
 */
#include "reach/findings.hpp"

#include <tuple>

#include <gtest/gtest.h>

#include "reach/route.hpp"

namespace flitz::reach {
namespace {

using core::LinkKind;
using core::NetLink;

// Builds an interface that is up, running and able to multicast, with one IPv4 address; cases then
// switch off what they need. A mistyped address fails the test through EXPECT_TRUE, but the link
// is still returned.
NetLink link(const char* name, const char* address, bool defaultRoute = false, unsigned prefix = 24) {
  NetLink l;
  l.name = name;
  l.up = l.running = l.multicast = true;
  core::Ipv4Prefix p;
  EXPECT_TRUE(core::parseIpv4(address, p.address));
  p.prefixLength = prefix;
  l.ipv4.push_back(p);
  l.holdsDefaultRoute = defaultRoute;
  return l;
}

// A tunnel has a /32 address, is point-to-point and has the kind tunnel. The cases below expect
// such a link never to count as a LAN address.
NetLink vpn(const char* name, const char* address, bool defaultRoute) {
  NetLink l = link(name, address, defaultRoute, 32);
  l.pointToPoint = true;
  l.kind = LinkKind::tunnel;
  return l;
}

// A machine on one Wi-Fi with nothing in the way.
CheckInputs quiet() {
  // The source address of the default route is the address of wlan0 itself. A case that points
  // defaultRouteSource at another link therefore turns this into a VPN case.
  CheckInputs in;
  in.network.links = {link("wlan0", "192.168.77.1", true)};
  in.network.defaultRouteSource = "192.168.77.1";
  return in;
}

// Keeps the order of the findings, so comparing the result checks their ranking as well as their
// presence.
std::vector<FindingKind> kinds(const std::vector<Finding>& fs) {
  std::vector<FindingKind> out;
  for (const auto& f : fs) out.push_back(f.kind);
  return out;
}

TEST(Findings, EachFactGivesItsFindingAndNothingElse) {
  // The list in want is compared whole: an empty one means that no finding at all may appear, not
  // that the case is unchecked.
  struct Case {
    const char* what;
    CheckInputs in;
    std::vector<FindingKind> want;
    std::vector<std::string> texts;  // pieces the text and advice must carry
  };
  std::vector<Case> cases;
  cases.push_back({"nothing in the way", quiet(), {}, {}});
  {
    CheckInputs in;
    in.network.links = {link("eth0", "169.254.7.7", false, 16)};
    cases.push_back({"only link-local", in, {FindingKind::noLanAddress}, {"keine Adresse im lokalen Netz"}});
  }
  cases.push_back({"no interface at all", CheckInputs{}, {FindingKind::noLanAddress}, {}});
  {
    CheckInputs in = quiet();
    // wg0 does not hold the default route flag and wlan0 keeps it; only the source address below
    // points into the tunnel. That is enough for the finding, and the text must still offer the
    // wlan0 address as the way in.
    in.network.links.push_back(vpn("wg0", "10.8.0.2", false));
    in.network.defaultRouteSource = "10.8.0.2";
    cases.push_back({"full-tunnel VPN", in, {FindingKind::vpnRoute}, {"„wg0“", "192.168.77.1 (wlan0)"}});
  }
  {
    CheckInputs in;
    // With the tunnel as the only link two findings are due, the missing LAN address first. The
    // VPN text then has to say that there is no LAN address beside it, where the previous case
    // names one.
    in.network.links = {vpn("tun0", "10.8.0.2", true)};
    in.network.defaultRouteSource = "10.8.0.2";
    cases.push_back({"VPN and no LAN", in, {FindingKind::noLanAddress, FindingKind::vpnRoute},
                     {"eine LAN-Adresse gibt es daneben nicht"}});
  }
  {
    CheckInputs in = quiet();
    // The second LAN has no default route, so the QR code stays with wlan0, and the advice must
    // give the complete URL for the other address.
    in.network.links.push_back(link("eth1", "10.0.0.5"));
    cases.push_back({"second LAN", in, {FindingKind::severalLans},
                     {"QR-Code nutzt 192.168.77.1 (wlan0)", "10.0.0.5 (eth1)", "http://10.0.0.5:5757"}});
  }
  {
    CheckInputs in = quiet();
    // The bridge has an ordinary private address, so the address alone would make it a second LAN.
    // No carrier and no active port mark it as empty.
    NetLink docker = link("docker0", "172.17.0.1", false, 16);
    docker.kind = LinkKind::bridge;
    docker.carrier = false;
    docker.running = false;
    docker.bridgePortsUp = 0;
    in.network.links.push_back(docker);
    cases.push_back({"an empty container bridge is no second LAN", in, {}, {}});
  }
  // Bridges with something running behind them: a container, a guest.
  for (const auto& [name, virtualPortsOnly, second] :
       {std::tuple{"docker0", false, false}, std::tuple{"br-5f2c1a0e", false, false},
        std::tuple{"virbr0", false, false}, std::tuple{"lxcbr0", true, false},
        std::tuple{"br0", false, true}}) {
    // docker0, the br- name and virbr0 get exactly the same facts as br0, including
    // virtualPortsOnly false, and differ from it in the name alone. So the name has to decide for
    // them. lxcbr0 is the one row that also reports only virtual ports.
    CheckInputs in = quiet();
    NetLink bridge = link(name, "172.17.0.1", false, 16);
    bridge.kind = LinkKind::bridge;
    bridge.bridgePortsUp = 1;
    bridge.virtualPortsOnly = virtualPortsOnly;
    in.network.links.push_back(bridge);
    cases.push_back({second ? "br0 holding a real port is a second LAN"
                            : "a running container's or guest's bridge is no second LAN",
                     in, second ? std::vector{FindingKind::severalLans} : std::vector<FindingKind>{}, {}});
  }
  {
    CheckInputs in = quiet();
    // Only the TCP port is closed, so the text must not complain about mDNS. Because the flitzbox
    // service is known to firewalld, the advice adds that service instead of a bare port.
    in.firewalld = {.running = true, .zone = "public", .portOpen = false, .mdnsOpen = true, .flitzboxService = true};
    cases.push_back({"firewalld closes the port", in, {FindingKind::firewalld},
                     {"Zone „public“", "Port 5757/tcp nicht",
                      "sudo firewall-cmd --permanent --zone=public --add-service=flitzbox && sudo firewall-cmd --reload"}});
  }
  {
    CheckInputs in = quiet();
    // Without the service definition the advice has to open the port and mDNS separately, and in
    // the zone that was passed in, here home.
    in.firewalld = {.running = true, .zone = "home", .portOpen = false, .mdnsOpen = false, .flitzboxService = false};
    cases.push_back({"firewalld closes both, no service installed", in, {FindingKind::firewalld},
                     {"weder Port 5757/tcp noch mDNS", "--zone=home --add-port=5757/tcp --add-service=mdns"}});
  }
  {
    CheckInputs in = quiet();
    in.firewalld = {.running = true, .zone = "public", .portOpen = true, .mdnsOpen = true};
    cases.push_back({"firewalld open", in, {}, {}});
  }
  {
    CheckInputs in = quiet();
    // With the application profile installed the advice names the profile; the next case, which
    // does not set it, expects the bare port number.
    in.ufw = {.enabled = true, .rulesReadable = true, .portOpen = false, .profileInstalled = true};
    cases.push_back({"ufw closes the port", in, {FindingKind::ufw}, {"lässt Port 5757/tcp nicht durch", "sudo ufw allow Flitzbox"}});
  }
  {
    CheckInputs in = quiet();
    // Unreadable rules give a finding although nobody knows whether the port is closed. The text
    // has to mention root, so that the reader learns why the answer is uncertain.
    in.ufw = {.enabled = true, .rulesReadable = false};
    cases.push_back({"ufw rules unreadable", in, {FindingKind::ufw}, {"root", "sudo ufw allow 5757/tcp"}});
  }
  {
    CheckInputs in = quiet();
    in.ufw = {.enabled = true, .rulesReadable = true, .portOpen = true};
    cases.push_back({"ufw open", in, {}, {}});
  }
  {
    CheckInputs in = quiet();
    // Neither readable rules nor an open port is set here: a default policy that accepts settles
    // the question before the rules matter.
    in.ufw = {.enabled = true, .defaultAccepts = true};
    cases.push_back({"ufw accepting by default", in, {}, {}});
  }
  {
    CheckInputs in = quiet();
    // Rules without the port are harmless while ufw is not enabled.
    in.ufw = {.enabled = false, .rulesReadable = true};
    cases.push_back({"ufw installed, not enabled", in, {}, {}});
  }
  {
    CheckInputs in = quiet();
    in.port = {PortHolder::State::other, "nginx", 4242};
    cases.push_back({"another program on the port", in, {FindingKind::portTaken}, {"„nginx“ (PID 4242)"}});
  }
  {
    CheckInputs in = quiet();
    // When the holder cannot be identified there is no name and no PID to print, so the text
    // speaks of another user's program instead.
    in.port = {PortHolder::State::unknown, "", 0};
    cases.push_back({"an unknown program on the port", in, {FindingKind::portTaken}, {"anderen Benutzers"}});
  }
  {
    CheckInputs in = quiet();
    in.port = {PortHolder::State::flitzbox, "flitzbox", 10};
    cases.push_back({"Flitzbox on its own port", in, {}, {}});
  }
  {
    CheckInputs in = quiet();
    // Sixty seconds is the first value that counts. Five multicast queries from other devices
    // together with zero requests suggest that the network is alive but keeps the phone away from
    // this machine.
    in.traffic = {.known = true, .lanRequests = 0, .mdnsQueriesFromPeers = 5, .running = std::chrono::seconds(300),
                  .sinceQrShown = std::chrono::seconds(60)};
    cases.push_back({"multicast heard, no request a minute after the QR code", in, {FindingKind::noLanPeers},
                     {"Client-Isolation"}});
  }
  {
    CheckInputs in = quiet();
    // One second below the limit nothing may be said, even though the program has been running for
    // 300 seconds: the wait counts from the QR code, not from the start.
    in.traffic = {.known = true, .lanRequests = 0, .mdnsQueriesFromPeers = 5, .running = std::chrono::seconds(300),
                  .sinceQrShown = std::chrono::seconds(59)};
    cases.push_back({"the phone had less than a minute since the QR code", in, {}, {}});
  }
  {
    CheckInputs in = quiet();
    // sinceQrShown is left unset, which means that no code was shown. An hour of running time must
    // not stand in for it.
    in.traffic = {.known = true, .lanRequests = 0, .mdnsQueriesFromPeers = 5, .running = std::chrono::hours(1)};
    cases.push_back({"no QR code shown yet, however long it runs", in, {}, {}});
  }
  {
    CheckInputs in = quiet();
    // A single request from the LAN proves that the way is open and silences the hint, whatever
    // the other counters say.
    in.traffic = {.known = true, .lanRequests = 1, .mdnsQueriesFromPeers = 5, .running = std::chrono::hours(1),
                  .sinceQrShown = std::chrono::hours(1)};
    cases.push_back({"a phone got through", in, {}, {}});
  }
  {
    CheckInputs in = quiet();
    // Without queries from other devices there is no sign that anybody is there to be isolated, so
    // silence is no evidence.
    in.traffic = {.known = true, .lanRequests = 0, .mdnsQueriesFromPeers = 0, .running = std::chrono::hours(1),
                  .sinceQrShown = std::chrono::hours(1)};
    cases.push_back({"nobody else on the network at all", in, {}, {}});
  }
  {
    CheckInputs in = quiet();
    // With known false the other figures must be ignored, although they would otherwise meet the
    // condition for the hint.
    in.traffic = {.known = false, .mdnsQueriesFromPeers = 5, .running = std::chrono::hours(1),
                  .sinceQrShown = std::chrono::hours(1)};
    cases.push_back({"no running program to ask", in, {}, {}});
  }

  // The kinds must match exactly, while the texts are only searched for pieces, so the wording
  // around those pieces can change freely.
  for (const auto& c : cases) {
    const auto got = findFindings(c.in);
    EXPECT_EQ(kinds(got), c.want) << c.what;
    std::string all;
    for (const auto& f : got) {
      EXPECT_FALSE(f.text.empty()) << c.what;
      EXPECT_FALSE(f.advice.empty()) << c.what;
      // Text and advice of all findings are joined before the search, so a piece may come from
      // either one and from any finding of the case.
      all += f.text + "\n" + f.advice + "\n";
    }
    for (const auto& piece : c.texts) EXPECT_NE(all.find(piece), std::string::npos) << c.what << ": " << piece << " in\n" << all;
  }
}

// The host page shows the first finding only: a firewall that blocks must
// not hide behind a hint that the phone may be elsewhere.
TEST(Findings, BlockersComeBeforeHints) {
  // Raises five findings at once, with the links that cause only hints added first, so the order
  // of the result cannot simply follow the order in which the facts were set.
  CheckInputs in = quiet();
  in.network.links.push_back(link("eth1", "10.0.0.5"));
  in.network.links.push_back(vpn("wg0", "10.8.0.2", false));
  in.network.defaultRouteSource = "10.8.0.2";
  in.ufw = {.enabled = true, .rulesReadable = true, .portOpen = false};
  in.port = {PortHolder::State::other, "nginx", 4242};
  in.traffic = {.known = true, .lanRequests = 0, .mdnsQueriesFromPeers = 5, .running = std::chrono::hours(1),
                .sinceQrShown = std::chrono::hours(1)};
  EXPECT_EQ(kinds(findFindings(in)),
            (std::vector{FindingKind::ufw, FindingKind::portTaken, FindingKind::vpnRoute,
                         FindingKind::severalLans, FindingKind::noLanPeers}));
  // ufw stays blocked from above, so this also settles the order between the two firewalls:
  // firewalld goes first.
  in.firewalld = {.running = true, .zone = "public"};
  EXPECT_EQ(kinds(findFindings(in)).front(), FindingKind::firewalld);
}

TEST(Findings, TheCheckSaysWhichFirewallsItSawAndThatOthersItCannot) {
  struct Case {
    const char* what;
    FirewalldFacts firewalld;
    UfwFacts ufw;
    const char* seen;
  };
  // Two rows pin the less obvious verdicts. An open port without mDNS still reads as blocking for
  // firewalld, and for ufw a default policy that accepts wins over rules that could not be read.
  // Fields left out keep their defaults, which stand for closed, not enabled and not readable.
  const Case cases[] = {
      {"neither", {}, {}, "firewalld (läuft nicht), ufw (nicht aktiv)."},
      {"firewalld open, ufw blocking", {.running = true, .portOpen = true, .mdnsOpen = true},
       {.enabled = true, .rulesReadable = true}, "firewalld (läuft, lässt Flitzbox durch), ufw (aktiv, sperrt)."},
      {"firewalld without mDNS, ufw unreadable", {.running = true, .portOpen = true},
       {.enabled = true}, "firewalld (läuft, sperrt), ufw (aktiv, Regeln nur für root lesbar)."},
      {"ufw accepting", {}, {.enabled = true, .defaultAccepts = true},
       "firewalld (läuft nicht), ufw (aktiv, lässt Flitzbox durch)."},
  };
  for (const auto& c : cases) {
    const std::string line = firewallsChecked(c.firewalld, c.ufw);
    // The whole line is compared, so the closing limitation about other firewalls has to be there
    // even when both known ones let Flitzbox through.
    EXPECT_EQ(line, std::string("Geprüfte Firewalls: ") + c.seen +
                        " Andere Firewalls (eigene nftables- oder iptables-Regeln) sieht diese Prüfung nicht.")
        << c.what;
  }
}

TEST(Findings, JsonCarriesFindingsAndTrafficBackAndForth) {
  CheckInputs in = quiet();
  in.port = {PortHolder::State::other, "a<b", 7};
  const TrafficFacts traffic{.known = true, .lanRequests = 3, .mdnsQueriesFromPeers = 9, .running = std::chrono::seconds(75),
                             .sinceQrShown = std::chrono::seconds(40)};
  const std::string json = findingsJson(findFindings(in), traffic);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test; the rest of the finding's wording stays open.
  EXPECT_EQ(json.rfind("{\"befunde\":[{\"art\":\"port-belegt\",\"text\":\"Port 5757 ist schon belegt, von „a\\u003cb“", 0), 0u)
      << json;
  EXPECT_NE(json.find("\"verkehr\":{\"anfragenAusDemNetz\":3,\"mdnsAnfragenAndererGeraete\":9,\"sekundenSeitStart\":75,\"sekundenSeitQrCode\":40}}\n"),
            std::string::npos)
      << json;
  // ASSERT_TRUE ends the test here if parsing fails, since the lines below dereference the result.
  const auto back = trafficFromJson(json);
  ASSERT_TRUE(back);
  // The JSON has no field for known; it becomes true because the counts could be read from an
  // answer.
  EXPECT_TRUE(back->known);
  EXPECT_EQ(back->lanRequests, 3u);
  EXPECT_EQ(back->mdnsQueriesFromPeers, 9u);
  EXPECT_EQ(back->running, std::chrono::seconds(75));
  EXPECT_EQ(back->sinceQrShown, std::chrono::seconds(40));

  // An unset QR time is written as null, not 0, because 0 would mean that the code was shown just
  // now.
  EXPECT_EQ(findingsJson({}, {}), "{\"befunde\":[],\"verkehr\":{\"anfragenAusDemNetz\":0,\"mdnsAnfragenAndererGeraete\":0,"
                                  "\"sekundenSeitStart\":0,\"sekundenSeitQrCode\":null}}\n");
  EXPECT_FALSE(trafficFromJson(findingsJson({}, {}))->sinceQrShown);
  // The page that loaded before the address moved reads the one it has now.
  EXPECT_EQ(findingsJson({}, {}, "http://10.77.0.1:5757"),
            "{\"befunde\":[],\"verkehr\":{\"anfragenAusDemNetz\":0,\"mdnsAnfragenAndererGeraete\":0,"
            "\"sekundenSeitStart\":0,\"sekundenSeitQrCode\":null},\"handyUrl\":\"http://10.77.0.1:5757\"}\n");
  // Input that is empty, of the wrong shape, without the traffic object or with a negative count
  // gives no facts at all, rather than facts filled up with zeros.
  for (const char* bad : {"", "[]", "{\"befunde\":[]}", "{\"verkehr\":{\"anfragenAusDemNetz\":-1,"
                          "\"mdnsAnfragenAndererGeraete\":0,\"sekundenSeitStart\":0}}", "{\"verkehr\":[]}"}) {
    EXPECT_FALSE(trafficFromJson(bad)) << bad;
  }
}

}  // namespace
}  // namespace flitz::reach
