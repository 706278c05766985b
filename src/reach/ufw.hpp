// Whether ufw lets the phone in, from its configuration files under a root
// folder ("/" on the machine; a test root in tests):
//   etc/ufw/ufw.conf          ENABLED=yes|no            (world-readable)
//   etc/default/ufw           DEFAULT_INPUT_POLICY="..." (world-readable)
//   etc/ufw/user.rules        the user's rules           (root only, 0640)
//   etc/ufw/applications.d/   application profiles       (world-readable)
// ufw's own before.rules let mDNS in by default, so only 5757/tcp is
// judged. Missing files count as ufw not installed or not enabled. The
// parsers are pure; readUfw only reads the files. Thread-safe; blocking.
#pragma once

#include <filesystem>
#include <string_view>

#include "reach/findings.hpp"

namespace flitz::reach {

// "ENABLED=yes" (quotes allowed) in the text of ufw.conf.
bool ufwEnabled(std::string_view ufwConf);

// DEFAULT_INPUT_POLICY="ACCEPT" in the text of /etc/default/ufw.
bool ufwDefaultAccepts(std::string_view defaultUfw);

// True when a "### tuple ###" line of user.rules allows (or limits)
// incoming `port` for `protocol`: its protocol is that one or "any", and
// its destination ports are "any" or a list of ports and ranges ("a:b")
// holding it. Deny and reject rules and outgoing rules do not count.
bool ufwRulesAllow(std::string_view userRules, unsigned port, std::string_view protocol);

UfwFacts readUfw(const std::filesystem::path& root);

}  // namespace flitz::reach
