#include "desktop/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace flitz::desktop {

namespace {

// posix_spawn attributes and file actions with their destroy calls tied to
// scope, so every early return releases them.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

bool prepare(SpawnSetup& s) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_SETSID)
  flags |= POSIX_SPAWN_SETSID;
#else
  flags |= POSIX_SPAWN_SETPGROUP;  // pgroup 0: a group of its own
#endif
#if defined(__APPLE__)
  // Darwin closes every descriptor not named in the file actions.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  // The caller may be a thread that blocks SIGINT/SIGTERM for a signal
  // watcher; a browser must not inherit that mask, or it could not be ended.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  if (posix_spawnattr_setflags(&s.attr, flags) != 0 ||
      posix_spawnattr_setsigmask(&s.attr, &none) != 0 ||
      posix_spawnattr_setsigdefault(&s.attr, &defaults) != 0) {
    return false;
  }
  for (int fd : {0, 1, 2}) {
    int mode = fd == 0 ? O_RDONLY : O_WRONLY;
    if (posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", mode, 0) != 0) return false;
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Sockets opened without SOCK_CLOEXEC (Asio's acceptor among them) would
  // otherwise stay open in the browser after we exit and block port 5757.
  if (posix_spawn_file_actions_addclosefrom_np(&s.actions, 3) != 0) return false;
#endif
  return true;
}

}  // namespace

bool startDetached(const Command& command) {
  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (!prepare(setup)) return false;
  pid_t pid = 0;
  if (posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                   environ) != 0) {
    return false;
  }
  // Only this child is waited for: a process-wide SIGCHLD=SIG_IGN would
  // break every other waitpid in the program.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child runs all the same and stays a zombie
    // until we exit, which is harmless.
  }
  return true;
}

}  // namespace flitz::desktop
