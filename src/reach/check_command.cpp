#include "reach/check_command.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "core/lan_ip.hpp"
#include "core/port.hpp"
#include "core/unique_fd.hpp"
#include "reach/gather.hpp"
#include "reach/port_holder.hpp"
#include "reach/route.hpp"

namespace flitz::reach {
namespace {

constexpr std::size_t kReplyLimit = 64 * 1024;

// The running program's findings reply, or nullopt. A plain HTTP/1.0
// exchange on a socket with send and receive time-outs (connect obeys the
// send time-out on Linux), so a program that hangs cannot hang the check.
std::optional<std::string> fetchFindings() {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  timeval limit{3, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(core::kPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  const std::string request = "GET /api/pruefung HTTP/1.0\r\nHost: " + core::withPort("127.0.0.1") +
                              "\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.size() > kReplyLimit) return std::nullopt;
  }
  if (reply.rfind("HTTP/1.1 200", 0) != 0 && reply.rfind("HTTP/1.0 200", 0) != 0) return std::nullopt;
  const auto bodyAt = reply.find("\r\n\r\n");
  if (bodyAt == std::string::npos) return std::nullopt;
  return reply.substr(bodyAt + 4);
}

void say(const std::string& text) { std::fputs(text.c_str(), stdout); }

}  // namespace

int runCheckCommand(const CheckPlaces& places) {
  CheckInputs in = gatherSystem(places.ufwRoot);
  in.quietGrace = places.quietGrace;
  in.port = findPortHolder(places.procRoot, static_cast<unsigned>(core::kPort));
  if (in.port.state == PortHolder::State::flitzbox) {
    if (auto body = fetchFindings()) {
      if (auto traffic = trafficFromJson(*body)) in.traffic = *traffic;
    }
  }
  const core::LanChoice chosen = core::chooseLanAddress(in.network);
  const auto findings = findFindings(in);

  say("Flitzbox prüft, ob das Handy diesen Rechner erreicht.\n");
  if (chosen.address == core::kFallbackIp) {
    say("Adresse für das Handy: keine (nur " + chosen.address + ")\n");
  } else {
    say("Adresse für das Handy: http://" + core::withPort(chosen.address) + " (" + chosen.link + ")\n");
  }
  switch (in.port.state) {
    case PortHolder::State::flitzbox:
      say("Flitzbox läuft" + (in.port.pid > 0 ? " (PID " + std::to_string(in.port.pid) + ")" : std::string()) +
          ".\n");
      break;
    case PortHolder::State::free: say("Flitzbox läuft gerade nicht.\n"); break;
    default: break;
  }
  say("\n");
  for (const Finding& f : findings) {
    say("✗ " + f.text + "\n  → " + f.advice + "\n");
  }
  if (findings.empty()) {
    say("Nichts gefunden: Von hier aus spricht nichts dagegen, dass das Handy diesen Rechner erreicht.\n");
  } else {
    say("\n" + std::to_string(findings.size()) + (findings.size() == 1 ? " Befund.\n" : " Befunde.\n"));
  }
  std::fflush(stdout);
  return findings.empty() ? 0 : 1;
}

}  // namespace flitz::reach
