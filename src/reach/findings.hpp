// Why a phone may not get through to this machine: the findings of
// `flitzbox prüfen` and of the host page's hint line.
//
// Each finding is a pure function of gathered facts (CheckInputs), so a
// table of machines tests every sentence; gather.hpp collects the facts
// from the system and the running program. A finding says in German what
// is wrong (`text`) and, in one sentence, what to do (`advice`), with the
// one command that fixes it where there is one.
//
// The findings, in the order they are reported: first what certainly
// stops a phone (the blockers), then what only may (the hints).
//  - noLanAddress: no LAN address at all (only loopback or link-local);
//  - firewalld / ufw: an active firewall that does not let 5757/tcp (and,
//    for firewalld, mDNS on 5353/udp) in;
//  - portTaken: another program holds port 5757;
//  - vpnRoute: the default route leaves through a VPN or tunnel; names it
//    and the LAN address chosen instead;
//  - severalLans: more than one LAN interface; which address the QR code
//    carries and the others' addresses; container and virtual-machine
//    bridges (core::isContainerBridge) are no LAN of a phone and never
//    count;
//  - noLanPeers: a QR code was shown (host page or terminal) at least
//    quietGrace ago, mDNS queries from other
//    hosts arrive, but no HTTP request from any of them has: the phone is
//    on another network or the Wi-Fi isolates its clients.
//
// Thread-safety: pure functions on values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lan_address.hpp"

namespace flitz::reach {

struct FirewalldFacts {
  bool running = false;          // owns org.fedoraproject.FirewallD1 on the system bus
  std::string zone;              // the chosen interface's zone, else the default zone
  bool portOpen = false;         // 5757/tcp: by a port, a service or an accepting zone
  bool mdnsOpen = false;         // 5353/udp
  bool flitzboxService = false;  // the "flitzbox" service definition is installed
};

struct UfwFacts {
  bool enabled = false;          // ENABLED=yes in ufw.conf
  bool defaultAccepts = false;   // DEFAULT_INPUT_POLICY="ACCEPT"
  bool rulesReadable = false;    // user.rules could be read (root only, normally)
  bool portOpen = false;         // an allow rule covers 5757/tcp (when readable)
  bool profileInstalled = false; // applications.d holds the Flitzbox profile
};

struct PortHolder {
  enum class State {
    free,      // nobody listens on 5757
    flitzbox,  // a Flitzbox program listens: as it should
    other,     // another program, named in `program` (and `pid`)
    unknown,   // someone listens, /proc does not say who (another user's)
  };
  State state = State::free;
  std::string program;
  int pid = 0;
};

struct TrafficFacts {
  bool known = false;  // a running program reported its counters
  std::uint64_t lanRequests = 0;
  std::uint64_t mdnsQueriesFromPeers = 0;
  std::chrono::seconds running{0};  // since the program started
  // Since a QR code was first shown (core::PeerTraffic); none while none was.
  std::optional<std::chrono::seconds> sinceQrShown;
};

// A phone that was shown the QR code less than this ago (or never) has had
// no fair chance to come; the silence is no finding yet.
inline constexpr std::chrono::seconds kQuietGrace{60};

struct CheckInputs {
  core::NetworkView network;
  FirewalldFacts firewalld;
  UfwFacts ufw;
  PortHolder port;
  TrafficFacts traffic;
  std::chrono::seconds quietGrace = kQuietGrace;
};

enum class FindingKind { noLanAddress, vpnRoute, severalLans, firewalld, ufw, portTaken, noLanPeers };

struct Finding {
  FindingKind kind;
  std::string text;
  std::string advice;
};

// Stable ids for the JSON form: "kein-lan", "vpn", "mehrere-netze",
// "firewalld", "ufw", "port-belegt", "keine-anfragen".
std::string_view findingId(FindingKind kind);

// Every finding that applies, in the order above. Empty: nothing found.
std::vector<Finding> findFindings(const CheckInputs& in);

// The line `flitzbox prüfen` closes with: which firewalls it looked at and
// what it saw of each, and that it cannot see any other (rules of nftables
// or iptables written by hand or by another tool), so that "Nichts
// gefunden" is not read as "no firewall in the way".
std::string firewallsChecked(const FirewalldFacts& firewalld, const UfwFacts& ufw);

}  // namespace flitz::reach
