#include "http/connection_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace flitz::http {
namespace {

namespace ip = boost::asio::ip;

TEST(ConnectionCap, SizedForALanAndLeavesADescriptorPerConnectionForItsFile) {
  struct Case {
    std::uint64_t limit;
    std::size_t want;
  };
  const Case cases[] = {
      {1024, 480},          // (1024 - 64) / 2
      {4096, 2016},         // (4096 - 64) / 2
      {8256, kMaxConnections},  // exactly reaches the LAN ceiling
      {20000, kMaxConnections},
      {524288, kMaxConnections},  // a desktop's usual hard limit
      {UINT64_MAX, kMaxConnections},  // "unlimited"
      {200, 68},            // just above the fixed reserve
      {128, 32},            // at twice the reserve: a quarter of the limit
      {8, 2},
      {1, 1},               // never 0: one connection is still served
      {0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionCapFor(c.limit), c.want) << "limit " << c.limit;
  }
}

TEST(ConnectionCap, LoopbackReserveIsAFewSlotsAndNeverTheWholeTable) {
  struct Case {
    std::uint64_t limit;
    std::size_t reserve;
  };
  const Case cases[] = {{1024, kLoopbackReserve}, {524288, kLoopbackReserve}, {128, 8}, {100, 6}, {8, 0}};
  for (const auto& c : cases) {
    const ConnectionCaps caps = connectionCapsFor(c.limit);
    EXPECT_EQ(caps.loopbackReserve, c.reserve) << "limit " << c.limit;
    EXPECT_EQ(caps.perPeer, kConnectionsPerPeer);
    EXPECT_EQ(caps.total, connectionCapFor(c.limit));
  }
}

TEST(AdmissionKey, IPv6CountsByItsSlash64AndIPv4ByItsAddress) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},  // the next /64 is another peer
      {"fe80::1234:5678:9abc:def0", "fe80::"},
      {"fe80::1%7", "fe80::%7"},  // link-local: the scope (the link) is kept
      {"::1", "::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admissionKey(ip::make_address(c.in)), ip::make_address(c.want)) << c.in;
  }
  EXPECT_NE(admissionKey(ip::make_address("fe80::1%7")), admissionKey(ip::make_address("fe80::1%8")));
}

TEST(DecideAdmission, PeerCapThenRoomThenEvictionOfIdleConnections) {
  const ConnectionCaps caps{10, 3, 2};
  struct Case {
    const char* what;
    TableLoad load;
    bool loopback;
    Admission result;
    std::size_t evict;
  };
  const Case cases[] = {
      {"empty", {0, 0, 0}, false, Admission::admitted, 0},
      {"room left", {7, 2, 0}, false, Admission::admitted, 0},
      {"peer at its cap", {3, 3, 3}, false, Admission::peerFull, 0},
      {"peer at its cap, table full", {10, 3, 5}, false, Admission::peerFull, 0},
      {"reserve reached, one idle goes", {8, 0, 1}, false, Admission::admitted, 1},
      {"reserve reached, none idle", {8, 0, 0}, false, Admission::serverFull, 0},
      {"reserve reached, loopback takes it", {8, 0, 0}, true, Admission::admitted, 0},
      {"loopback at the total, one idle goes", {10, 0, 4}, true, Admission::admitted, 1},
      {"loopback at the total, none idle", {10, 0, 0}, true, Admission::serverFull, 0},
      {"over full by transfers, three go", {10, 0, 3}, false, Admission::admitted, 3},
      {"over full by transfers, too few idle", {10, 0, 2}, false, Admission::serverFull, 0},
  };
  for (const auto& c : cases) {
    const AdmissionDecision d = decideAdmission(caps, c.load, c.loopback);
    EXPECT_EQ(d.result, c.result) << c.what;
    EXPECT_EQ(d.evict, c.evict) << c.what;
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

const auto t0 = Clock::time_point{} + std::chrono::hours(1);

ConnectionTable::Ticket admitAt(ConnectionTable& table, const char* peer, int second,
                                int* closedBy = nullptr, int mark = 0) {
  ConnectionTable::Closer closer;
  if (closedBy) closer = [closedBy, mark] { *closedBy = mark; };
  return table.admit(ip::make_address(peer), closer, t0 + std::chrono::seconds(second));
}

TEST(ConnectionTable, PerPeerCapKeepsOtherPeersIn) {
  ConnectionTable table({10, 3, 0});
  std::vector<ConnectionId> greedy;
  // The same peer in any spelling, and any address of its /64.
  for (const char* a : {"127.0.0.2", "::ffff:127.0.0.2", "127.0.0.2"}) {
    auto t = admitAt(table, a, 0);
    ASSERT_EQ(t.result, Admission::admitted) << a;
    greedy.push_back(t.id);
  }
  EXPECT_EQ(admitAt(table, "::ffff:127.0.0.2", 0).result, Admission::peerFull);
  EXPECT_EQ(table.openFrom(ip::make_address("127.0.0.2")), 3u);
  for (const char* a : {"2001:db8::1", "2001:db8::2", "2001:db8::ffff:1"}) {
    ASSERT_EQ(admitAt(table, a, 0).result, Admission::admitted) << a;
  }
  EXPECT_EQ(admitAt(table, "2001:db8::9:9:9", 0).result, Admission::peerFull);
  EXPECT_EQ(admitAt(table, "2001:db8:0:1::9", 0).result, Admission::admitted);
  EXPECT_EQ(table.open(), 7u);
  // Closing one makes room for exactly one more.
  table.release(greedy[1]);
  EXPECT_EQ(admitAt(table, "127.0.0.2", 0).result, Admission::admitted);
  EXPECT_EQ(admitAt(table, "127.0.0.2", 0).result, Admission::peerFull);
}

TEST(ConnectionTable, FullTableClosesTheLongestIdleConnectionForANewcomer) {
  ConnectionTable table({4, 4, 0});
  int closed = 0;
  auto a = admitAt(table, "10.0.0.1", 0, &closed, 1);
  auto b = admitAt(table, "10.0.0.2", 1, &closed, 2);
  auto c = admitAt(table, "10.0.0.3", 2, &closed, 3);
  auto d = admitAt(table, "10.0.0.4", 3, &closed, 4);
  // a serves a request and is idle again at 10 s; b is busy; c has been
  // idle longest now.
  ASSERT_TRUE(table.busy(a.id));
  table.idle(a.id, t0 + std::chrono::seconds(10));
  ASSERT_TRUE(table.busy(b.id));

  auto e = admitAt(table, "10.0.0.5", 11);
  ASSERT_EQ(e.result, Admission::admitted);
  ASSERT_EQ(e.evicted.size(), 1u);
  e.evicted[0]();
  EXPECT_EQ(closed, 3);
  EXPECT_EQ(table.open(), 4u);
  // The evicted connection learns it when its request arrives; its own
  // release later counts nothing twice.
  EXPECT_FALSE(table.busy(c.id));
  EXPECT_FALSE(table.release(c.id));
  EXPECT_EQ(table.open(), 4u);

  // Next in line: d (idle since 3 s), then a (idle again since 10 s).
  auto f = admitAt(table, "10.0.0.6", 12);
  ASSERT_EQ(f.evicted.size(), 1u);
  f.evicted[0]();
  EXPECT_EQ(closed, 4);
  auto g = admitAt(table, "10.0.0.7", 13);
  ASSERT_EQ(g.evicted.size(), 1u);
  g.evicted[0]();
  EXPECT_EQ(closed, 1);

  // Only busy connections left besides e, f, g (idle): busy ones never go.
  for (auto id : {e.id, f.id, g.id}) ASSERT_TRUE(table.busy(id));
  EXPECT_EQ(admitAt(table, "10.0.0.8", 14).result, Admission::serverFull);
  EXPECT_EQ(table.open(), 4u);
}

TEST(ConnectionTable, LoopbackReserveKeepsTheDesktopInWhenNothingIsIdle) {
  ConnectionTable table({6, 8, 2});
  for (int i = 0; i < 4; ++i) {
    auto t = admitAt(table, "192.168.1.50", 0);
    ASSERT_EQ(t.result, Admission::admitted);
    ASSERT_TRUE(table.busy(t.id));
  }
  EXPECT_EQ(admitAt(table, "192.168.1.51", 1).result, Admission::serverFull);
  EXPECT_EQ(admitAt(table, "127.0.0.1", 1).result, Admission::admitted);
  EXPECT_EQ(admitAt(table, "::1", 1).result, Admission::admitted);
  EXPECT_EQ(table.open(), 6u);
}

TEST(ConnectionTable, FilesOfTransfersCountAgainstTheTotal) {
  ConnectionTable table({4, 4, 0});
  auto a = admitAt(table, "10.0.0.1", 0);
  auto b = admitAt(table, "10.0.0.2", 1);
  ASSERT_TRUE(table.busy(a.id));
  table.fileOpened(a.id);
  EXPECT_EQ(table.used(), 3u);
  // One more connection fits; the next needs b (idle) to go.
  ASSERT_EQ(admitAt(table, "10.0.0.3", 2).evicted.size(), 0u);
  auto d = admitAt(table, "10.0.0.4", 3);
  ASSERT_EQ(d.result, Admission::admitted);
  EXPECT_EQ(d.evicted.size(), 1u);
  EXPECT_FALSE(table.busy(b.id));
  table.fileClosed(a.id);
  EXPECT_EQ(table.used(), 3u);
  // A connection released with its file still counted gives both back.
  table.fileOpened(a.id);
  table.release(a.id);
  EXPECT_EQ(table.used(), 2u);
}

TEST(ConnectionTable, ReleaseOfAConnectionNeverAdmittedChangesNothing) {
  ConnectionTable table({4, 2, 0});
  auto a = admitAt(table, "10.0.0.1", 0);
  ASSERT_EQ(a.result, Admission::admitted);
  EXPECT_FALSE(table.release(a.id + 100));
  EXPECT_EQ(table.open(), 1u);
  table.release(a.id);
  EXPECT_FALSE(table.release(a.id));
  EXPECT_EQ(table.open(), 0u);
  EXPECT_EQ(table.openFrom(ip::make_address("10.0.0.1")), 0u);
}

TEST(ConnectionTable, ReportsTheEndOfABurstOnce) {
  const std::size_t n = ConnectionTable::kBurst;
  ConnectionTable table({10 * n, 10 * n, 0});
  std::vector<ConnectionId> ids;
  for (std::size_t i = 0; i < n; ++i) {
    auto t = admitAt(table, "10.0.0.1", 0);
    ASSERT_EQ(t.result, Admission::admitted);
    ids.push_back(t.id);
  }
  int reports = 0;
  std::size_t openAtReport = 0;
  for (auto id : ids) {
    if (table.release(id)) {
      ++reports;
      openAtReport = table.open();
    }
  }
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(openAtReport, n / 4);

  // Fewer connections than a burst never report, however they come and go.
  for (int round = 0; round < 3; ++round) {
    ids.clear();
    for (std::size_t i = 0; i < n / 2; ++i) ids.push_back(admitAt(table, "10.0.0.1", 0).id);
    for (auto id : ids) EXPECT_FALSE(table.release(id));
  }
}

TEST(ConnectionTable, IdleSweepClosesOnlyThoseIdleLongEnoughAndSaysWhenTheNextIsDue) {
  using std::chrono::seconds;
  ConnectionTable table({10, 10, 0});
  std::vector<int> closed;
  auto closerFor = [&closed](int mark) { return [&closed, mark] { closed.push_back(mark); }; };
  auto a = table.admit(ip::make_address("10.0.0.1"), closerFor(1), t0);
  auto b = table.admit(ip::make_address("10.0.0.2"), closerFor(2), t0 + seconds(1));
  auto c = table.admit(ip::make_address("10.0.0.3"), closerFor(3), t0 + seconds(2));
  // a serves a request and goes idle again later than the others.
  ASSERT_TRUE(table.busy(a.id));
  table.idle(a.id, t0 + seconds(5));

  auto swept = table.expireIdle(t0 + seconds(1));  // idle since 1 s or earlier
  for (auto& close : swept.closers) close();
  EXPECT_EQ(closed, std::vector<int>{2});
  ASSERT_TRUE(swept.next.has_value());
  EXPECT_EQ(*swept.next, t0 + seconds(2));
  EXPECT_FALSE(table.release(b.id));  // counted out by the sweep already
  EXPECT_FALSE(table.busy(b.id));

  // A busy connection is never swept, however long it works.
  ASSERT_TRUE(table.busy(c.id));
  closed.clear();
  swept = table.expireIdle(t0 + seconds(100));
  for (auto& close : swept.closers) close();
  EXPECT_EQ(closed, std::vector<int>{1});
  EXPECT_FALSE(swept.next.has_value());
  EXPECT_EQ(table.open(), 1u);
}

}  // namespace
}  // namespace flitz::http
