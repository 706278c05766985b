/*
 * Checks that the received list keeps the newest 200 entries, newest first, and takes in each
 * batch as a unit even when several threads append at once.
 */
#include "transfer/received_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace flitz::transfer {
namespace {

std::vector<fileEntry> batch(const std::string& prefix, int n) {
  std::vector<fileEntry> out;
  for (int i = 1; i <= n; ++i) out.push_back(fileEntry{prefix + std::to_string(i), i, {}});
  return out;
}

std::vector<std::string> names(const std::vector<fileEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.Name);
  return out;
}

TEST(ReceivedList, KeepsTheNewest200NewestFirst) {
  // For {150, 100}, 250 entries go in and the oldest 50, b0-1 to b0-50, drop out. That leaves
  // b1-100 in front and b0-51 at the end.
  struct Case {
    std::vector<int> batches;
    std::string first, last;
    std::size_t size;
  } cases[] = {
      {{}, "", "", 0},
      {{3}, "b0-3", "b0-1", 3},
      {{250}, "b0-250", "b0-51", 200},
      {{150, 100}, "b1-100", "b0-51", 200},
      {{200, 1}, "b1-1", "b0-2", 200},
  };
  for (const auto& c : cases) {
    ReceivedList list;
    for (std::size_t i = 0; i < c.batches.size(); ++i) list.append(batch("b" + std::to_string(i) + "-", c.batches[i]));
    const auto got = names(list.newestFirst());
    ASSERT_EQ(got.size(), c.size) << testing::PrintToString(c.batches);
    // front() and back() are undefined on an empty vector.
    if (c.size == 0) continue;
    EXPECT_EQ(got.front(), c.first) << testing::PrintToString(c.batches);
    EXPECT_EQ(got.back(), c.last) << testing::PrintToString(c.batches);
  }
}

TEST(ReceivedList, BatchesOfConcurrentUploadsNeverInterleave) {
  ReceivedList list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&list, t] {
      for (int round = 0; round < 50; ++round) list.append(batch("t" + std::to_string(t) + "-", 5));
    });
  for (auto& th : threads) th.join();
  const auto got = names(list.newestFirst());
  ASSERT_EQ(got.size(), receivedMax);
  // Of the 2000 entries 200 remain, which is 40 whole batches of 5, so the cut falls between
  // batches. Newest first turns each batch round, so it reads 5 down to 1.
  for (std::size_t i = 0; i < got.size(); i += 5) {
    const std::string thread = got[i].substr(0, got[i].find('-'));
    for (int k = 0; k < 5; ++k) EXPECT_EQ(got[i + k], thread + "-" + std::to_string(5 - k)) << i;
  }
}

}  // namespace
}  // namespace flitz::transfer
