// Who is at the other end of a loopback TCP connection.
//
// A loopback peer is any process on this machine, of any user account. For
// routes that act on the desktop user's behalf, being local is not enough:
// the peer must run as the same user as this program. Which check a system
// gets is one pure platform choice (localPeerCheck), so a platform that
// learns to ask for the owner later changes that choice and one function.
#pragma once

#include <cstdint>

#include "core/os.hpp"
#include "core/result.hpp"
#include "core/sock_diag.hpp"
#include "core/socket_owner.hpp"

namespace flitz::http {

using core::SockDiagError;
using core::SocketEnds;
using core::thisUser;

enum class LocalPeerCheck {
  loopbackPeer,  // any loopback peer counts as the desktop user
  sameUser,      // the owner of the peer's socket must be this process's user
};

// Linux: sameUser (the kernel names the owner, socket diagnostics netlink).
// macOS and others: loopbackPeer (no owner lookup wired in yet).
constexpr LocalPeerCheck localPeerCheck(core::Os os) {
  return os == core::Os::linux ? LocalPeerCheck::sameUser : LocalPeerCheck::loopbackPeer;
}

// The user id owning the peer's socket of a connection, given the peer's end
// (`ends.own`) and the end this server accepted it on (`ends.remote`):
// core::socketOwner for a connected socket. Errors: SockDiagError values (no
// such socket: the peer has gone; noOwner), or a system error; on systems
// other than Linux std::errc::function_not_supported.
inline Result<std::uint32_t> peerOwner(const SocketEnds& ends) {
  return core::socketOwner(ends, core::SocketRole::connected);
}

}  // namespace flitz::http
