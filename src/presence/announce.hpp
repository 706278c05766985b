// The program's side of the service announcement: registerBonjour,
// shutdownBonjour and the address watcher. These are the only presence
// functions that touch program state (the live configuration and the phone
// address in core).
//
// Locks: one mutex, private to announce.cpp, serialises registrations: it
// guards the current announcement and the shut-down flag, and
// registerBonjour, the watcher's re-registration and shutdownBonjour hold
// it across a whole withdrawal and registration, log lines included, so
// registrations never overlap. Nothing else waits for it: readers of the
// configuration and of the address take published snapshots
// (core/published.hpp). It is taken after the settings committer's lock
// (api/settings_commit.hpp), never before.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace flitz::presence {

inline constexpr const char* kServiceType = "_flitzbox._tcp";
inline constexpr const char* kDomain = "local.";

// How often the program's address watcher looks without being told: a
// backstop for a change the kernel's events did not report.
inline constexpr std::chrono::seconds kAddressCheckInterval{60};

// After the kernel reports an address, route or link change, the watcher
// decides once the changes have been quiet this long (a network that comes
// up adds an address, then routes, within milliseconds), but at the latest
// this long after the burst's first change.
inline constexpr std::chrono::milliseconds kAddressSettleQuiet{500};
inline constexpr std::chrono::milliseconds kAddressSettleLongest{2000};

// Under the registration lock for its whole run: withdraws the current
// announcement (if any), then announces "_flitzbox._tcp" in "local." on
// port 5757 under `name` with TXT "v=1", "ip=<address>", the address being
// core::phoneAddress()'s as it is when the lock is held. Logs "Bonjour
// aktiv: <name>" or "Bonjour nicht verfügbar: <error>". Returns once the
// sockets are set up; probing and announcing continue on the responder's
// threads. Blocks for a withdrawal's goodbye: call it where blocking is
// allowed, not on a thread that serves sockets.
void registerBonjour(const std::string& name);

// Under the registration lock: withdraws the current announcement (goodbye,
// sockets closed, receive loops ended). Does nothing when nothing is
// announced. Also ends the address watcher at its next tick and drops any
// re-registration still waiting for the lock: the process is about to exit
// and must not announce again after the goodbye.
void shutdownBonjour();

// Runs a job somewhere that may block, without waiting for it. The program
// hands in where (app/serve.cpp); a job is never run on the calling thread
// unless no other place can be had.
using OffLoopRunner = std::function<void(std::function<void()>)>;

// Called, off the loop, with the new address after an address change.
using AddressMoved = std::function<void(const std::string& ip)>;

// Puts the address watcher on `loop`. It decides what the LAN address is
// when the kernel reports a change of the machine's addresses, routes or
// links (core/route_events.hpp; a burst of changes makes one decision, after
// kAddressSettleQuiet, kAddressSettleLongest at most), and every `interval`
// in any case. A decision reads the machine's interfaces once
// (core::readNetworkView) and chooses the LAN address from them
// (core::chooseLanAddress, the same choice as at start). The phone address
// (core::phoneAddress(), the one home of the LAN address) then follows: a
// chosen address that differs from the stored one and is not "127.0.0.1"
// becomes the current address; the start-up address `startupIp` and the
// machine's other IPv4 addresses (which come and go: a second LAN, a VPN)
// stay or become allowed hosts. A new value is stored only when the address
// or the allowed hosts differ.
//
// On an address change, after the new value is stored (whoever follows the
// log line or the announcement to the new address must already be let in),
// it logs "LAN-IP geändert: <old> -> <new>, Bonjour wird neu angemeldet"
// and hands the re-registration and `onMoved` (when set) to `runOffLoop`;
// the re-registration reads the device name of the live configuration
// under the registration lock, so a rename that lands meanwhile is never
// overtaken by the old name.
//
// Decisions run on a strand of `loop`, never overlap, read a few kernel
// tables and never block on the network; the kernel's events are read
// without waiting. Without a netlink socket (not Linux) the timer alone
// decides. The watcher lives until the process ends. Call once, after the
// start-up address has been stored.
void startAddressWatcher(const boost::asio::any_io_executor& loop, std::chrono::milliseconds interval,
                         std::string startupIp, OffLoopRunner runOffLoop,
                         AddressMoved onMoved = {});

}  // namespace flitz::presence
