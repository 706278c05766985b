// The receipt sound worker: many requests, few sounds, no waiting.
#include "desktop/sound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace flitz::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The event loop the worker's timer runs on, with one thread of its own;
// declared before the worker so that it outlives it.
class Loop {
 public:
  Loop() : thread_([this] { ioc_.run(); }) {}
  ~Loop() {
    work_.reset();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::thread thread_;
};

// Polls (bounded) until `n` sounds have been played.
bool waitFor(const std::atomic<int>& played, int n, Clock::duration limit = 5s) {
  const auto end = Clock::now() + limit;
  while (played.load() < n && Clock::now() < end) std::this_thread::sleep_for(5ms);
  return played.load() >= n;
}

TEST(SoundWorker, RequestsDuringASoundAndItsGapGiveOneMoreSound) {
  std::atomic<int> played{0};
  std::atomic<bool> release{false};
  std::atomic<Clock::rep> firstAt{0}, secondAt{0};
  const auto start = Clock::now();
  Loop loop;
  SoundWorker worker(
      loop.executor(), [&] {
        const auto at = (Clock::now() - start).count();
        (played.load() == 0 ? firstAt : secondAt).store(at);
        ++played;
        while (!release.load()) std::this_thread::sleep_for(1ms);  // a slow player start
      },
      300ms);
  worker.request();
  ASSERT_TRUE(waitFor(played, 1));
  for (int i = 0; i < 100; ++i) worker.request();  // a peer's burst of uploads
  release = true;
  ASSERT_TRUE(waitFor(played, 2));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(played.load(), 2);  // the whole burst was folded into one sound
  EXPECT_GE(Clock::duration(secondAt.load() - firstAt.load()), 300ms);
}

TEST(SoundWorker, FirstRequestPlaysAtOnceAndNothingPlaysUnasked) {
  std::atomic<int> played{0};
  Loop loop;
  SoundWorker worker(loop.executor(), [&] { ++played; }, 1h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(played.load(), 0);
  worker.request();
  EXPECT_TRUE(waitFor(played, 1));  // not an hour later
}

TEST(SoundWorker, APlayerThatFailsDoesNotStopTheWorker) {
  std::atomic<int> tries{0};
  Loop loop;
  SoundWorker worker(
      loop.executor(), [&] {
        ++tries;
        throw std::runtime_error("no player");
      },
      10ms);
  worker.request();
  ASSERT_TRUE(waitFor(tries, 1));
  std::this_thread::sleep_for(30ms);
  worker.request();
  EXPECT_TRUE(waitFor(tries, 2));
}

TEST(SoundWorker, DestroyingAWaitingWorkerDoesNotWaitForTheGap) {
  std::atomic<int> played{0};
  const auto start = Clock::now();
  Loop loop;
  {
    SoundWorker worker(loop.executor(), [&] { ++played; }, 1h);
    worker.request();
    ASSERT_TRUE(waitFor(played, 1));
    worker.request();  // due in an hour
  }
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(played.load(), 1);
}

}  // namespace
}  // namespace flitz::desktop
