// Which user owns a TCP socket on this machine: one netlink exchange with
// the kernel (socket diagnostics, sock_diag.hpp), a few microseconds.
//
// The server asks about the peer's end of a loopback connection
// (http/peer_owner.hpp); `flitzbox senden` asks about the listener it is
// about to hand the user's files to.
#pragma once

#include <cstdint>

#include "core/result.hpp"
#include "core/sock_diag.hpp"

namespace flitz::core {

// The user id owning the socket that `ends` and `role` describe. One
// exchange on a netlink socket each thread keeps; blocks at most 200 ms
// should the kernel not answer at once. Thread-safe. Errors: SockDiagError
// values (noSuchSocket: nothing has these ends; noOwner), or the errno of
// socket(2), send(2) or recv(2). On systems other than Linux:
// std::errc::function_not_supported.
Result<std::uint32_t> socketOwner(const SocketEnds& ends, SocketRole role);

// The effective user id of this process (0 where there is none to ask).
std::uint32_t thisUser();

}  // namespace flitz::core
