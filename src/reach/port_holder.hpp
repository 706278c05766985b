// Who listens on TCP port 5757, from /proc: the listening sockets in
// net/tcp and net/tcp6 with their owners, then the process whose fd/ links
// to one of them ("socket:[inode]"), its comm and its exe. Processes of
// other users cannot be looked into without root; such a holder stays
// "unknown". The holder counts as Flitzbox only when its socket belongs to
// the user asking and its executable is the asking program's own
// (/proc/self/exe): a name is no proof, any program may call itself
// "flitzbox", and root must not take another user's instance for its own.
// The /proc root is handed in so tests can use a made-up one; the parser is
// pure. Thread-safe; blocking (one pass over /proc/*/fd).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "reach/findings.hpp"

namespace flitz::reach {

// One listening socket, as a line of /proc/net/tcp{,6} gives it.
struct Listener {
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;  // the socket's owner
  friend bool operator==(const Listener&, const Listener&) = default;
};

// The sockets listening (state 0A) on local `port` in the text of
// /proc/net/tcp or /proc/net/tcp6.
std::vector<Listener> listeningSockets(std::string_view procNetTcp, unsigned port);

// Whether the process procRoot/<pid> runs the same executable as
// procRoot/self: the same file (device and inode), or, once the file was
// replaced on disk (a package upgrade while it runs), the kernel's
// "<our path> (deleted)" for it. False when either cannot be read.
bool sameExecutable(const std::filesystem::path& procRoot, int pid);

// The holder of `port`; `user` is the effective user id of the caller.
PortHolder findPortHolder(const std::filesystem::path& procRoot, unsigned port, std::uint32_t user);

}  // namespace flitz::reach
