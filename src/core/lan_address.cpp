/*
 * Chooses the IPv4 address, with its link name, that stands for this machine on the local network,
 * and lists the addresses it owns. Small predicates classify addresses and links, and
 * chooseLanAddress combines them: it first tries the default route's source address, then ranks
 * every usable address on a candidate link. All functions work on the NetworkView or values passed
 * in and keep no state.
 */
#include "core/lan_address.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace flitz::core {
namespace {

bool isUsable(const Ipv4Address& a) {
  const bool unspecified = a == Ipv4Address{0, 0, 0, 0};
  return !unspecified && a[0] != 127;
}

}  // namespace

std::string formatIpv4(const Ipv4Address& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

bool parseIpv4(std::string_view text, Ipv4Address& out) {
  Ipv4Address parsed{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    // Counting up to four digits lets "1234" be seen as too long and refused. Leading zeros are
    // accepted and read as decimal, so "010" is 10.
    std::size_t digits = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 3) return false;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return false;
    parsed[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return false;
  // Written only after the whole text has parsed, so a failed call leaves the caller's value
  // alone.
  out = parsed;
  return true;
}

bool isPrivate(const Ipv4Address& a) {
  // The mask covers 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

bool isLinkLocal(const Ipv4Address& a) { return a[0] == 169 && a[1] == 254; }

bool isTunnel(const NetLink& link) { return link.pointToPoint || link.kind == LinkKind::tunnel; }

bool isEmptyBridge(const NetLink& link) {
  return link.kind == LinkKind::bridge && (!link.carrier || link.bridgePortsUp == 0);
}

bool isContainerBridge(const NetLink& link) {
  if (link.kind != LinkKind::bridge) return false;
  const std::string_view name = link.name;
  return name == "docker0" || name.starts_with("br-") || name.starts_with("virbr") || link.virtualPortsOnly;
}

bool isCandidateLink(const NetLink& link) {
  return link.up && link.running && !link.loopback && link.multicast && !isEmptyBridge(link);
}

bool isLanLink(const NetLink& link) {
  if (!isCandidateLink(link) || isTunnel(link)) return false;
  return std::any_of(link.ipv4.begin(), link.ipv4.end(), [](const Ipv4Prefix& p) {
    return isUsable(p.address) && !isLinkLocal(p.address);
  });
}

LanChoice chooseLanAddress(const NetworkView& view) {
  Ipv4Address source{};
  // The source address counts only if a candidate link that is not a tunnel carries it; a default
  // route through a VPN therefore falls through to the ranking.
  if (parseIpv4(view.defaultRouteSource, source) && isUsable(source) && !isLinkLocal(source)) {
    for (const NetLink& link : view.links) {
      if (!isCandidateLink(link) || isTunnel(link)) continue;
      for (const Ipv4Prefix& p : link.ipv4) {
        if (p.address == source) return {formatIpv4(source), link.name};
      }
    }
  }

  struct Ranked {
    // Compared left to right with false before true, so the smallest key wins and an earlier slot
    // outweighs all later ones. A plain link without the default route beats a tunnel that holds
    // it, because the second slot decides before the third. The position is unique, so ties go to
    // the address listed first.
    std::tuple<bool, bool, bool, bool, std::size_t> key;
    const NetLink* link;
    Ipv4Address address;
  };
  std::vector<Ranked> ranked;
  std::size_t position = 0;
  for (const NetLink& link : view.links) {
    if (!isCandidateLink(link)) continue;
    for (const Ipv4Prefix& p : link.ipv4) {
      if (!isUsable(p.address)) continue;
      ranked.push_back({{isLinkLocal(p.address), isTunnel(link), !link.holdsDefaultRoute,
                         !isPrivate(p.address), position++},
                        &link, p.address});
    }
  }
  // No link offers a usable address, so the fallback is returned with an empty link name.
  if (ranked.empty()) return {kFallbackIp, ""};
  const auto best = std::min_element(ranked.begin(), ranked.end(),
                                     [](const Ranked& a, const Ranked& b) { return a.key < b.key; });
  return {formatIpv4(best->address), best->link->name};
}

std::vector<std::string> ownIpv4Addresses(const NetworkView& view) {
  std::vector<std::string> out;
  for (const NetLink& link : view.links) {
    // Looser than isCandidateLink: tunnels, empty bridges and links without multicast count too,
    // as do link-local addresses. An address found on two links is listed once, at its first
    // place.
    if (!link.up || link.loopback) continue;
    for (const Ipv4Prefix& p : link.ipv4) {
      if (!isUsable(p.address)) continue;
      std::string text = formatIpv4(p.address);
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  return out;
}

}  // namespace flitz::core
