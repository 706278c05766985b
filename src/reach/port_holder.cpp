#include "reach/port_holder.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace flitz::reach {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<std::uint64_t> listeningInodes(std::string_view procNetTcp, unsigned port) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
  // with local_address as hex address ":" hex port.
  std::vector<std::uint64_t> out;
  std::istringstream in{std::string(procNetTcp)};
  std::string line;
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
    if (std::from_chars(first, local.data() + local.size(), p, 16).ec != std::errc() || p != port) continue;
    std::uint64_t n = 0;
    if (std::from_chars(inode.data(), inode.data() + inode.size(), n).ec == std::errc() && n != 0) out.push_back(n);
  }
  return out;
}

PortHolder findPortHolder(const fs::path& procRoot, unsigned port) {
  PortHolder holder;
  std::vector<std::uint64_t> inodes = listeningInodes(readText(procRoot / "net/tcp"), port);
  const auto v6 = listeningInodes(readText(procRoot / "net/tcp6"), port);
  inodes.insert(inodes.end(), v6.begin(), v6.end());
  if (inodes.empty()) return holder;
  holder.state = PortHolder::State::unknown;

  std::vector<std::string> wanted;
  for (auto n : inodes) wanted.push_back("socket:[" + std::to_string(n) + "]");
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator(procRoot, ec)) {
    const std::string pidText = proc.path().filename().string();
    int pid = 0;
    if (std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid).ec != std::errc()) continue;
    std::error_code fdError;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdError)) {
      std::error_code linkError;
      const std::string target = fs::read_symlink(fd.path(), linkError).string();
      if (linkError || std::find(wanted.begin(), wanted.end(), target) == wanted.end()) continue;
      std::string comm = readText(proc.path() / "comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      holder.program = comm;
      holder.pid = pid;
      holder.state = comm.rfind("flitzbox", 0) == 0 ? PortHolder::State::flitzbox : PortHolder::State::other;
      return holder;
    }
  }
  return holder;
}

}  // namespace flitz::reach
