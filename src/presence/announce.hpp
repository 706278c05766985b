// The program's side of the service announcement: registerBonjour,
// shutdownBonjour and the address watcher. These are the only presence
// functions that touch the state record (core::app()).
#pragma once

#include <string>

namespace flitz::presence {

// Under app().mu for its whole run: withdraws the current announcement (if
// any), then announces "_flitzbox._tcp" in "local." on port 5757 under
// `name` with TXT "v=1", "ip=<app().ip>". Logs "Bonjour aktiv: <name>" or
// "Bonjour nicht verfügbar: <error>". Returns once the sockets are set up;
// probing and announcing continue in the background.
void registerBonjour(const std::string& name);

// Under app().mu: withdraws the current announcement (goodbye, sockets
// closed, receive loops ended). Does nothing when nothing is announced.
void shutdownBonjour();

// Starts the background loop that checks lanIP() every interval and renews
// the announcement when the address changed. Call once.
void startAddressWatcher();

}  // namespace flitz::presence
