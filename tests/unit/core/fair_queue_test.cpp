/*
 * Checks in which order FairQueue hands out jobs and when it refuses them. Each test pushes
 * labelled jobs under a class and a peer address, then compares the labels popped or the push
 * results with a list. The order depends on class first and on turns between peers within a class;
 * the bounds depend on the peer, the class and the total.
 */
#include "core/fair_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flitz::core {
namespace {

using Push = FairQueue<std::string>::Push;

// A job of `cls` from the peer named by `peer` ("a", "b", ...), labelled
// as it should come out.
struct Job {
  JobClass cls;
  char peer;
  std::string label;
};

JobInfo infoOf(const Job& j) {
  return {.cls = j.cls, .key = boost::asio::ip::make_address("10.0.0." + std::to_string(j.peer - 'a' + 1))};
}

std::string joined(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) out += (out.empty() ? "" : " ") + l;
  return out;
}

constexpr auto D = JobClass::desktop;
constexpr auto U = JobClass::upload;
constexpr auto L = JobClass::listing;

// Peers of one class alternate, so a1 a2 a3 b1 c1 comes out as a1 b1 c1 a2 a3: once b and c are
// served, a has the rest to itself.
TEST(FairQueue, TakesClassesInOrderAndPeersInTurns) {
  struct Case {
    const char* what;
    std::vector<Job> pushed;
    std::string order;
  };
  const std::vector<Job> tenUploads = {
      {U, 'u', "u1"}, {U, 'u', "u2"}, {U, 'v', "v1"}, {U, 'v', "v2"}, {U, 'u', "u3"},
      {U, 'u', "u4"}, {U, 'v', "v3"}, {U, 'v', "v4"}, {U, 'u', "u5"}, {U, 'u', "u6"},
  };
  // The listing goes in first, so every upload taken before it counts as passing it over. After
  // the eight uploads u1 to v4 it gets its turn, ahead of u5 and u6.
  std::vector<Job> listingThenUploads = {{L, 'x', "x1"}};
  listingThenUploads.insert(listingThenUploads.end(), tenUploads.begin(), tenUploads.end());
  const Case cases[] = {
      {"desktop, then uploads, then listings", {{L, 'a', "l"}, {U, 'b', "u"}, {D, 'c', "d"}, {L, 'a', "l2"}}, "d u l l2"},
      {"one peer's pile waits behind the others' first jobs",
       {{L, 'a', "a1"}, {L, 'a', "a2"}, {L, 'a', "a3"}, {L, 'b', "b1"}, {L, 'c', "c1"}},
       "a1 b1 c1 a2 a3"},
      {"a peer's jobs stay in their order", {{U, 'a', "a1"}, {U, 'b', "b1"}, {U, 'a', "a2"}, {U, 'b', "b2"}},
       "a1 b1 a2 b2"},
      {"a listing passed over eight times gets the ninth turn", listingThenUploads,
       "u1 v1 u2 v2 u3 v3 u4 v4 x1 u5 u6"},
      {"desktop work is never behind a peer's pile",
       {{L, 'a', "a1"}, {L, 'a', "a2"}, {U, 'b', "b1"}, {D, 'c', "d1"}, {D, 'c', "d2"}},
       "d1 d2 b1 a1 a2"},
  };
  for (const auto& c : cases) {
    // Both bounds lie far above any case's number of jobs, so only the order is under test here.
    FairQueue<std::string> q(100, 100);
    for (const Job& j : c.pushed) {
      std::string item = j.label;
      ASSERT_EQ(q.push(infoOf(j), item, 0), Push::queued) << c.what << ": " << j.label;
    }
    std::vector<std::string> out;
    while (auto next = q.pop()) out.push_back(*next);
    EXPECT_EQ(joined(out), c.order) << c.what;
    EXPECT_TRUE(q.empty()) << c.what;
  }
}

// The cap per peer counts each class on its own, and spare raises both bounds: with total 1, cap 1
// and spare 2, three listings from one peer are queued. The fourth exceeds both bounds and is
// answered keyFull, so the peer's cap is reported before the total.
TEST(FairQueue, BoundsWaitingJobsPerPeerAndClassAndInAll) {
  struct Case {
    const char* what;
    std::size_t total, perKey, spare;
    std::vector<Job> pushed;
    std::vector<Push> expected;
  };
  const Case cases[] = {
      {"a peer's third listing is refused, another peer's first is not", 10, 2, 0,
       {{L, 'a', "1"}, {L, 'a', "2"}, {L, 'a', "3"}, {L, 'b', "4"}},
       {Push::queued, Push::queued, Push::keyFull, Push::queued}},
      {"a peer at its cap in listings still queues an upload write", 10, 2, 0,
       {{L, 'a', "1"}, {L, 'a', "2"}, {U, 'a', "3"}, {L, 'a', "4"}},
       {Push::queued, Push::queued, Push::queued, Push::keyFull}},
      {"jobs idle threads are about to take count against neither bound", 1, 1, 2,
       {{L, 'a', "1"}, {L, 'a', "2"}, {L, 'a', "3"}, {L, 'a', "4"}},
       {Push::queued, Push::queued, Push::queued, Push::keyFull}},
      {"the total refuses every peer once reached", 2, 5, 0,
       {{L, 'a', "1"}, {U, 'b', "2"}, {L, 'c', "3"}, {U, 'd', "4"}},
       {Push::queued, Push::queued, Push::full, Push::full}},
      {"the desktop's work is outside the total, not outside its cap", 1, 2, 0,
       {{L, 'a', "1"}, {L, 'b', "2"}, {D, 'c', "3"}, {D, 'c', "4"}, {D, 'c', "5"}},
       {Push::queued, Push::full, Push::queued, Push::queued, Push::keyFull}},
  };
  for (const auto& c : cases) {
    FairQueue<std::string> q(c.total, c.perKey);
    // The loop below uses one index for both lists, so unequal lengths have to stop the test
    // first.
    ASSERT_EQ(c.pushed.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < c.pushed.size(); ++i) {
      std::string item = c.pushed[i].label;
      const Push got = q.push(infoOf(c.pushed[i]), item, c.spare);
      EXPECT_EQ(got, c.expected[i]) << c.what << ": job " << c.pushed[i].label;
      // A refused job stays with the caller, who owes it an answer.
      if (got != Push::queued) {
        EXPECT_EQ(item, c.pushed[i].label) << c.what;
      }
    }
  }
}

TEST(FairQueue, ATakenJobMakesRoomForItsPeerAgain) {
  // With a cap of one, the peer's second job is refused until the first has been popped.
  FairQueue<std::string> q(10, 1);
  std::string first = "1", second = "2", third = "3";
  const JobInfo a{.cls = L, .key = boost::asio::ip::make_address("fd00::1")};
  ASSERT_EQ(q.push(a, first, 0), Push::queued);
  EXPECT_EQ(q.push(a, second, 0), Push::keyFull);
  EXPECT_EQ(q.pop(), "1");
  EXPECT_EQ(q.push(a, third, 0), Push::queued);
  EXPECT_EQ(q.size(), 1u);
  // drain hands over whatever is still waiting and leaves the queue empty, so the pop after it
  // returns nothing.
  EXPECT_EQ(q.drain(), std::vector<std::string>{"3"});
  EXPECT_FALSE(q.pop());
}

}  // namespace
}  // namespace flitz::core
