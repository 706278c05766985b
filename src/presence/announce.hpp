// The program's side of the service announcement: registerBonjour,
// shutdownBonjour and the address watcher. These are the only presence
// functions that touch the state record (core::app()).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace flitz::presence {

inline constexpr const char* kServiceType = "_flitzbox._tcp";
inline constexpr const char* kDomain = "local.";

// How often the program's address watcher asks lanIP().
inline constexpr std::chrono::seconds kAddressCheckInterval{60};

// Under app().mu for its whole run: withdraws the current announcement (if
// any), then announces "_flitzbox._tcp" in "local." on port 5757 under
// `name` with TXT "v=1", "ip=<app().ip>". Logs "Bonjour aktiv: <name>" or
// "Bonjour nicht verfügbar: <error>". Returns once the sockets are set up;
// probing and announcing continue in the background.
void registerBonjour(const std::string& name);

// Under app().mu: withdraws the current announcement (goodbye, sockets
// closed, receive loops ended). Does nothing when nothing is announced.
// Also ends the address watcher at its next wake-up: the process is about
// to exit and must not announce again after the goodbye.
void shutdownBonjour();

// Starts the background loop that, every `interval`, reads the machine's
// interfaces once (core::readNetworkView) and chooses the LAN address from
// them (core::chooseLanAddress, the same choice as at start). A chosen
// address that differs from app().ip and is not "127.0.0.1" is stored,
// logged as "LAN-IP geändert: <old> -> <new>, Bonjour wird neu angemeldet"
// and announced anew under the device name of the live configuration, read
// under the same lock as the registration. `onCheck` gets, on every check,
// the stored address (new or kept) and the machine's own IPv4 addresses
// (core::ownIpv4Addresses); on a change it runs before the log line. It
// runs on the watcher's thread with app().mu held, so it must not take that
// lock. Call once.
using AddressCheck = std::function<void(const std::string& ip, const std::vector<std::string>& ownIps)>;
void startAddressWatcher(std::chrono::milliseconds interval, AddressCheck onCheck);

}  // namespace flitz::presence
