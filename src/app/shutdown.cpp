#include "app/shutdown.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/app_state.hpp"
#include "presence/announce.hpp"

namespace flitz::app {

void shutdownAndExit() {
  // Never unlocked: a second caller (a signal during a quit from the tray)
  // waits here until the first one has ended the process.
  static std::mutex* exitMu = new std::mutex();
  exitMu->lock();
  core::app().inflight.removeAllAndClose();
  presence::shutdownBonjour();
  std::_Exit(0);
}

namespace {
int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Only async-signal-safe work here; the watcher thread does the rest.
  (void)!::write(signalPipe[1], &b, 1);
  errno = saved;
}
}  // namespace

void startSignalWatcher() {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([] {
    unsigned char b;
    for (;;) {
      ssize_t n = ::read(signalPipe[0], &b, 1);
      if (n == 1) shutdownAndExit();
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  }).detach();
}

}  // namespace flitz::app
