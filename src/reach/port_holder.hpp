// Who listens on TCP port 5757, from /proc: the listening sockets in
// net/tcp and net/tcp6, then the process whose fd/ links to one of them
// ("socket:[inode]") and its comm. Processes of other users cannot be
// looked into without root; such a holder stays "unknown". A program whose
// comm starts with "flitzbox" counts as Flitzbox. The /proc root is handed
// in so tests can use a made-up one; the parser is pure. Thread-safe;
// blocking (one pass over /proc/*/fd).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "reach/findings.hpp"

namespace flitz::reach {

// The inodes of sockets listening (state 0A) on local `port` in the text of
// /proc/net/tcp or /proc/net/tcp6.
std::vector<std::uint64_t> listeningInodes(std::string_view procNetTcp, unsigned port);

PortHolder findPortHolder(const std::filesystem::path& procRoot, unsigned port);

}  // namespace flitz::reach
