#include "core/lan_ip.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/unique_fd.hpp"

namespace flitz::core {

std::string lanIP() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return kFallbackIp;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  // Any publicly routed address will do: connecting a UDP socket only picks
  // the route and the source address; no datagram leaves the machine.
  ::inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
  std::string result = kFallbackIp;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN];
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
      result = text;
    }
  }
  return result;
}

}  // namespace flitz::core
