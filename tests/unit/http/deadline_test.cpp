#include "http/deadline.hpp"

#include <gtest/gtest.h>

namespace flitz::http {
namespace {

using std::chrono::seconds;
constexpr auto kNever = Clock::time_point::max();
const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

Deadlines limits() { return {seconds(20), seconds(30), seconds(60)}; }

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

TEST(ConnectionDeadline, TrickledHeaderIsNotExtendedByItsBytes) {
  ConnectionDeadline d(limits());
  d.awaitRequest(t0);
  d.requestBegun(t0 + seconds(5));
  // Every further byte of the header block reports the request again.
  for (int s = 6; s < 25; ++s) d.requestBegun(t0 + seconds(s));
  EXPECT_EQ(d.due(), t0 + seconds(25));
  EXPECT_TRUE(d.expired(t0 + seconds(25)));
}

TEST(ConnectionDeadline, HandlerTimeHasNoLimit) {
  ConnectionDeadline d(limits());
  d.requestBegun(t0);
  d.headerDone();
  EXPECT_EQ(d.due(), kNever);
  // A finished socket wait goes back to the handler's own time.
  d.awaitStream(t0 + seconds(1));
  d.streamDone();
  EXPECT_EQ(d.due(), kNever);
}

TEST(ConnectionDeadline, MovingTransferIsNeverCut) {
  ConnectionDeadline d(limits());
  d.requestBegun(t0);
  d.headerDone();
  // An hour of body or reply, one byte every 59 seconds.
  for (int s = 0; s < 3600; s += 59) {
    d.awaitStream(t0 + seconds(s));
    EXPECT_FALSE(d.expired(t0 + seconds(s + 59))) << "at " << s;
    d.streamDone();
  }
}

TEST(ConnectionDeadline, StalledTransferIsCutAfterTheProgressLimit) {
  ConnectionDeadline d(limits());
  d.requestBegun(t0);
  d.headerDone();
  d.awaitStream(t0 + seconds(100));
  EXPECT_EQ(d.due(), t0 + seconds(160));
  EXPECT_TRUE(d.expired(t0 + seconds(160)));
}

TEST(ConnectionDeadline, NextRequestStartsFreshLimits) {
  ConnectionDeadline d(limits());
  d.requestBegun(t0);
  d.headerDone();
  d.awaitStream(t0 + seconds(1));
  d.streamDone();
  d.awaitRequest(t0 + seconds(2));
  EXPECT_EQ(d.due(), t0 + seconds(32));
  // The second request's header limit counts from its own first byte.
  d.requestBegun(t0 + seconds(10));
  EXPECT_EQ(d.due(), t0 + seconds(30));
  // streamDone outside a stream wait leaves the header limit alone.
  d.streamDone();
  EXPECT_EQ(d.due(), t0 + seconds(30));
}

}  // namespace
}  // namespace flitz::http
