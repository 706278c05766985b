// The notice worker: one notification per landing, bursts folded together.
#include "desktop/notifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace flitz::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Names = std::vector<std::string>;

// Records what the worker shows; show() can be held to act as a slow server.
struct Recorder {
  // Guards shown and at, which the show callback fills while the test thread reads them.
  std::mutex mu;
  std::vector<Notice> shown;
  std::vector<Clock::time_point> at;
  // Atomic and not under mu, so the test can release a held callback without taking the lock.
  std::atomic<bool> hold{false};

  // The callback captures this, so each test declares its Recorder before the worker; locals are
  // destroyed in reverse order, and the worker goes first.
  std::function<void(const Notice&)> show() {
    return [this](const Notice& n) {
      {
        // The lock covers only the recording. Holding it through the wait below would block
        // count(), and waitFor could not see the notification that is being held.
        std::lock_guard lock(mu);
        shown.push_back(n);
        at.push_back(Clock::now());
      }
      while (hold.load()) std::this_thread::sleep_for(1ms);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return shown.size();
  }
  // Polls until n notifications were recorded or the limit has passed, so a worker that shows
  // nothing fails the test instead of hanging it.
  bool waitFor(std::size_t n, Clock::duration limit = 5s) {
    const auto end = Clock::now() + limit;
    while (count() < n && Clock::now() < end) std::this_thread::sleep_for(5ms);
    // Counts once more, so a notification that arrives just as the time runs out still passes.
    return count() >= n;
  }
};

// The gap of an hour is far beyond the five seconds of waitFor, so the test passes only if the gap
// does not delay the first notification.
TEST(NoticeWorker, FirstLandingShowsAtOnceWithItsTextAndFiles) {
  Recorder rec;
  NoticeWorker worker(rec.show(), 1h);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rec.count(), 0u);  // nothing unasked
  worker.received("/home/a/Downloads", Names{"Foto.heic"}, 1);
  ASSERT_TRUE(rec.waitFor(1));  // not an hour later
  EXPECT_EQ(rec.shown[0], (Notice{{"Flitzbox: 1 Datei empfangen", "Foto.heic"}, {"/home/a/Downloads/Foto.heic"}}));
}

// While the first notification is held, 50 landings and one pickup pile up. They must come out as
// two notifications, one per kind, with the landings first.
TEST(NoticeWorker, ABurstDuringTheGapBecomesOneNotificationPerKind) {
  Recorder rec;
  rec.hold = true;  // the first notification is slow to show
  NoticeWorker worker(rec.show(), 300ms);
  worker.received("/d", Names{"a.jpg"}, 1);
  ASSERT_TRUE(rec.waitFor(1));
  for (int i = 0; i < 50; ++i) worker.received("/d", Names{"b" + std::to_string(i) + ".jpg"}, 1);
  worker.pickedUp("/out", "Bericht.pdf");
  rec.hold = false;
  ASSERT_TRUE(rec.waitFor(3));
  // Times are taken on entry to show(), so this checks the distance from one start to the next.
  EXPECT_GE(rec.at[1] - rec.at[0], 300ms);
  // Longer than the 300 ms gap, so a surplus notification would have time to appear before the
  // count is checked.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(rec.count(), 3u);  // the burst and the pickup, each folded into one
  EXPECT_EQ(rec.shown[1].text, (NoticeText{"Flitzbox: 50 Dateien empfangen", "b0.jpg, b1.jpg, b2.jpg, …"}));
  EXPECT_EQ(rec.shown[2], (Notice{{"Vom Handy abgeholt: Bericht.pdf", ""}, {"/out/Bericht.pdf"}}));
}

// The pause of 120 ms is well over the 50 ms gap, so the second landing finds nothing to fold with
// and its count starts again at 1.
TEST(NoticeWorker, SeparateLandingsAfterTheGapEachGetTheirOwn) {
  Recorder rec;
  NoticeWorker worker(rec.show(), 50ms);
  worker.received("/d", Names{"a.jpg", "b.jpg"}, 2);
  ASSERT_TRUE(rec.waitFor(1));
  std::this_thread::sleep_for(120ms);
  worker.received("/d", Names{"c.jpg"}, 1);
  ASSERT_TRUE(rec.waitFor(2));
  EXPECT_EQ(rec.shown[0].text.summary, "Flitzbox: 2 Dateien empfangen");
  EXPECT_EQ(rec.shown[1].text.summary, "Flitzbox: 1 Datei empfangen");
}

TEST(NoticeWorker, AFailingServiceDoesNotStopTheWorkerAndEmptyLandingsShowNothing) {
  std::atomic<int> tries{0};
  NoticeWorker worker(
      [&](const Notice&) {
        // Counted before the throw, so tries shows that the callback was reached even though it
        // never returns normally.
        ++tries;
        throw std::runtime_error("no service");
      },
      10ms);
  worker.received("/d", Names{}, 0);  // an upload that stored nothing
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tries.load(), 0);
  worker.received("/d", Names{"a"}, 1);
  // One deadline serves both polling loops, which bounds them to five seconds together.
  const auto end = Clock::now() + 5s;
  while (tries.load() < 1 && Clock::now() < end) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(30ms);
  // Only a worker that survived the first exception can bring tries to 2.
  worker.pickedUp("/o", "b");
  while (tries.load() < 2 && Clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tries.load(), 2);
}

// Each text keeps a notification of its own. Of the 25 texts sent while the first is held, "Nr. 0"
// to "Nr. 4" are dropped and "Nr. 5" to "Nr. 24" are shown, in order.
TEST(NoticeWorker, TextsAreNeverFoldedAndOnlyTheNewestWaitingOnesKept) {
  Recorder rec;
  rec.hold = true;  // the first notification is slow to show
  NoticeWorker worker(rec.show(), 0s);
  worker.text("erster");
  ASSERT_TRUE(rec.waitFor(1));
  for (int i = 0; i < 25; ++i) worker.text("Nr. " + std::to_string(i));
  worker.received("/d", Names{"a.txt"}, 1);
  rec.hold = false;
  // The 2 stands for "erster", which was already being shown, and for the landing of a.txt.
  ASSERT_TRUE(rec.waitFor(2 + NoticeWorker::kTextsWaiting));
  std::this_thread::sleep_for(50ms);
  // Held to the end of the test, so shown is read directly below; count() would lock the same
  // mutex a second time.
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.shown.size(), 2 + NoticeWorker::kTextsWaiting);
  EXPECT_EQ(rec.shown[0].copy, "erster");
  // The landing was reported after all the texts, yet it is shown before the ones that wait.
  EXPECT_EQ(rec.shown[1].text.summary, "Flitzbox: 1 Datei empfangen");
  EXPECT_EQ(rec.shown[2].copy, "Nr. 5");  // the five oldest waiting ones were dropped
  EXPECT_EQ(rec.shown.back().copy, "Nr. 24");
}

}  // namespace
}  // namespace flitz::desktop
