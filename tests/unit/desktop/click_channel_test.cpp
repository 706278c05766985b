#include "desktop/click_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace flitz::desktop {
namespace {

// Spins (without sleeping a fixed time) until a waiter sits in wait().
void untilWaiting(ClickChannel& channel) {
  while (!channel.hasWaiter()) std::this_thread::yield();
}

TEST(ClickChannel, ClickWithoutWaiterIsDropped) {
  ClickChannel channel;
  EXPECT_FALSE(channel.offer(7));
  auto got = std::async(std::launch::async, [&] { return channel.wait(); });
  untilWaiting(channel);
  // Had the first click been kept, the waiter would see 7 now.
  EXPECT_TRUE(channel.offer(8));
  EXPECT_EQ(got.get(), 8);
}

TEST(ClickChannel, ClicksWhileTheWaiterIsBusyAreDropped) {
  ClickChannel channel;
  auto first = std::async(std::launch::async, [&] { return channel.wait(); });
  untilWaiting(channel);
  EXPECT_TRUE(channel.offer(1));
  // The slot is taken until the waiter picks it up; a second click is lost.
  EXPECT_FALSE(channel.offer(2));
  EXPECT_EQ(first.get(), 1);
  EXPECT_FALSE(channel.offer(3));  // busy: nobody waits

  auto second = std::async(std::launch::async, [&] { return channel.wait(); });
  untilWaiting(channel);
  EXPECT_TRUE(channel.offer(4));
  EXPECT_EQ(second.get(), 4);
}

// The tray's start-up: serving begins only once the click loop listens, so
// the first click after start is never dropped.
TEST(ClickChannel, StartUpWaitEndsOnlyOnceATaskWaitsAndThatTaskTakesTheNextClick) {
  ClickChannel channel;
  auto startUp = std::async(std::launch::async, [&] { channel.waitForWaiter(); });
  EXPECT_EQ(startUp.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  auto loop = std::async(std::launch::async, [&] { return channel.wait(); });
  startUp.get();
  EXPECT_TRUE(channel.offer(5));
  EXPECT_EQ(loop.get(), 5);
}

}  // namespace
}  // namespace flitz::desktop
