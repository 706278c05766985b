// startDetached against real children: what a started browser or player
// inherits from us, and that nothing is left behind as a zombie.
#include "desktop/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_folder.hpp"

namespace flitz::desktop {
namespace {

namespace fs = std::filesystem;

using test::slurp;
using test::TempDir;

// Waits for an event that must come; the bound only keeps a broken build
// from hanging the suite.
template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(StartDetached, MissingProgramReportsFailure) {
  EXPECT_FALSE(startDetached({"flitzbox-test-no-such-program", {}}));
  EXPECT_FALSE(startDetached({"/nonexistent/bin/x", {"a"}}));
}

TEST(StartDetached, ChildGetsNullStdioOwnSessionCleanSignalsAndNoOtherFds) {
  const TempDir dir("launch-test");
  const fs::path out = dir / "facts";
  // A descriptor without FD_CLOEXEC, as a listening socket may be, and a
  // blocked SIGTERM, as a signal-watcher thread may have.
  // Numbered far above what the shell opens for itself: a low number freed
  // by the child would come back as the shell's own pipe while `ls` looks.
  const int opened = ::open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(opened, 3);
  const int leaky = ::fcntl(opened, F_DUPFD, 200);  // F_DUPFD leaves FD_CLOEXEC off
  ::close(opened);
  ASSERT_GE(leaky, 200);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);

  const std::string script =
      "{ echo \"pid $$\"; cut -d' ' -f6 /proc/$$/stat | sed 's/^/sid /';"
      "  grep '^SigBlk' /proc/$$/status; ls /proc/$$/fd | tr '\\n' ' ' | sed 's/^/fds /'; echo;"
      "  for f in 0 2; do readlink /proc/$$/fd/$f; done; } > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"";
  bool started = startDetached({"bash", {"-c", script, "bash", out.string()}});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaky);
  ASSERT_TRUE(started);
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }));

  std::istringstream facts(slurp(out));
  std::string key, pid, sid, sigblk, fds, line;
  facts >> key >> pid >> key >> sid >> key >> sigblk;
  EXPECT_EQ(sid, pid) << "child should lead a session of its own";
  // bash blocks SIGCHLD around its own forks; SIGTERM must be open.
  unsigned long long blocked = std::stoull(sigblk, nullptr, 16);
  EXPECT_EQ(blocked & (1ull << (SIGTERM - 1)), 0u) << "signal mask inherited: " << sigblk;
  std::getline(facts, line);
  std::getline(facts, fds);
  // Whatever the shell and ls opened for themselves, never our descriptor.
  std::istringstream fdList(fds.substr(4));
  int fd;
  while (fdList >> fd) EXPECT_NE(fd, leaky) << "inherited descriptor: " << fds;
  std::getline(facts, line);
  EXPECT_EQ(line, "/dev/null") << "stdin";
  std::getline(facts, line);
  EXPECT_EQ(line, "/dev/null") << "stderr";

  // Reaped: once it has exited, its /proc entry goes away instead of
  // lingering as a zombie.
  const fs::path proc = fs::path("/proc") / pid;
  EXPECT_TRUE(eventually([&] { return !fs::exists(proc); })) << slurp(proc / "status");
}

TEST(ChildOpenFileLimit, OnlyALimitRaisedSinceStartIsGivenBack) {
  struct Case {
    std::uint64_t found, current;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {1024, 524288, 1024},       // raised at start: the child gets the old one
      {1024, 1024, std::nullopt},  // raising failed or was not needed
      {UINT64_MAX, UINT64_MAX, std::nullopt},  // unlimited all along
      {0, 524288, std::nullopt},  // never recorded
      {4096, 1024, std::nullopt},  // lowered since: nothing to give back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(childOpenFileLimit(c.found, c.current), c.want) << c.found << " " << c.current;
  }
}

TEST(StartDetached, ChildStartsWithTheDescriptorLimitFoundAtStart) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur <= 256) GTEST_SKIP() << "soft limit too low to tell";
  const TempDir dir("launch-test");
  const fs::path out = dir / "limit";
  rememberStartOpenFileLimit(200);
  const bool started = startDetached(
      {"bash", {"-c", "ulimit -Sn > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"", "bash", out.string()}});
  const bool missing = startDetached({"flitzbox-test-no-such-program", {}});
  rememberStartOpenFileLimit(0);
  ASSERT_TRUE(started);
  EXPECT_FALSE(missing) << "a missing program must still be reported";
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
  EXPECT_EQ(slurp(out), "200\n");
}

}  // namespace
}  // namespace flitz::desktop
