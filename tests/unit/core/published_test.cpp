// core::Published: readers keep the version they loaded; a writer replaces
// the value whole.
#include "core/published.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace flitz::core {
namespace {

// A value whose parts must agree: `copies` holds `version` (version % 61 + 1)
// times. A reader that saw one half of a store beside the other would find
// a mismatch.
struct Versioned {
  int version = 0;
  std::vector<int> copies;
};

Versioned make(int version) { return {version, std::vector<int>(static_cast<std::size_t>(version % 61 + 1), version)}; }

bool whole(const Versioned& v) {
  if (v.copies.size() != static_cast<std::size_t>(v.version % 61 + 1)) return false;
  for (int c : v.copies) {
    if (c != v.version) return false;
  }
  return true;
}

TEST(Published, AReaderKeepsItsVersionAcrossStoresAndTheLastReaderFreesIt) {
  Published<Versioned> live(make(1));
  std::shared_ptr<const Versioned> held = live.load();
  std::weak_ptr<const Versioned> watch = held;
  for (int v = 2; v <= 5; ++v) live.store(make(v));

  EXPECT_EQ(held->version, 1);
  EXPECT_TRUE(whole(*held));
  EXPECT_EQ(live.load()->version, 5);
  // Published itself no longer holds version 1: dropping the reader's
  // pointer frees it (nothing piles up behind a long-lived reader).
  held.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(Published, AStoredPointerIsTheOneReadersGet) {
  Published<std::string> live(std::string("erst"));
  auto mine = std::make_shared<const std::string>("dann");
  live.store(mine);
  EXPECT_EQ(live.load(), mine);  // the same object, not a copy
}

// Readers on several threads while one writer stores version after version:
// every version a reader sees is whole, and no reader ever sees an older
// version after a newer one.
TEST(Published, ConcurrentReadersSeeWholeVersionsInStoreOrder) {
  constexpr int kStores = 5000;
  Published<Versioned> live(make(0));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, backwards{0};
  std::atomic<long> reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      int seen = 0;
      while (!done.load(std::memory_order_relaxed)) {
        const auto v = live.load();
        if (!whole(*v)) torn.fetch_add(1);
        if (v->version < seen) backwards.fetch_add(1);
        seen = v->version;
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (int v = 1; v <= kStores; ++v) live.store(make(v));
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(live.load()->version, kStores);
}

}  // namespace
}  // namespace flitz::core
