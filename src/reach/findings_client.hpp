// The loopback request `flitzbox prüfen` sends to the running program:
// GET /api/pruefung on 127.0.0.1, for the traffic counters only that
// program knows.
//
// One overall deadline covers the whole exchange (connect, request, every
// byte of the reply), so a listener that accepts and stays silent, or
// trickles its reply a byte at a time, cannot hold the check: each wait
// gets only what is left of the deadline, not a fresh time-out per read.
// Blocking; no global state; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace flitz::reach {

// Caps the reply; the findings are a few hundred bytes.
inline constexpr std::size_t kFindingsReplyLimit = 64 * 1024;

// The body of a 200 answer to "GET /api/pruefung" from 127.0.0.1:port, or
// nullopt: nothing listens, the exchange failed, the answer was not 200,
// was longer than kFindingsReplyLimit or not complete within `limit`.
std::optional<std::string> fetchFindings(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace flitz::reach
