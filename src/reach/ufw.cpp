/*
 * Judges from ufw's configuration text whether an incoming TCP connection to port 5757 gets
 * through. readUfw reads the files in turn and hands their text to the parsers: shellValue serves
 * the two settings files, and ufwRulesAllow splits the rule records and asks portListHolds about
 * their port field. Nothing after ufw.conf is read unless it says ENABLED=yes. A file that can't
 * be read leaves its facts at their initial values.
 */
#include "reach/ufw.hpp"

#include <charconv>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "core/fs.hpp"

namespace flitz::reach {
namespace {

constexpr std::size_t kMaxConfigText = std::size_t{16} << 20;

// Drops the read error, so callers can't tell a missing file from one they may not open.
std::optional<std::string> readText(const std::filesystem::path& path) {
  auto text = core::readWholeFile(path.string(), kMaxConfigText);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The value of KEY=value lines (shell syntax as ufw writes it: optional
// double or single quotes); the last one wins, as when the shell reads it.
std::string shellValue(std::string_view text, std::string_view key) {
  // Stays empty when the key is absent, which matches neither "yes" nor "ACCEPT".
  std::string value;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    // The size test keeps l[key.size()] in range, and the '=' test keeps a longer key that merely
    // begins with this one from matching.
    if (l.size() <= key.size() || l.substr(0, key.size()) != key || l[key.size()] != '=') continue;
    l.remove_prefix(key.size() + 1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    // Needs two characters so that a lone quote isn't taken for both ends.
    if (l.size() >= 2 && (l.front() == '"' || l.front() == '\'') && l.back() == l.front()) {
      l = l.substr(1, l.size() - 2);
    }
    value = std::string(l);
  }
  return value;
}

bool portListHolds(std::string_view list, unsigned port) {
  if (list == "any") return true;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const auto colon = item.find(':');
    unsigned low = 0, high = 0;
    const std::string_view a = item.substr(0, colon);
    if (std::from_chars(a.data(), a.data() + a.size(), low).ec != std::errc()) continue;
    // A single port is a range of one: 5757 gives 5757 to 5757, while 5000:6000 holds it too.
    high = low;
    if (colon != std::string_view::npos) {
      const std::string_view b = item.substr(colon + 1);
      if (std::from_chars(b.data(), b.data() + b.size(), high).ec != std::errc()) continue;
    }
    if (low <= port && port <= high) return true;
  }
  return false;
}

}  // namespace

bool ufwEnabled(std::string_view ufwConf) { return shellValue(ufwConf, "ENABLED") == "yes"; }

bool ufwDefaultAccepts(std::string_view defaultUfw) {
  return shellValue(defaultUfw, "DEFAULT_INPUT_POLICY") == "ACCEPT";
}

bool ufwRulesAllow(std::string_view userRules, unsigned port, std::string_view protocol) {
  // ufw's own record of each rule, above its iptables lines:
  //   ### tuple ### allow tcp 5757 0.0.0.0/0 any 0.0.0.0/0 in
  //   ### tuple ### allow any 5353,5757 0.0.0.0/0 any 0.0.0.0/0 Flitzbox - in
  // action, protocol, destination port(s), destination, source port(s),
  // source, [destination application, source application,] direction.
  constexpr std::string_view kTuple = "### tuple ###";
  std::istringstream in{std::string(userRules)};
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kTuple, 0) != 0) continue;
    std::istringstream fields(line.substr(kTuple.size()));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // Shorter records end before the source field; skipping them also keeps f[0] to f[2] within
    // bounds.
    if (f.size() < 6) continue;
    const std::string& action = f[0];
    if (action != "allow" && action != "limit" && action.rfind("allow_", 0) != 0 && action.rfind("limit_", 0) != 0) {
      continue;
    }
    if (f.back() == "out" || f.back() == "fwd") continue;
    if (f[1] != "any" && f[1] != protocol) continue;
    if (portListHolds(f[2], port)) return true;
  }
  return false;
}

UfwFacts readUfw(const std::filesystem::path& root) {
  UfwFacts facts;
  const auto conf = readText(root / "etc/ufw/ufw.conf");
  if (!conf || !ufwEnabled(*conf)) return facts;
  facts.enabled = true;
  if (const auto defaults = readText(root / "etc/default/ufw")) facts.defaultAccepts = ufwDefaultAccepts(*defaults);
  if (const auto rules = readText(root / "etc/ufw/user.rules")) {
    // Set even when no rule matches, so that a port without a rule differs from rules this user
    // may not read.
    facts.rulesReadable = true;
    facts.portOpen = ufwRulesAllow(*rules, 5757, "tcp");
  }
  // With an error code, exists reports a failed lookup as false instead of throwing.
  std::error_code ec;
  facts.profileInstalled = std::filesystem::exists(root / "etc/ufw/applications.d/flitzbox", ec);
  return facts;
}

}  // namespace flitz::reach
