#include "http/deadline.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace flitz::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr auto kNever = Clock::time_point::max();
const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

// header 20 s (grace 10 s), idle 30 s, 1 KiB/s over 30 s.
const Deadlines kLimits{};
const Deadlines& limits() { return kLimits; }

TEST(RateBudget, KeepsPeersThatAverageTheRateAndEndsTheOthers) {
  // One step: wait `waited`, then `bytes` arrive. left: the budget after it.
  struct Step {
    Clock::duration waited;
    std::uint64_t bytes;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Clock::duration left;
  };
  const std::vector<Case> cases = {
      {"nothing yet: the whole allowance", {}, seconds(30)},
      {"a stall spends it one for one", {{seconds(12), 0}}, seconds(18)},
      {"never below zero", {{seconds(40), 0}}, seconds(0)},
      {"a byte buys 1/rate", {{seconds(10), 1024}}, seconds(21)},
      {"earning stops at the allowance", {{seconds(1), 10 << 20}}, seconds(30)},
      {"exactly the rate holds steady", {{seconds(5), 5 * 1024}, {seconds(5), 5 * 1024}}, seconds(30)},
      {"half the rate loses half the time", {{seconds(10), 5 * 1024}, {seconds(10), 5 * 1024}}, seconds(20)},
      {"a byte every 25 s is cut in the second wait",
       {{seconds(25), 1}, {seconds(25), 1}},
       milliseconds(1)},
      {"a burst does not excuse a stall of a whole allowance", {{seconds(0), 100 << 20}, {seconds(30), 0}},
       seconds(0)},
  };
  for (const auto& c : cases) {
    RateBudget b(seconds(30));
    for (const auto& s : c.steps) {
      b.spend(s.waited);
      b.earn(s.bytes, 1024, seconds(30));
    }
    EXPECT_NEAR(std::chrono::duration<double>(b.left()).count(), std::chrono::duration<double>(c.left).count(),
                0.01)
        << c.what;
  }
}

TEST(RateBudget, WithoutARateAnyByteRestoresTheAllowance) {
  RateBudget b(seconds(30));
  b.spend(seconds(29));
  b.earn(1, 0, seconds(30));
  EXPECT_EQ(b.left(), seconds(30));
}

TEST(ConnectionDeadline, NothingIsDueBeforeTheFirstWait) {
  ConnectionDeadline d(limits());
  EXPECT_EQ(d.due(), kNever);
  EXPECT_FALSE(d.expired(t0 + std::chrono::hours(1000)));
}

TEST(ConnectionDeadline, IdleConnectionIsDueAfterTheIdleLimit) {
  ConnectionDeadline d(limits());
  d.awaitRequest(t0);
  EXPECT_EQ(d.due(), t0 + seconds(30));
  EXPECT_FALSE(d.expired(t0 + seconds(29)));
  EXPECT_TRUE(d.expired(t0 + seconds(30)));
}

TEST(ConnectionDeadline, HeaderGetsItsGraceThenMustKeepTheRateUpToItsLimit) {
  struct Case {
    const char* what;
    int bytesPerSecond;  // from the first byte on, one delivery a second
    Clock::duration cutAfter;
  };
  const Case cases[] = {
      {"a byte now and then: cut after the grace", 0, seconds(10)},
      {"a trickle below the rate: a little later", 256, milliseconds(13333)},
      // 10 s of grace, then 1 KiB/s holds it up until the header limit.
      {"at the rate: cut at the limit however it comes", 1024, seconds(20)},
  };
  for (const auto& c : cases) {
    ConnectionDeadline d(limits());
    d.awaitRequest(t0);
    d.requestBegun(t0 + seconds(5));
    Clock::time_point now = t0 + seconds(5);
    d.moved(1, now);
    while (!d.expired(now + seconds(1)) && now < t0 + seconds(100)) {
      now += seconds(1);
      d.moved(static_cast<std::uint64_t>(c.bytesPerSecond), now);
      d.requestBegun(now);  // every read of the header reports it again
    }
    EXPECT_NEAR(std::chrono::duration<double>(d.due() - (t0 + seconds(5))).count(),
                std::chrono::duration<double>(c.cutAfter).count(), 1.0)
        << c.what;
  }
}

TEST(ConnectionDeadline, HandlerTimeSpendsNothing) {
  ConnectionDeadline d(limits());
  d.requestBegun(t0);
  d.headerDone();
  EXPECT_EQ(d.due(), kNever);
  // A minute of disk work between two short waits: the budget is untouched.
  d.awaitStream(t0 + seconds(1));
  d.streamDone(t0 + seconds(2));
  EXPECT_EQ(d.due(), kNever);
  d.awaitStream(t0 + seconds(62));
  EXPECT_EQ(d.due(), t0 + seconds(62) + seconds(29));
}

TEST(ConnectionDeadline, SlowSteadyTransferIsNeverCut) {
  ConnectionDeadline d(limits());
  d.requestBegun(t0);
  d.headerDone();
  // An hour of body or reply at 8 KiB/s in bursts of 40 KiB every 5 s,
  // as a rate-limited client sends.
  for (int s = 0; s < 3600; s += 5) {
    d.awaitStream(t0 + seconds(s));
    ASSERT_FALSE(d.expired(t0 + seconds(s + 5))) << "at " << s;
    d.streamDone(t0 + seconds(s + 5));
    d.moved(40 * 1024, t0 + seconds(s + 5));
  }
}

TEST(ConnectionDeadline, TrickleBelowTheRateIsCutThoughEveryByteArrivesInTime) {
  ConnectionDeadline d(limits());
  d.requestBegun(t0);
  d.headerDone();
  // One byte every 25 s: the old "any byte restarts the clock" kept it forever.
  int s = 0;
  for (; s < 3600; s += 25) {
    d.awaitStream(t0 + seconds(s));
    if (d.expired(t0 + seconds(s + 25))) break;
    d.streamDone(t0 + seconds(s + 25));
    d.moved(1, t0 + seconds(s + 25));
  }
  EXPECT_EQ(s, 25);
}

TEST(ConnectionDeadline, StalledTransferIsCutAfterTheWindow) {
  ConnectionDeadline d(limits());
  d.requestBegun(t0);
  d.moved(500, t0);
  d.headerDone();
  d.moved(1 << 20, t0 + seconds(1));  // a fast start buys no more than the window
  d.awaitStream(t0 + seconds(100));
  EXPECT_EQ(d.due(), t0 + seconds(130));
  EXPECT_TRUE(d.expired(t0 + seconds(130)));
}

TEST(ConnectionDeadline, NextRequestStartsFreshLimits) {
  ConnectionDeadline d(limits());
  d.requestBegun(t0);
  d.headerDone();
  d.awaitStream(t0 + seconds(1));
  d.streamDone(t0 + seconds(29));  // nearly all of the first budget spent
  d.awaitRequest(t0 + seconds(30));
  EXPECT_EQ(d.due(), t0 + seconds(60));
  // The second request's header counts from its own first byte.
  d.requestBegun(t0 + seconds(40));
  EXPECT_EQ(d.due(), t0 + seconds(50));
  // streamDone outside a stream wait leaves the header limits alone.
  d.streamDone(t0 + seconds(41));
  EXPECT_EQ(d.due(), t0 + seconds(50));
  d.headerDone();
  d.awaitStream(t0 + seconds(42));
  EXPECT_EQ(d.due(), t0 + seconds(72));
}

}  // namespace
}  // namespace flitz::http
