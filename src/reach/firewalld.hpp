// Whether firewalld lets the phone in: asked over D-Bus, which firewalld
// answers to any user (its polkit "info" action), so no root is needed.
//
// The exchange (readFirewalld) asks, on the system bus (or the one
// DBUS_SYSTEM_BUS_ADDRESS names), whether org.fedoraproject.FirewallD1 has
// an owner, the zone of the interface the phone URL uses (getZoneOfInterface,
// else getDefaultZone), that zone's runtime settings (getZoneSettings2:
// target, services, ports), the settings of each of its services
// (getServiceSettings2: ports, includes) and whether a "flitzbox" service
// is installed (listServices). Every call has a one-second time-out; a bus
// that cannot be reached or a call that fails counts as "firewalld not
// running", since nothing could be learnt. The judgement (zoneOpens) is
// pure. Thread-safe; blocking.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "reach/findings.hpp"

namespace flitz::reach {

struct PortRule {
  std::string port;      // "5757" or a range "5000-6000"
  std::string protocol;  // "tcp", "udp", ...
};

struct ZoneRules {
  std::string target;  // "default", "ACCEPT", "DROP", "%%REJECT%%"
  std::vector<std::string> services;
  std::vector<PortRule> ports;
};

struct ServiceRules {
  std::vector<PortRule> ports;
  std::vector<std::string> includes;  // other services this one pulls in
};

// True when the zone lets `port`/`protocol` in: an accepting target, a port
// rule covering it, or a service (with its includes, to any depth, each
// looked up in `services`) that does.
bool zoneOpens(const ZoneRules& zone, const std::map<std::string, ServiceRules>& services,
               unsigned port, std::string_view protocol);

// `link`: the interface the phone URL uses (may be empty).
FirewalldFacts readFirewalld(const std::string& link);

}  // namespace flitz::reach
