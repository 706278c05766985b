/*
 * Turns the gathered facts into findings, each a German text with its advice. findFindings picks
 * the LAN address once and runs one check per kind; a check returns a finding or nothing, and the
 * order of the calls is the order of the output. firewallsChecked sums up the firewalls
 * separately, using the same conditions as firewalldFinding and ufwFinding, so a change to one of
 * these conditions has to be made in both places or the summary will contradict the findings.
 */
#include "reach/findings.hpp"

#include <algorithm>
#include <optional>

#include "core/lan_address.hpp"
#include "core/port.hpp"

namespace flitz::reach {
namespace {

using core::NetLink;

// The result points into view.links, so it is valid only while the view lives and its links stay
// unchanged. Null means that no link has the name.
const NetLink* linkNamed(const core::NetworkView& view, std::string_view name) {
  for (const NetLink& link : view.links) {
    if (link.name == name) return &link;
  }
  return nullptr;
}

// The tunnel the default route leaves through: the one holding the
// kernel's source address for a public destination, or one that holds a
// default route itself.
const NetLink* tunnelOnDefaultRoute(const core::NetworkView& view) {
  core::Ipv4Address source{};
  // When the source address does not parse, tunnels can still be recognised by holdsDefaultRoute;
  // only the address comparison is skipped.
  const bool haveSource = core::parseIpv4(view.defaultRouteSource, source);
  for (const NetLink& link : view.links) {
    if (!link.up || !core::isTunnel(link)) continue;
    if (link.holdsDefaultRoute) return &link;
    if (!haveSource) continue;
    for (const auto& p : link.ipv4) {
      if (p.address == source) return &link;
    }
  }
  return nullptr;
}

// "192.168.77.1 (wlan0)"
std::string addressOn(std::string_view address, std::string_view link) {
  return std::string(address) + " (" + std::string(link) + ")";
}

// Builds one line for the user to paste. Zone "public" without the flitzbox service gives "sudo
// firewall-cmd --permanent --zone=public --add-port=5757/tcp --add-service=mdns" followed by the
// reload. An empty zone leaves the option out, and firewall-cmd then uses its default zone. Port
// and mDNS are both requested even if just one of them is closed.
std::string firewalldCommand(const FirewalldFacts& fw) {
  std::string zone = fw.zone.empty() ? "" : " --zone=" + fw.zone;
  std::string open = fw.flitzboxService ? " --add-service=flitzbox" : " --add-port=5757/tcp --add-service=mdns";
  // --permanent alone changes only the stored configuration; the reload
  // brings it into force at once.
  return "sudo firewall-cmd --permanent" + zone + open + " && sudo firewall-cmd --reload";
}

struct Lan {
  core::LanChoice chosen;
  bool have = false;  // a real LAN address: no fallback, link-local or tunnel one
};

Lan lanOf(const core::NetworkView& view) {
  Lan lan;
  lan.chosen = core::chooseLanAddress(view);
  core::Ipv4Address address{};
  // The order counts: parseIpv4 fills address before isLinkLocal reads it, and the fallback
  // address ends the chain before its link is looked up.
  lan.have = lan.chosen.address != core::kFallbackIp && core::parseIpv4(lan.chosen.address, address) &&
             !core::isLinkLocal(address) && !core::isTunnel(*linkNamed(view, lan.chosen.link));
  return lan;
}

std::optional<Finding> noLanAddressFinding(const Lan& lan) {
  if (lan.have) return std::nullopt;
  return Finding{FindingKind::noLanAddress,
                 "Dieser Rechner hat keine Adresse im lokalen Netz (nur Loopback oder Link-Local).",
                 "Verbinde ihn per WLAN oder Kabel mit dem Netz, in dem auch das Handy ist."};
}

// Reported even when a LAN address exists, because a VPN may block the local network although the
// QR code avoids the tunnel. lan.have only changes the second half of the sentence.
std::optional<Finding> vpnRouteFinding(const core::NetworkView& view, const Lan& lan) {
  const NetLink* tunnel = tunnelOnDefaultRoute(view);
  if (!tunnel) return std::nullopt;
  std::string text = "Der Weg ins Internet führt über das VPN bzw. den Tunnel „" + tunnel->name + "“";
  text += lan.have ? "; der QR-Code nutzt stattdessen die LAN-Adresse " +
                         addressOn(lan.chosen.address, lan.chosen.link) + "."
                   : "; eine LAN-Adresse gibt es daneben nicht.";
  return Finding{FindingKind::vpnRoute, std::move(text),
                 "Sperrt das VPN „" + tunnel->name +
                     "“ das lokale Netz, erlaube dort den Zugriff aufs lokale Netz oder trenne es, "
                     "solange du Dateien überträgst."};
}

std::optional<Finding> severalLansFinding(const core::NetworkView& view, const Lan& lan) {
  // Without a real LAN address there is nothing to compare the others with, and
  // noLanAddressFinding already covers that case.
  if (!lan.have) return std::nullopt;
  std::string list;
  std::string firstOther;
  for (const NetLink& link : view.links) {
    // A container's bridge is a network inside this machine: advice to
    // open its address on the phone would lead nowhere.
    if (!core::isLanLink(link) || core::isContainerBridge(link)) continue;
    for (const auto& p : link.ipv4) {
      const std::string a = core::formatIpv4(p.address);
      // The chosen address is recognised by its text, so formatIpv4 has to spell it exactly as
      // chooseLanAddress does; otherwise it would be listed as one of its own alternatives.
      if (a == lan.chosen.address || core::isLinkLocal(p.address) || p.address[0] == 127) continue;
      if (firstOther.empty()) firstOther = a;
      list += (list.empty() ? "" : ", ") + addressOn(a, link.name);
    }
  }
  if (list.empty()) return std::nullopt;
  return Finding{FindingKind::severalLans,
                 "Mehrere Netze: Der QR-Code nutzt " + addressOn(lan.chosen.address, lan.chosen.link) +
                     "; weitere Adressen: " + list + ".",
                 "Ist das Handy in einem der anderen Netze, öffne dort von Hand die Adresse mit Port, etwa "
                 "http://" + core::withPort(firstOther) + "."};
}

std::optional<Finding> firewalldFinding(const FirewalldFacts& fw) {
  if (!fw.running || (fw.portOpen && fw.mdnsOpen)) return std::nullopt;
  // At least one of the two is closed here, so the last branch can only mean an open port with
  // mDNS blocked.
  const std::string what = !fw.portOpen && !fw.mdnsOpen ? "weder Port 5757/tcp noch mDNS (5353/udp)"
                           : !fw.portOpen             ? "Port 5757/tcp nicht"
                                                      : "mDNS (5353/udp) nicht";
  const std::string zone = fw.zone.empty() ? "" : " (Zone „" + fw.zone + "“)";
  return Finding{FindingKind::firewalld, "Die Firewall firewalld" + zone + " lässt " + what + " durch.",
                 "Freigeben mit: " + firewalldCommand(fw)};
}

std::optional<Finding> ufwFinding(const UfwFacts& ufw) {
  // portOpen counts only when the rules could be read. An active ufw with unreadable rules and no
  // accepting default is therefore reported too, with a text that says the answer is uncertain.
  if (!ufw.enabled || ufw.defaultAccepts || (ufw.rulesReadable && ufw.portOpen)) return std::nullopt;
  const std::string command = ufw.profileInstalled ? "sudo ufw allow Flitzbox" : "sudo ufw allow 5757/tcp";
  return Finding{FindingKind::ufw,
                 ufw.rulesReadable ? "Die Firewall ufw ist aktiv und lässt Port 5757/tcp nicht durch."
                                   : "Die Firewall ufw ist aktiv; ob sie Port 5757/tcp durchlässt, darf nur "
                                     "root lesen („sudo ufw status“).",
                 "Freigeben mit: " + command};
}

std::optional<Finding> portTakenFinding(const PortHolder& port) {
  if (port.state != PortHolder::State::other && port.state != PortHolder::State::unknown) {
    return std::nullopt;
  }
  // Only the state other has a program name to quote, and the PID is added when it is above 0. For
  // unknown the text says that /proc names no holder.
  std::string who = port.state == PortHolder::State::other
                        ? "von „" + port.program + "“" +
                              (port.pid > 0 ? " (PID " + std::to_string(port.pid) + ")" : "")
                        : "von einem Programm, das /proc nicht nennt (wohl eines anderen Benutzers)";
  return Finding{FindingKind::portTaken, "Port 5757 ist schon belegt, " + who + ".",
                 "Beende dieses Programm und starte dann Flitzbox neu."};
}

std::optional<Finding> noLanPeersFinding(const TrafficFacts& t, std::chrono::seconds quietGrace) {
  // Silence is a sign of trouble only if other devices are heard by mDNS and the QR code has been
  // shown long enough. With a grace of 60 seconds, 59 seconds yield nothing and 60 yield the
  // finding. The test for an empty sinceQrShown must stay ahead of the dereference.
  if (!t.known || t.lanRequests != 0 || t.mdnsQueriesFromPeers == 0 || !t.sinceQrShown ||
      *t.sinceQrShown < quietGrace) {
    return std::nullopt;
  }
  return Finding{FindingKind::noLanPeers,
                 "Seit dem Start kam keine einzige Anfrage aus dem Netz, obwohl dort andere Geräte "
                 "per mDNS zu hören sind.",
                 "Ist das Handy im selben WLAN und nicht im Gast-WLAN? Manche Router trennen WLAN-Geräte "
                 "voneinander (Client-Isolation); das lässt sich im Router abschalten."};
}

}  // namespace

std::string_view findingId(FindingKind kind) {
  // There is no default case, so compilers that check enum switches can point out a new kind
  // without an id. The return after the switch serves values outside the enum.
  switch (kind) {
    case FindingKind::noLanAddress: return "kein-lan";
    case FindingKind::vpnRoute: return "vpn";
    case FindingKind::severalLans: return "mehrere-netze";
    case FindingKind::firewalld: return "firewalld";
    case FindingKind::ufw: return "ufw";
    case FindingKind::portTaken: return "port-belegt";
    case FindingKind::noLanPeers: return "keine-anfragen";
  }
  return "unbekannt";
}

std::string firewallsChecked(const FirewalldFacts& firewalld, const UfwFacts& ufw) {
  std::string fw = "firewalld ";
  if (!firewalld.running) {
    fw += "(läuft nicht)";
  } else {
    fw += firewalld.portOpen && firewalld.mdnsOpen ? "(läuft, lässt Flitzbox durch)" : "(läuft, sperrt)";
  }
  std::string u = "ufw ";
  if (!ufw.enabled) {
    // An inactive ufw is settled first, so its rules and default policy play no part in the
    // summary.
    u += "(nicht aktiv)";
  } else if (ufw.defaultAccepts || (ufw.rulesReadable && ufw.portOpen)) {
    u += "(aktiv, lässt Flitzbox durch)";
  } else {
    u += ufw.rulesReadable ? "(aktiv, sperrt)" : "(aktiv, Regeln nur für root lesbar)";
  }
  return "Geprüfte Firewalls: " + fw + ", " + u +
         ". Andere Firewalls (eigene nftables- oder iptables-Regeln) sieht diese Prüfung nicht.";
}

std::vector<Finding> findFindings(const CheckInputs& in) {
  // Computed once and shared, so that the checks which mention the LAN address agree on it.
  const Lan lan = lanOf(in.network);
  // What certainly stops the phone comes before what only may: the host
  // page shows the first finding alone.
  std::optional<Finding> found[] = {
      noLanAddressFinding(lan),
      firewalldFinding(in.firewalld),
      ufwFinding(in.ufw),
      portTakenFinding(in.port),
      vpnRouteFinding(in.network, lan),
      severalLansFinding(in.network, lan),
      noLanPeersFinding(in.traffic, in.quietGrace),
  };
  std::vector<Finding> out;
  for (auto& f : found) {
    // Moving is fine because found is local and each entry is visited once. Empty entries drop out
    // and the rest keep their order.
    if (f) out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace flitz::reach
