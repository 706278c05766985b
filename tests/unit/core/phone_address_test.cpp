#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/phone_address.hpp"

using namespace flitz::core;

TEST(PhoneAddress, HoldsTheCurrentAndTheStartUpAddressBesideLoopback) {
  const std::set<std::string> loopback{"127.0.0.1:5757", "localhost:5757", "[::1]:5757"};
  const struct {
    const char* startup;
    const char* current;
    std::set<std::string> extra;  // beside the three loopback names
  } cases[] = {
      {"192.168.1.20", "192.168.1.20", {"192.168.1.20:5757"}},
      {"192.168.1.20", "10.0.0.7", {"192.168.1.20:5757", "10.0.0.7:5757"}},
      // Started without a network: the fallback is one of the loopback names.
      {"127.0.0.1", "127.0.0.1", {}},
      {"127.0.0.1", "10.0.0.7", {"10.0.0.7:5757"}},
  };
  for (const auto& c : cases) {
    const PhoneAddress a = makePhoneAddress(c.startup, c.current);
    std::set<std::string> want = loopback;
    want.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(a.allowedHosts, want) << c.startup << " -> " << c.current;
    EXPECT_EQ(a.ip, c.current);
    EXPECT_EQ(a.phoneURL, std::string("http://") + c.current + ":5757");
  }
}

TEST(PhoneAddress, AllowsEveryOwnAddressButNeverTheUnspecifiedOne) {
  const PhoneAddress a =
      makePhoneAddress("192.168.77.1", "192.168.77.1", {"192.168.77.1", "10.8.0.2", "0.0.0.0", ""});
  const std::set<std::string> want{"192.168.77.1:5757", "10.8.0.2:5757", "127.0.0.1:5757",
                                   "localhost:5757", "[::1]:5757"};
  EXPECT_EQ(a.allowedHosts, want);
  EXPECT_EQ(a.phoneURL, "http://192.168.77.1:5757");
}

// `flitzbox senden` prints the pickup URL and "/qr/abholen" encodes it; both
// build it here, so the address a phone scans is the one the page carries.
TEST(PhoneAddress, PickupUrlIsThePhoneUrlWithTheAbholenPath) {
  const struct {
    const char* ip;
    const char* phone;
    const char* pickup;
  } cases[] = {
      {"192.168.1.20", "http://192.168.1.20:5757", "http://192.168.1.20:5757/abholen"},
      {"127.0.0.1", "http://127.0.0.1:5757", "http://127.0.0.1:5757/abholen"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phoneUrlFor(c.ip), c.phone) << c.ip;
    EXPECT_EQ(pickupUrl(phoneUrlFor(c.ip)), c.pickup) << c.ip;
    EXPECT_EQ(pickupUrl(makePhoneAddress(c.ip, c.ip).phoneURL), c.pickup) << c.ip;
  }
}

TEST(LivePhoneAddress, AReaderKeepsTheVersionItLoadedAcrossAnUpdate) {
  LivePhoneAddress live(makePhoneAddress("192.168.1.20", "192.168.1.20"));
  const auto before = live.load();
  live.store(makePhoneAddress("192.168.1.20", "10.0.0.7"));
  const auto after = live.load();

  EXPECT_EQ(before->phoneURL, "http://192.168.1.20:5757");
  EXPECT_EQ(before->allowedHosts.count("10.0.0.7:5757"), 0u);
  EXPECT_EQ(after->phoneURL, "http://10.0.0.7:5757");
  EXPECT_EQ(after->allowedHosts.count("10.0.0.7:5757"), 1u);
  EXPECT_EQ(after->allowedHosts.count("192.168.1.20:5757"), 1u);
}

// Readers on several threads while the address flips back and forth: every
// version a reader sees is whole (its URL, address and host set agree), and
// the writer reads back what it stored.
TEST(LivePhoneAddress, ConcurrentReadersSeeOnlyWholeVersions) {
  const char* const addresses[] = {"10.0.0.7", "172.16.5.9", "192.168.178.44"};
  LivePhoneAddress live(makePhoneAddress("192.168.1.20", "192.168.1.20"));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        const auto a = live.load();
        const bool whole = a->phoneURL == "http://" + a->ip + ":5757" &&
                           a->allowedHosts.count(a->ip + ":5757") == 1 &&
                           a->allowedHosts.count("192.168.1.20:5757") == 1 &&
                           a->allowedHosts.size() == (a->ip == "192.168.1.20" ? 4u : 5u);
        if (!whole) torn.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (int i = 0; i < 3000; ++i) {
    const char* ip = addresses[i % 3];
    live.store(makePhoneAddress("192.168.1.20", ip));
    // The writer's own next read sees what it stored.
    EXPECT_EQ(live.load()->ip, ip);
  }
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}
