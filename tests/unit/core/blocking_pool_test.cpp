#include "core/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace flitz::core {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// A door a job waits at until the test opens it; a job never waits longer
// than `limit`, so a broken test fails instead of hanging.
class Gate {
 public:
  void open() { opened_.set_value(); }
  bool waitOpen(std::chrono::milliseconds limit = 5s) { return ready_.wait_for(limit) == std::future_status::ready; }

 private:
  std::promise<void> opened_;
  std::shared_future<void> ready_ = opened_.get_future().share();
};

// Runs ioc until `done` holds or five seconds have passed.
template <class Pred>
void runUntil(net::io_context& ioc, Pred done) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < end) {
    ioc.run_for(10ms);
    ioc.restart();
  }
}

TEST(BlockingPool, ResultsComeBackOnTheAwaitingStrandWhileTheLoopStaysFree) {
  BlockingPool pool(2, 8);
  net::io_context ioc;
  auto strand = net::make_strand(ioc);
  const auto loopThread = std::this_thread::get_id();
  Gate timerFired;
  std::thread::id jobThread;
  bool done = false;

  // The job blocks until a timer on the awaiting io_context has fired: it
  // can only end if the one thread running that loop was not held by it.
  net::steady_timer timer(ioc, 20ms);
  timer.async_wait([&](auto) { timerFired.open(); });

  net::co_spawn(
      strand,
      [&]() -> net::awaitable<void> {
        auto blocking = [&] {
          jobThread = std::this_thread::get_id();
          return timerFired.waitOpen() ? 42 : -1;
        };
        const auto number = co_await pool.run(blocking);
        EXPECT_TRUE(strand.running_in_this_thread());
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        EXPECT_EQ(number.value(), 42);

        auto moveOnly = [] { return std::make_unique<std::string>("Foto.heic"); };
        const auto text = co_await pool.run(moveOnly);
        EXPECT_EQ(*text.value(), "Foto.heic");

        int touched = 0;
        auto nothingBack = [&] { touched = 7; };
        const auto none = co_await pool.run(nothingBack);
        EXPECT_TRUE(none);
        EXPECT_EQ(touched, 7);  // the job worked on the coroutine's own local
        done = true;
      },
      net::detached);
  ioc.run();  // returns only once the coroutine ended: pending jobs count as work
  EXPECT_TRUE(done);
  EXPECT_NE(jobThread, loopThread);
}

// A program that writes nothing keeps no disk thread: threads start when a
// job finds none idle, never beyond the bound, and end after idling.
TEST(BlockingPool, ThreadsStartOnDemandAndEndAfterIdling) {
  BlockingPool pool(2, 8, 50ms);
  EXPECT_EQ(pool.threads(), 0u);
  net::io_context ioc;
  Gate mayEnd;
  int asked = 0;
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
          auto job = [&] { return mayEnd.waitOpen() ? 1 : 0; };
          ++asked;
          done += (co_await pool.run(job)).value();
        },
        net::detached);
  }
  // All three handed in, not just the first still waiting for its thread:
  // on a loaded machine the loop may hand in one job per turn.
  runUntil(ioc, [&] { return asked == 3 && pool.queued() == 1; });
  EXPECT_EQ(pool.threads(), 2u);
  mayEnd.open();
  runUntil(ioc, [&] { return done == 3; });
  EXPECT_EQ(done, 3);

  const auto end = std::chrono::steady_clock::now() + 5s;
  while (pool.threads() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0u);

  // And a later job starts one again.
  bool again = false;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        auto job = [] { return 5; };
        again = (co_await pool.run(job)).value() == 5;
      },
      net::detached);
  runUntil(ioc, [&] { return again; });
  EXPECT_TRUE(again);
}

// The exception ends in the pool, but not unseen: one line names the job.
TEST(BlockingPool, AJobsExceptionIsLoggedOnceAndComesBackAsAnError) {
  std::mutex mu;
  std::vector<std::string> lines;
  BlockingPool pool(1, 8, 10s, 0, [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  net::io_context ioc;
  std::optional<Result<int>> thrown, odd, after;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        auto throwing = []() -> int { throw std::runtime_error("Platte weg"); };
        thrown = co_await pool.run(JobInfo{.what = "Outbox-Liste"}, throwing);
        auto throwsAnInt = []() -> int { throw 7; };
        odd = co_await pool.run(JobInfo{.cls = JobClass::upload, .what = "Upload: schreiben"}, throwsAnInt);
        auto fine = [] { return 1; };
        after = co_await pool.run(fine);
      },
      net::detached);
  ioc.run();
  ASSERT_TRUE(thrown && odd && after);
  EXPECT_EQ(thrown->error(), PoolError::jobFailed);
  EXPECT_EQ(odd->error(), PoolError::jobFailed);
  ASSERT_TRUE(*after);
  EXPECT_EQ(**after, 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"Hintergrundarbeit fehlgeschlagen (Outbox-Liste): Platte weg",
                                             "Hintergrundarbeit fehlgeschlagen (Upload: schreiben): unbekannter Fehler"}));
}

// With its one thread held, the pool takes the waiting jobs as the fair
// queue orders them: the desktop's first, then uploads, then listings with
// the peers in turns; and a peer beyond its share is refused while another
// peer's job still queues.
TEST(BlockingPool, WaitingJobsRunByClassAndPeersTurnAndAPeerHasItsShare) {
  BlockingPool pool(1, 100, 10s, 2);
  net::io_context ioc;
  Gate started, mayEnd;
  std::vector<std::string> ran;  // written by the one pool thread only
  std::vector<std::string> refused;
  int finished = 0;
  auto submit = [&](std::string label, JobClass cls, const char* peer, std::function<void()> body = {}) {
    const JobInfo info{.cls = cls, .key = net::ip::make_address(peer)};
    net::co_spawn(
        ioc,
        [&, label, info, body]() -> net::awaitable<void> {
          auto job = [&ran, label, body] {
            if (body) body();
            ran.push_back(label);
          };
          const auto out = co_await pool.run(info, job);
          if (!out) refused.push_back(label);
          ++finished;
        },
        net::detached);
  };
  submit("hold", JobClass::listing, "10.0.0.9", [&] {
    started.open();
    mayEnd.waitOpen();
  });
  runUntil(ioc, [&] { return started.waitOpen(0ms); });
  ASSERT_TRUE(started.waitOpen(0ms));
  submit("a1", JobClass::listing, "10.0.0.1");
  submit("a2", JobClass::listing, "10.0.0.1");
  submit("a3", JobClass::listing, "10.0.0.1");  // beyond a's share of 2
  submit("b1", JobClass::listing, "10.0.0.2");
  submit("upload", JobClass::upload, "10.0.0.3");
  submit("settings", JobClass::desktop, "127.0.0.1");
  runUntil(ioc, [&] { return pool.queued() == 5 && refused.size() == 1; });
  EXPECT_EQ(refused, std::vector<std::string>{"a3"});
  mayEnd.open();
  runUntil(ioc, [&] { return finished == 7; });
  EXPECT_EQ(ran, (std::vector<std::string>{"hold", "settings", "upload", "a1", "b1", "a2"}));
}

// A job that answers with a result<> of its own: its error is the job's
// answer, not a failure of the pool (a settings check refused, not a 503).
TEST(BlockingPool, AJobsOwnErrorResultIsItsValueOnThePoolAndInline) {
  BlockingPool pool(1, 8);
  net::io_context ioc;
  using Checked = flitz::Result<int>;
  std::optional<Result<Checked>> pooled, inlined;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        auto refuse = [] { return Checked(std::make_error_code(std::errc::not_a_directory)); };
        pooled = co_await pool.run(refuse);
        inlined = co_await runBlocking(nullptr, JobInfo{}, refuse);
      },
      net::detached);
  ioc.run();
  for (const auto* o : {&pooled, &inlined}) {
    ASSERT_TRUE(o->has_value() && **o);
    EXPECT_EQ((**o)->error(), std::errc::not_a_directory);
  }
}

TEST(BlockingPool, RunBlockingWithoutAPoolGivesTheSameOutcomesInline) {
  net::io_context ioc;
  std::optional<Result<int>> value, thrown;
  std::optional<Result<void>> none;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        auto seven = [] { return 7; };
        value = co_await runBlocking(nullptr, JobInfo{}, seven);
        auto throwing = []() -> int { throw std::runtime_error("x"); };
        thrown = co_await runBlocking(nullptr, JobInfo{}, throwing);
        auto nothing = [] {};
        none = co_await runBlocking(nullptr, JobInfo{}, nothing);
      },
      net::detached);
  ioc.run();
  ASSERT_TRUE(value && thrown && none);
  EXPECT_EQ(**value, 7);
  EXPECT_EQ(thrown->error(), PoolError::jobFailed);
  EXPECT_TRUE(*none);
}

TEST(BlockingPool, AFastJobPassesASlowOneOnAnotherThread) {
  BlockingPool pool(2, 8);
  net::io_context ioc;
  Gate slowMayEnd;
  bool fastDone = false, slowDone = false;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        auto slow = [&] { return slowMayEnd.waitOpen(); };
        co_await pool.run(slow);
        slowDone = true;
      },
      net::detached);
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        auto fast = [] { return 1; };
        co_await pool.run(fast);
        fastDone = true;
      },
      net::detached);
  runUntil(ioc, [&] { return fastDone; });
  EXPECT_TRUE(fastDone);
  EXPECT_FALSE(slowDone);
  slowMayEnd.open();
  runUntil(ioc, [&] { return slowDone; });
  EXPECT_TRUE(slowDone);
}

TEST(BlockingPool, AJobBeyondTheQueueLimitIsRefusedAtOnce) {
  BlockingPool pool(1, 1);
  net::io_context ioc;
  Gate started, mayEnd;
  std::optional<Result<int>> first, queued, refused;
  auto await = [&](std::function<int()> job, std::optional<Result<int>>& into) {
    net::co_spawn(
        ioc, [&pool, job = std::move(job), &into]() -> net::awaitable<void> { into = co_await pool.run(job); },
        net::detached);
  };
  await(
      [&] {
        started.open();
        return mayEnd.waitOpen() ? 1 : -1;
      },
      first);
  runUntil(ioc, [&] { return started.waitOpen(0ms); });  // the one thread is busy now
  ASSERT_TRUE(started.waitOpen(0ms));

  std::atomic<bool> refusedRan = false;
  await([] { return 2; }, queued);
  runUntil(ioc, [&] { return pool.queued() == 1; });
  await(
      [&] {
        refusedRan = true;
        return 3;
      },
      refused);
  runUntil(ioc, [&] { return refused.has_value(); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), PoolError::busy);
  EXPECT_EQ(pool.queued(), 1u);
  EXPECT_FALSE(first || queued);

  mayEnd.open();
  runUntil(ioc, [&] { return first && queued; });
  ASSERT_TRUE(first && queued);
  EXPECT_EQ(**first, 1);
  EXPECT_EQ(**queued, 2);
  EXPECT_EQ(pool.queued(), 0u);
  EXPECT_FALSE(refusedRan);
}

TEST(BlockingPool, AJobEndingAfterItsAwaitingLoopStoppedIsHarmless) {
  BlockingPool pool(1, 4);
  Gate mayEnd;
  std::atomic<bool> jobEnded = false;
  bool resumed = false;
  auto frameAlive = std::make_shared<int>(0);
  std::weak_ptr<int> frameWatch = frameAlive;
  {
    net::io_context ioc;
    net::co_spawn(
        ioc,
        [&, held = std::move(frameAlive)]() -> net::awaitable<void> {
          std::string buffer(64 * 1024, 'x');  // what the job works on
          auto job = [&] {
            const bool opened = mayEnd.waitOpen();
            buffer.assign(buffer.size(), 'y');
            jobEnded = true;
            return opened;
          };
          co_await pool.run(job);
          resumed = true;
          (void)held;
        },
        net::detached);
    ioc.run_for(20ms);
    ioc.stop();  // the service ends while the job still runs
    mayEnd.open();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!jobEnded && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(jobEnded);
    EXPECT_FALSE(frameWatch.expired());  // the pending completion holds the coroutine
  }  // destroying the loop drops the completion it never ran, and the coroutine with it
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(frameWatch.expired());
}

TEST(BlockingPool, DestroyingThePoolFailsWaitingJobsWithoutRunningThem) {
  net::io_context ioc;
  std::optional<Result<int>> running, waiting;
  std::atomic<bool> waitingRan = false;
  {
    BlockingPool pool(1, 4);
    Gate started;
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
          auto job = [&] {
            started.open();
            // Long enough for the destructor below to take the queue first.
            std::this_thread::sleep_for(300ms);
            return 1;
          };
          running = co_await pool.run(job);
        },
        net::detached);
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
          auto job = [&] {
            waitingRan = true;
            return 2;
          };
          waiting = co_await pool.run(job);
        },
        net::detached);
    runUntil(ioc, [&] { return started.waitOpen(0ms) && pool.queued() == 1; });
    ASSERT_EQ(pool.queued(), 1u);
  }  // the running job ends, the waiting one is failed, the thread is joined
  ioc.restart();
  ioc.run();
  ASSERT_TRUE(running && waiting);
  EXPECT_EQ(**running, 1);
  EXPECT_EQ(waiting->error(), PoolError::stopped);
  EXPECT_FALSE(waitingRan);
}

}  // namespace
}  // namespace flitz::core
