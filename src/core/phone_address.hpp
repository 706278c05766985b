// Where phones reach the program: the LAN address, the phone URL built from
// it and the Host values the request guard allows.
//
// This is the one home of the LAN address. It can change while the program
// runs (DHCP, a laptop moving between networks); the address watcher then
// publishes a new value. Every request reads it, so it is one immutable
// value swapped whole, never kept under a lock that a registration holds:
// a reader never waits for an mDNS withdrawal and never sees the URL of
// one address beside the host set of another.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/published.hpp"

namespace flitz::core {

struct PhoneAddress {
  std::string ip;        // the current LAN address, dotted IPv4
  std::string phoneURL;  // "http://<ip>:5757", no trailing slash
  // Exact Host values a request may carry: "<ip>:5757"; the start-up
  // address with the port, for phones and apps that learnt it before a
  // change; every other IPv4 address of the machine with the port, so a
  // phone on a second LAN (or one told an address by hand) is answered;
  // "127.0.0.1:5757", "localhost:5757" and "[::1]:5757". Names other than
  // these stay out: DNS rebinding needs a name.
  std::set<std::string> allowedHosts;
};

// "http://<ip>:5757", the address phones open for the LAN address ip.
std::string phoneUrlFor(std::string_view ip);

// The pickup page's address, where a phone fetches what the desktop put in
// the outbox: the phone URL with "/abholen". The served QR code and
// `flitzbox senden` both show it.
std::string pickupUrl(std::string_view phoneUrl);

// The value for the address found at start, the current one (the same at
// start) and the machine's own IPv4 addresses (ownIpv4Addresses,
// lan_address.hpp; "0.0.0.0" and empty texts are left out). Pure. A lost address is no reason to call this: the watcher keeps
// the last LAN address when lanIP() falls back to 127.0.0.1.
PhoneAddress makePhoneAddress(std::string_view startupIp, std::string_view currentIp,
                              const std::vector<std::string>& ownIps = {});

// A PhoneAddress that request tasks read while the address watcher replaces
// it; a reader keeps the version it loaded (see core/published.hpp).
using LivePhoneAddress = Published<PhoneAddress>;

// The program's one instance. Holds makePhoneAddress("127.0.0.1",
// "127.0.0.1") until the service run stores the address it found; after
// that only the address watcher (presence/announce.hpp) stores.
LivePhoneAddress& phoneAddress();

}  // namespace flitz::core
