// The HTTP server's options as the program runs it: port 5757, the
// deadlines, and connection caps sized to the descriptors the process may
// open.
#pragma once

#include <cstdint>

#include "http/server.hpp"

namespace flitz::app {

// Raises the soft RLIMIT_NOFILE to the hard limit (on macOS to at most
// OPEN_MAX, which setrlimit insists on). Returns the soft limit in effect
// afterwards; when raising fails, the limit as it was. Call once at start,
// before threads open descriptors.
std::uint64_t raiseOpenFileLimit();

// Options for http::Server: raises the descriptor limit (above) and caps
// connections below it. The test-hook build takes shorter deadlines from
// FLITZBOX_TEST_DEADLINES_MS ("header,idle,window[,headerGrace]" in ms) so the
// black-box tests need not wait a minute per case; the program itself
// always has the default deadlines.
http::ServerOptions serverOptions(unsigned short port);

}  // namespace flitz::app
