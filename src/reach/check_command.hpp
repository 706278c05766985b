// `flitzbox prüfen`: says why a phone may not reach this machine.
//
// Gathers the facts (gather.hpp; the port holder from /proc, port_holder.hpp;
// when this program, run by this user, holds the port, its traffic counters
// from GET http://127.0.0.1:5757/api/pruefung, findings_client.hpp, three
// seconds at most for the whole exchange), prints on
// standard output the phone address it would use and every finding with
// its advice, in German, and returns the exit status: 0 when nothing is
// found, 1 when something is. Runs on the calling thread; blocking.
#pragma once

#include <chrono>
#include <filesystem>

#include "reach/findings.hpp"

namespace flitz::reach {

struct CheckPlaces {
  std::filesystem::path ufwRoot = "/";
  std::filesystem::path procRoot = "/proc";
  std::chrono::seconds quietGrace = kQuietGrace;
};

int runCheckCommand(const CheckPlaces& places);

}  // namespace flitz::reach
