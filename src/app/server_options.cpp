/*
 * Sizes the HTTP server to the descriptors the process may open: serverOptions raises the soft
 * limit first and derives the connection caps from the value raiseOpenFileLimit reports back, so
 * the caps follow the limit in effect.
 */
#include "app/server_options.hpp"

#include <sys/resource.h>

#include <climits>

#include "app/test_hooks.hpp"
#include "desktop/launch.hpp"
#include "core/log.hpp"

namespace flitz::app {

std::uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  // Children (browser window, sound player) start with the limit found here.
  desktop::rememberStartOpenFileLimit(
      lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur));
  rlim_t want = lim.rlim_max;
#if defined(__APPLE__)
  // setrlimit(2) on macOS refuses a soft limit above OPEN_MAX.
  if (want == RLIM_INFINITY || want > OPEN_MAX) want = OPEN_MAX;
#endif
  // With a soft limit of 1024 and a hard one of 4096, want is 4096; with both equal, setrlimit is
  // skipped. lim.rlim_cur changes only on success, so a refused raise still returns the old limit.
  if (want > lim.rlim_cur) {
    rlimit raised{want, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = want;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

http::ServerOptions serverOptions(unsigned short port) {
  http::ServerOptions opts;
  opts.port = port;
  opts.caps = http::connectionCapsFor(raiseOpenFileLimit());
  applyTestDeadlines(opts.deadlines);
  opts.log = [](std::string_view line) { core::logLine(line); };
  return opts;
}

}  // namespace flitz::app
