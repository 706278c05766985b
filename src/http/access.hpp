// Restricting routes to the desktop user: a process on this machine that
// runs under the same user account as the program.
//
// Loopback alone is not enough on a machine with several accounts: another
// user's process (or a port forwarder run by one) would reach the routes
// that read the received list, fill the outbox or move the target folder.
// Which check applies is localPeerCheck (peer_owner.hpp); on Linux every
// request to such a route costs one socket-diagnostics query.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "core/result.hpp"
#include "http/message.hpp"
#include "http/peer_owner.hpp"

namespace flitz::http {

// 127.0.0.0/8, ::1 and IPv4-mapped loopback (::ffff:127.x.y.z).
bool isLoopback(const boost::asio::ip::address& peer);

// Finds the user owning the peer's socket; peerOwner in the program.
using OwnerLookup = std::function<Result<std::uint32_t>(const SocketEnds&)>;

// The decision: a loopback peer, and with LocalPeerCheck::sameUser also one
// whose socket `ownerOf` attributes to `user`. An owner that cannot be found
// (lookup error) refuses. `ownerOf` is asked only for loopback peers under
// sameUser, and at most once.
bool fromDesktopUser(const Request& req, LocalPeerCheck check, std::uint32_t user,
                     const OwnerLookup& ownerOf);

// Wraps a handler so that only the desktop user reaches it (this system's
// check, this process's user, peerOwner); everyone else gets the plain-text
// error reply 403 with refusalText.
Handler onlyDesktopUser(Handler next, std::string refusalText);

}  // namespace flitz::http
