/*
 * Finds a port's holder in two steps joined by the socket inode: the socket tables give the inodes
 * listening on the port, then the fd links of the processes are searched for one of them. The
 * tables alone prove that someone listens, so the state is unknown from then on until a process is
 * found.
 */
#include "reach/port_holder.hpp"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <string>
#include <utility>

#include "core/fs.hpp"

namespace flitz::reach {
namespace {

namespace fs = std::filesystem;

// /proc/net/tcp grows by a line per socket; this holds a few hundred
// thousand of them.
constexpr std::size_t kMaxProcText = std::size_t{64} << 20;

// A file that cannot be read says nothing: empty.
std::string readText(const fs::path& path) {
  auto text = core::readWholeFile(path.string(), kMaxProcText);
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::vector<Listener> listeningSockets(std::string_view procNetTcp, unsigned port) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
  // with local_address as hex address ":" hex port.
  std::vector<Listener> out;
  std::istringstream in{std::string(procNetTcp)};
  std::string line;
  // Drops the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned p = 0;
    const char* first = local.data() + colon + 1;
    // The port is hexadecimal: in "0100007F:167D", 167D is 5757.
    if (std::from_chars(first, local.data() + local.size(), p, 16).ec != std::errc() || p != port) continue;
    Listener l;
    // Inode 0 names no socket that an fd link could point to, so such a line is of no use for the
    // search.
    if (std::from_chars(inode.data(), inode.data() + inode.size(), l.inode).ec != std::errc() || l.inode == 0) continue;
    if (std::from_chars(uid.data(), uid.data() + uid.size(), l.uid).ec != std::errc()) continue;
    out.push_back(l);
  }
  return out;
}

bool sameExecutable(const fs::path& procRoot, int pid) {
  const fs::path self = procRoot / "self/exe";
  const fs::path other = procRoot / std::to_string(pid) / "exe";
  std::error_code ec;
  // Follows both links and compares the files themselves, so different paths to one file still
  // match.
  if (fs::equivalent(self, other, ec) && !ec) return true;
  std::error_code selfError, otherError;
  const fs::path selfTarget = fs::read_symlink(self, selfError);
  const fs::path otherTarget = fs::read_symlink(other, otherError);
  // Holds only for an older instance seen from a newer one: our link reads "/usr/bin/x", the
  // other's "/usr/bin/x (deleted)".
  return !selfError && !otherError && !selfTarget.empty() &&
         otherTarget.native() == selfTarget.native() + " (deleted)";
}

PortHolder findPortHolder(const fs::path& procRoot, unsigned port, std::uint32_t user) {
  PortHolder holder;
  std::vector<Listener> sockets = listeningSockets(readText(procRoot / "net/tcp"), port);
  // An IPv6 socket can take IPv4 connections as well and is listed only here, so net/tcp alone
  // would miss it.
  const auto v6 = listeningSockets(readText(procRoot / "net/tcp6"), port);
  sockets.insert(sockets.end(), v6.begin(), v6.end());
  if (sockets.empty()) return holder;
  holder.state = PortHolder::State::unknown;

  std::error_code ec;
  for (const auto& proc : fs::directory_iterator(procRoot, ec)) {
    const std::string pidText = proc.path().filename().string();
    int pid = 0;
    // Skips entries that are not processes, such as "self" and "net".
    if (std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid).ec != std::errc()) continue;
    std::error_code fdError;
    // An fd directory that cannot be opened gives an empty loop, so its process is passed over and
    // the state may stay unknown.
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdError)) {
      std::error_code linkError;
      const std::string target = fs::read_symlink(fd.path(), linkError).string();
      if (linkError) continue;
      const auto held = std::find_if(sockets.begin(), sockets.end(), [&](const Listener& l) {
        return target == "socket:[" + std::to_string(l.inode) + "]";
      });
      if (held == sockets.end()) continue;
      std::string comm = readText(proc.path() / "comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      holder.program = comm;
      holder.pid = pid;
      // The first process found with the socket decides, even if others share it. Both tests must
      // hold: the same executable run by another user is still `other`.
      holder.state = held->uid == user && sameExecutable(procRoot, pid) ? PortHolder::State::flitzbox
                                                                        : PortHolder::State::other;
      return holder;
    }
  }
  return holder;
}

}  // namespace flitz::reach
