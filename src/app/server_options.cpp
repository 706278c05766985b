#include "app/server_options.hpp"

#include <sys/resource.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/log.hpp"

namespace flitz::app {

std::uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  rlim_t want = lim.rlim_max;
#if defined(__APPLE__)
  // setrlimit(2) on macOS refuses a soft limit above OPEN_MAX.
  if (want == RLIM_INFINITY || want > OPEN_MAX) want = OPEN_MAX;
#endif
  if (want > lim.rlim_cur) {
    rlimit raised{want, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = want;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

namespace {

#if defined(FLITZBOX_TESTHOOKS)
void applyTestDeadlines(http::Deadlines& d) {
  const char* v = std::getenv("FLITZBOX_TEST_DEADLINES_MS");
  long header = 0, idle = 0, progress = 0;
  if (v == nullptr || std::sscanf(v, "%ld,%ld,%ld", &header, &idle, &progress) != 3) return;
  if (header <= 0 || idle <= 0 || progress <= 0) return;
  d.header = std::chrono::milliseconds(header);
  d.idle = std::chrono::milliseconds(idle);
  d.progress = std::chrono::milliseconds(progress);
}
#endif

}  // namespace

http::ServerOptions serverOptions(unsigned short port, unsigned threads) {
  http::ServerOptions opts;
  opts.port = port;
  opts.threads = threads;
  opts.caps = {http::connectionCapFor(raiseOpenFileLimit()), http::kConnectionsPerPeer};
#if defined(FLITZBOX_TESTHOOKS)
  applyTestDeadlines(opts.deadlines);
#endif
  opts.log = [](std::string_view line) { core::logLine(line); };
  return opts;
}

}  // namespace flitz::app
