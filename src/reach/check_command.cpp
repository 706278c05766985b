/*
 * Runs the reachability check from start to end and prints the result in German. The order of the
 * gathering steps matters: the port holder decides whether a running instance is asked for its
 * traffic counters, and those must be in the inputs before findFindings judges them. Printing
 * starts only once the findings are complete, and their number also decides the exit status.
 */
#include "reach/check_command.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "core/lan_address.hpp"
#include "core/port.hpp"
#include "core/socket_owner.hpp"
#include "reach/findings_client.hpp"
#include "reach/gather.hpp"
#include "reach/port_holder.hpp"
#include "reach/route.hpp"

namespace flitz::reach {
namespace {

// For the whole loopback exchange: the program answers at once, so a
// listener still busy after this is not worth waiting for.
constexpr std::chrono::seconds kFindingsLimit{3};

void say(const std::string& text) { std::fputs(text.c_str(), stdout); }

}  // namespace

int runCheckCommand(const CheckPlaces& places) {
  CheckInputs in = gatherSystem(places.ufwRoot);
  in.quietGrace = places.quietGrace;
  in.port = findPortHolder(places.procRoot, static_cast<unsigned>(core::kPort), core::thisUser());
  if (in.port.state == PortHolder::State::flitzbox) {
    // Either step may come back empty, when the exchange fails or the body does not parse. The
    // check then goes on with the traffic facts that gatherSystem delivered.
    if (auto body = fetchFindings(static_cast<std::uint16_t>(core::kPort), kFindingsLimit)) {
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
    // A port held by another or an unknown program gets no status line here, since
    // portTakenFinding reports it among the findings.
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
  say(firewallsChecked(in.firewalld, in.ufw) + "\n");
  std::fflush(stdout);
  return findings.empty() ? 0 : 1;
}

}  // namespace flitz::reach
