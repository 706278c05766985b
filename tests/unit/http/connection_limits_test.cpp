#include "http/connection_limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace flitz::http {
namespace {

namespace ip = boost::asio::ip;

TEST(ConnectionCap, LeavesDescriptorsForFilesAndTheProcess) {
  struct Case {
    std::uint64_t limit;
    std::size_t want;
  };
  const Case cases[] = {
      {1024, 720},         // (1024 - 64) * 3/4
      {20000, 14952},      // (20000 - 64) - 19936/4
      {1048576, 786384},   // Linux nr_open default
      {UINT64_MAX, 786384},  // "unlimited" is clamped, not wrapped
      {200, 102},          // just above the fixed reserve
      {128, 32},           // at twice the reserve: a quarter of the limit
      {8, 2},
      {1, 1},              // never 0: one connection is still served
      {0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionCapFor(c.limit), c.want) << "limit " << c.limit;
  }
}

TEST(PeerKey, MappedIPv4IsTheSamePeerAsPlainIPv4) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"::ffff:127.0.0.2", "127.0.0.2"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"127.0.0.2", "127.0.0.2"},
      {"::1", "::1"},
      {"fe80::1", "fe80::1"},
      {"::127.0.0.2", "::127.0.0.2"},  // IPv4-compatible is not mapped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peerKey(ip::make_address(c.in)), ip::make_address(c.want)) << c.in;
  }
}

TEST(ConnectionTable, PerPeerCapKeepsOtherPeersIn) {
  ConnectionTable table({10, 3});
  const auto greedy = ip::make_address("127.0.0.2");
  const auto greedyMapped = ip::make_address("::ffff:127.0.0.2");
  const auto other = ip::make_address("127.0.0.1");
  EXPECT_EQ(table.admit(greedy), Admission::admitted);
  EXPECT_EQ(table.admit(greedyMapped), Admission::admitted);
  EXPECT_EQ(table.admit(greedy), Admission::admitted);
  // The fourth from the same address, in either spelling, is refused and
  // not counted.
  EXPECT_EQ(table.admit(greedyMapped), Admission::peerFull);
  EXPECT_EQ(table.admit(greedy), Admission::peerFull);
  EXPECT_EQ(table.openFrom(greedy), 3u);
  EXPECT_EQ(table.open(), 3u);
  EXPECT_EQ(table.admit(other), Admission::admitted);
  // Closing one makes room for exactly one more.
  table.release(greedyMapped);
  EXPECT_EQ(table.admit(greedy), Admission::admitted);
  EXPECT_EQ(table.admit(greedy), Admission::peerFull);
}

TEST(ConnectionTable, TotalCapRefusesEveryoneUntilOneCloses) {
  ConnectionTable table({4, 2});
  for (const char* a : {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    ASSERT_EQ(table.admit(ip::make_address(a)), Admission::admitted) << a;
  }
  EXPECT_EQ(table.admit(ip::make_address("10.0.0.4")), Admission::serverFull);
  EXPECT_EQ(table.admit(ip::make_address("10.0.0.1")), Admission::serverFull);
  table.release(ip::make_address("10.0.0.3"));
  EXPECT_EQ(table.admit(ip::make_address("10.0.0.4")), Admission::admitted);
  EXPECT_EQ(table.open(), 4u);
}

TEST(ConnectionTable, ReleaseOfAPeerNeverAdmittedChangesNothing) {
  ConnectionTable table({4, 2});
  ASSERT_EQ(table.admit(ip::make_address("10.0.0.1")), Admission::admitted);
  EXPECT_FALSE(table.release(ip::make_address("10.0.0.9")));
  EXPECT_EQ(table.open(), 1u);
  table.release(ip::make_address("10.0.0.1"));
  EXPECT_FALSE(table.release(ip::make_address("10.0.0.1")));
  EXPECT_EQ(table.open(), 0u);
}

TEST(ConnectionTable, ReportsTheEndOfABurstOnce) {
  const std::size_t n = ConnectionTable::kBurst;
  ConnectionTable table({10 * n, 10 * n});
  const auto peer = ip::make_address("10.0.0.1");
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(table.admit(peer), Admission::admitted);
  int reports = 0;
  std::size_t openAtReport = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (table.release(peer)) {
      ++reports;
      openAtReport = table.open();
    }
  }
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(openAtReport, n / 4);

  // Fewer connections than a burst never report, however they come and go.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < n / 2; ++i) ASSERT_EQ(table.admit(peer), Admission::admitted);
    for (std::size_t i = 0; i < n / 2; ++i) EXPECT_FALSE(table.release(peer));
  }
}

}  // namespace
}  // namespace flitz::http
