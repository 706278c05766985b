#include "desktop/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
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

// A process fact, written once at start before any thread runs.
std::atomic<std::uint64_t> startOpenFileLimit{0};

std::uint64_t currentOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// What posix_spawnp would run, so that a missing program is still reported
// when a shell starts it.
std::optional<std::string> lookUp(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (isExecutableFile(program)) return program;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = path.find(':');
    // An empty entry is the current folder. Built from views rather than by
    // assigning "." to a string: g++ 12 reports a false -Wrestrict overlap
    // for that assignment in release builds (GCC bug 105329).
    const std::string_view entry = path.substr(0, colon);
    std::string candidate(entry.empty() ? std::string_view(".") : entry);
    candidate += '/';
    candidate += program;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

}  // namespace

void rememberStartOpenFileLimit(std::uint64_t found) { startOpenFileLimit.store(found); }

std::optional<std::uint64_t> childOpenFileLimit(std::uint64_t found, std::uint64_t current) {
  if (found == 0 || found >= current) return std::nullopt;
  return found;
}

bool startDetached(const Command& command) {
  std::vector<std::string> args;
  args.reserve(command.args.size() + 6);
  if (auto limit = childOpenFileLimit(startOpenFileLimit.load(), currentOpenFileLimit())) {
    auto path = lookUp(command.program);
    if (!path) return false;
    args = {"/bin/sh", "-c", "ulimit -S -n \"$1\" || exit 127; shift; exec \"$@\"", "flitzbox-start",
            std::to_string(*limit), *path};
  } else {
    args.push_back(command.program);
  }
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (!prepare(setup)) return false;
  pid_t pid = 0;
  if (posix_spawnp(&pid, args.front().c_str(), &setup.actions, &setup.attr, argv.data(),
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
