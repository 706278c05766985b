#include "http/connection_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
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

TEST(ConnectionCap, LoopbackReserveIsAFewSlotsBeyondTheTotalAndNeverMostOfIt) {
  struct Case {
    std::uint64_t limit;
    std::size_t reserve;
  };
  const Case cases[] = {{1024, kLoopbackReserve}, {524288, kLoopbackReserve}, {128, 8}, {100, 6}, {8, 0}};
  for (const auto& c : cases) {
    const ConnectionCaps caps = connectionCapsFor(c.limit);
    EXPECT_EQ(caps.loopbackReserve, c.reserve) << "limit " << c.limit;
    EXPECT_EQ(caps.perPeer, kDescriptorsPerPeer);
    EXPECT_EQ(caps.total + caps.loopbackReserve, connectionCapFor(c.limit));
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

TEST(AdmissionKey, UnderPressureIPv4CountsByItsSlash24AndIPv6StaysByItsSlash64) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.0"},
      {"::ffff:192.168.1.200", "192.168.1.0"},
      {"192.168.2.20", "192.168.2.0"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"fe80::1%7", "fe80::%7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(groupKey(ip::make_address(c.in)), ip::make_address(c.want)) << c.in;
  }
}

TEST(DecideAdmission, PeerBudgetThenRoomThenTheSlash24UnderPressure) {
  // 8 shared, 2 more for loopback; a peer 3; under pressure from 6 on, when
  // a /24 may hold 4.
  const ConnectionCaps caps{8, 3, 2};
  ASSERT_EQ(groupBudget(caps), 4u);
  struct Case {
    const char* what;
    TableLoad load;  // used, fromPeer, fromGroup
    bool loopback;
    Admission result;
    std::size_t evict;
  };
  const Case cases[] = {
      {"empty", {0, 0, 0}, false, Admission::admitted, 0},
      {"room left", {5, 2, 2}, false, Admission::admitted, 0},
      {"peer at its budget", {3, 3, 3}, false, Admission::peerFull, 0},
      {"peer at its budget, table full", {8, 3, 8}, true, Admission::peerFull, 0},
      {"no pressure: phones sharing a /24 are not limited by it", {5, 0, 5}, false, Admission::admitted, 0},
      {"pressure, /24 within its budget", {6, 0, 3}, false, Admission::admitted, 0},
      {"pressure, /24 at its budget: makes room for itself", {6, 0, 4}, false, Admission::admitted, 1},
      {"pressure, /24 over budget, but loopback", {6, 0, 6}, true, Admission::admitted, 0},
      {"full for the LAN: one must go", {8, 0, 0}, false, Admission::admitted, 1},
      {"the reserve is beyond any LAN peer", {9, 0, 0}, false, Admission::admitted, 2},
      {"loopback takes the reserve", {8, 0, 0}, true, Admission::admitted, 0},
      {"loopback at the end of the reserve", {10, 0, 0}, true, Admission::admitted, 1},
      {"over full by files opened for loopback", {10, 0, 0}, false, Admission::admitted, 3},
  };
  for (const auto& c : cases) {
    const AdmissionDecision d = decideAdmission(caps, c.load, c.loopback);
    EXPECT_EQ(d.result, c.result) << c.what;
    EXPECT_EQ(d.evict, c.evict) << c.what;
  }
  EXPECT_EQ(decideAdmission({0, 3, 0}, {0, 0, 0}, true).result, Admission::serverFull);
}

const auto t0 = Clock::time_point{} + std::chrono::hours(1);

TEST(ChooseVictims, HeaviestHoldersFirstIdleThenLeastProgressAndNeverAFastTransfer) {
  using std::chrono::seconds;
  const Clock::time_point now = t0 + seconds(100);
  // A LAN /24 holding 60: A (30) and B (20) from one machine that took
  // addresses, phone P (2); /24 C holding 10; phone Q alone in its /24.
  std::vector<Candidate> lan = {
      // id, idle, loopback, sameKey, sameGroup, since, recent, peer, group
      {1, false, false, false, true, now - seconds(5), 1, 30, 60},     // A: a header byte
      {2, false, false, false, true, now - seconds(20), 0, 30, 60},    // A: stalled body
      {3, false, false, false, true, now - seconds(20), 0, 20, 60},    // B: stalled body
      {4, true, false, false, true, now - seconds(1), 0, 2, 60},       // P: not asked yet
      {5, false, false, false, true, now - seconds(10), 3 << 20, 2, 60},  // P: Wi-Fi upload
      {6, true, false, false, false, now - seconds(29), 0, 10, 10},    // C: idle
      {7, false, true, false, false, now - seconds(50), 0, 3, 3},      // the desktop, waiting
      {8, false, false, false, false, now - seconds(3), 100, 2, 2},    // Q: slow, light
  };
  struct Case {
    const char* what;
    Asker asker;
    std::vector<std::size_t> sameKey;  // indexes of the asker's own connections
    bool sameGroup;                    // the asker is in the LAN /24
    std::size_t count;
    std::vector<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"a new phone in the LAN /24", {1, 61}, {}, true, 3, {2, 1, 3}},
      {"as many as there are: P's idle one last of the /24, never a fast transfer, the desktop or a lighter /24",
       {1, 61}, {}, true, 10, {2, 1, 3, 4}},
      {"A itself churns only its own, never a lighter holder's idle one", {31, 61}, {0, 1}, true, 10, {2, 1}},
      {"a newcomer of an empty /24 may close light Q's slow one, last", {1, 1}, {}, false, 10,
       {2, 1, 3, 4, 6, 8}},
  };
  for (const auto& c : cases) {
    std::vector<Candidate> candidates = lan;
    for (auto& cand : candidates) {
      if (!c.sameGroup) cand.sameGroup = false;
    }
    for (std::size_t i : c.sameKey) candidates[i].sameKey = true;
    EXPECT_EQ(chooseVictims(candidates, c.asker, c.count, now, seconds(30)), c.want) << c.what;
  }
  // Nothing idle and nobody slower or heavier: nothing to close.
  std::vector<Candidate> busy = {lan[4], lan[6]};
  EXPECT_TRUE(chooseVictims(busy, {1, 1}, 1, now, seconds(30)).empty());
  // Many addresses of one /24 trickling heads hold as little each as a
  // phone does: X and Y two heads each; Z uploads slowly but above the
  // minimum rate; the phone holds one keep-alive connection, idle for a
  // moment between two requests.
  const std::vector<Candidate> slash24 = {
      {1, false, false, false, true, now - seconds(5), 1, 2, 9},          // X: a head, a byte so far
      {2, false, false, false, true, now - seconds(8), 1, 2, 9},          // Y: the same, older
      {3, true, false, false, true, now - seconds(0), 0, 1, 9},           // the phone, between requests
      {4, false, false, false, true, now - seconds(10), 20 << 10, 2, 9},  // Z: 2 KiB/s
  };
  struct Equal {
    const char* what;
    Asker asker;
    bool phoneAsks;  // the asker is the phone (its idle connection is its own)
    std::vector<std::uint64_t> want;
  };
  const std::vector<Equal> equals = {
      {"an address holding more than the rest closes nothing", {3, 10}, false, {}},
      {"an equal address closes the slow heads, not Z, not the lighter phone", {2, 10}, false, {2, 1}},
      {"the phone's second connection: the slow heads, then its own idle one", {2, 10}, true, {2, 1, 3}},
      {"a new phone: the slow heads, then Z, then the phone's idle one",
       {1, 10}, false, {2, 1, 4, 3}},
  };
  for (const auto& c : equals) {
    std::vector<Candidate> candidates = slash24;
    candidates[2].sameKey = c.phoneAsks;
    EXPECT_EQ(chooseVictims(candidates, c.asker, 4, now, seconds(30)), c.want) << c.what;
  }
  // Among one holder's connections, one idle long enough goes before a
  // slow head, and one idle only just after it; one admitted only just,
  // its first request likely in its socket, goes last, even before a
  // keep-alive one that went idle later.
  std::vector<Candidate> tiers = {
      {1, true, false, false, true, now - seconds(1), 0, 4, 4},
      {2, false, false, false, true, now - seconds(8), 1, 4, 4},
      {3, true, false, false, true, now - seconds(6), 0, 4, 4},
      {4, true, false, false, true, now - seconds(2), 0, 4, 4, true},
  };
  EXPECT_EQ(chooseVictims(tiers, {1, 1}, 4, now, seconds(30)), (std::vector<std::uint64_t>{3, 2, 1, 4}));
  // One that never sent a request is no longer spared once it has waited.
  tiers[3].since = now - seconds(7);
  EXPECT_EQ(chooseVictims(tiers, {1, 1}, 4, now, seconds(30)), (std::vector<std::uint64_t>{4, 3, 2, 1}));
}

TEST(Progress, CountsWhatMovedInAboutTheLastWindow) {
  using std::chrono::seconds;
  Progress p(seconds(30));
  EXPECT_EQ(p.recent(t0), 0u);
  p.moved(100, t0);
  EXPECT_EQ(p.recent(t0 + seconds(10)), 100u);
  p.moved(50, t0 + seconds(20));  // a new half-window slot
  EXPECT_EQ(p.recent(t0 + seconds(25)), 150u);
  EXPECT_EQ(p.recent(t0 + seconds(36)), 50u);  // the older slot is out
  EXPECT_EQ(p.recent(t0 + seconds(50)), 0u);
  p.moved(1, t0 + seconds(100));  // after a long pause nothing old counts
  EXPECT_EQ(p.recent(t0 + seconds(101)), 1u);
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

using std::chrono::seconds;

ConnectionTable::Ticket admitAt(ConnectionTable& table, const char* peer, int second,
                                int* closedBy = nullptr, int mark = 0,
                                const Progress* progress = nullptr) {
  ConnectionTable::Closer closer;
  if (closedBy) closer = [closedBy, mark] { *closedBy = mark; };
  return table.admit(ip::make_address(peer), closer, t0 + seconds(second), progress);
}

// A connection that moves like a phone on Wi-Fi.
// The table only points at a connection's Progress: these live as long as
// the test program.
const Progress* fast(int second) {
  static std::deque<Progress> made;
  Progress& p = made.emplace_back(seconds(30));
  p.moved(std::uint64_t{1} << 30, t0 + seconds(second));
  return &p;
}

TEST(ConnectionTable, PerPeerBudgetKeepsOtherPeersIn) {
  ConnectionTable table({10, 3, 0});
  std::vector<ConnectionId> greedy;
  // The same peer in any spelling, and any address of its /64.
  for (const char* a : {"127.0.0.2", "::ffff:127.0.0.2", "127.0.0.2"}) {
    auto t = admitAt(table, a, 0);
    ASSERT_EQ(t.result, Admission::admitted) << a;
    greedy.push_back(t.id);
  }
  EXPECT_EQ(admitAt(table, "::ffff:127.0.0.2", 0).result, Admission::peerFull);
  EXPECT_EQ(table.heldBy(ip::make_address("127.0.0.2")), 3u);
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

TEST(ConnectionTable, FilesCountInThePeersBudgetAndTheTotal) {
  ConnectionTable table({6, 3, 0});
  auto a = admitAt(table, "10.0.0.1", 0);
  ASSERT_TRUE(table.busy(a.id, t0));
  EXPECT_TRUE(table.openFile(a.id, t0).granted);
  EXPECT_EQ(table.used(), 2u);
  EXPECT_EQ(table.heldBy(ip::make_address("10.0.0.1")), 2u);
  // Socket and file: one connection more fits the peer's budget, not two.
  EXPECT_EQ(admitAt(table, "10.0.0.1", 1).result, Admission::admitted);
  EXPECT_EQ(admitAt(table, "10.0.0.1", 1).result, Admission::peerFull);
  EXPECT_FALSE(table.openFile(a.id, t0).granted);
  table.fileClosed(a.id);
  EXPECT_EQ(table.used(), 2u);
  EXPECT_TRUE(table.openFile(a.id, t0).granted);
  // A connection released with its file still counted gives both back.
  table.release(a.id);
  EXPECT_EQ(table.used(), 1u);
  EXPECT_EQ(table.heldBy(ip::make_address("10.0.0.1")), 1u);
}

TEST(ConnectionTable, FullTableClosesIdleConnectionsLongestIdleFirstAmongEqualHolders) {
  ConnectionTable table({4, 4, 0});
  int closed = 0;
  auto a = admitAt(table, "10.0.0.1", 0, &closed, 1);
  auto b = admitAt(table, "10.0.0.2", 1, &closed, 2, fast(1));
  auto c = admitAt(table, "10.0.0.3", 2, &closed, 3);
  auto d = admitAt(table, "10.0.0.4", 3, &closed, 4);
  // a serves a request and is idle again at 10 s; b is busy with a fast
  // transfer; c has been idle longest now.
  ASSERT_TRUE(table.busy(a.id, t0 + seconds(5)));
  table.idle(a.id, t0 + seconds(10));
  ASSERT_TRUE(table.busy(b.id, t0 + seconds(1)));

  auto e = admitAt(table, "10.0.0.5", 11, nullptr, 0, fast(11));
  ASSERT_EQ(e.result, Admission::admitted);
  ASSERT_EQ(e.evicted.size(), 1u);
  e.evicted[0]();
  EXPECT_EQ(closed, 3);
  EXPECT_EQ(table.open(), 4u);
  // The evicted connection learns it when its request arrives; its own
  // release later counts nothing twice.
  EXPECT_FALSE(table.busy(c.id, t0 + seconds(11)));
  EXPECT_FALSE(table.release(c.id));
  EXPECT_EQ(table.open(), 4u);

  // Next in line: d (idle since 3 s), then a (idle again since 10 s).
  auto f = admitAt(table, "10.0.0.6", 12, nullptr, 0, fast(12));
  ASSERT_EQ(f.evicted.size(), 1u);
  f.evicted[0]();
  EXPECT_EQ(closed, 4);
  auto g = admitAt(table, "10.0.0.7", 13, nullptr, 0, fast(13));
  ASSERT_EQ(g.evicted.size(), 1u);
  g.evicted[0]();
  EXPECT_EQ(closed, 1);

  // Only fast transfers left: none of them goes.
  for (auto [id, at] : {std::pair{e.id, 11}, {f.id, 12}, {g.id, 13}}) ASSERT_TRUE(table.busy(id, t0 + seconds(at)));
  EXPECT_EQ(admitAt(table, "10.0.0.8", 14).result, Admission::serverFull);
  EXPECT_EQ(table.open(), 4u);
}

TEST(ConnectionTable, ABurstOfNewcomersClosesKeepAliveConnectionsBeforeOnesNotYetRead) {
  // Thousands of clients connect and send at once into a full table: the
  // one admitted a moment ago has its request in its socket, the one served
  // a moment ago is only waiting; closing the first fails a request.
  ConnectionTable table({2, 4, 0});
  int closed = 0;
  auto served = admitAt(table, "10.0.0.1", 0, &closed, 1);
  ASSERT_TRUE(table.busy(served.id, t0 + seconds(1)));
  table.idle(served.id, t0 + seconds(2));
  auto waiting = admitAt(table, "10.0.0.2", 1, &closed, 2);  // admitted before the other went idle
  auto e = admitAt(table, "10.0.0.3", 3);
  ASSERT_EQ(e.result, Admission::admitted);
  ASSERT_EQ(e.evicted.size(), 1u);
  e.evicted[0]();
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(table.busy(waiting.id, t0 + seconds(3)));
}

TEST(ConnectionTable, ManyAddressesOfOneSlash24MakeRoomForAPhoneUnderPressure) {
  // 16 shared; under pressure from 12 on, when a /24 may hold 8.
  ConnectionTable table({16, 4, 0});
  std::vector<int> closed;
  int mark = 0;
  auto closerFor = [&closed](int m) { return [&closed, m] { closed.push_back(m); }; };
  // Three "machines" of one /24, each with four stalled uploads. No
  // pressure while they come in: phones sharing a /24 are not limited.
  for (const char* a : {"10.0.0.100", "10.0.0.101", "10.0.0.102"}) {
    for (int i = 0; i < 4; ++i) {
      auto t = table.admit(ip::make_address(a), closerFor(++mark), t0 + seconds(mark));
      ASSERT_EQ(t.result, Admission::admitted) << a;
      ASSERT_TRUE(t.evicted.empty()) << a;
      ASSERT_TRUE(table.busy(t.id, t0 + seconds(mark)));
    }
  }
  ASSERT_TRUE(underPressure(table.caps(), table.used()));
  // Another address of the /24: the table has room, but the /24 is over
  // its budget, so one of its own heaviest and slowest makes room.
  auto more = table.admit(ip::make_address("10.0.0.103"), closerFor(99), t0 + seconds(20));
  ASSERT_EQ(more.result, Admission::admitted);
  ASSERT_EQ(more.evicted.size(), 1u);
  more.evicted[0]();
  EXPECT_EQ(closed, std::vector<int>{1});
  // A phone in the same /24 gets in the same way, at the cost of the
  // heaviest address (10.0.0.101 holds four, 10.0.0.100 three now).
  auto phone = table.admit(ip::make_address("10.0.0.7"), closerFor(100), t0 + seconds(21), fast(21));
  ASSERT_EQ(phone.result, Admission::admitted);
  ASSERT_EQ(phone.evicted.size(), 1u);
  phone.evicted[0]();
  EXPECT_EQ(closed, (std::vector<int>{1, 5}));
  // Another /24 is not held back by this one.
  auto other = table.admit(ip::make_address("10.0.1.7"), closerFor(101), t0 + seconds(22));
  EXPECT_EQ(other.result, Admission::admitted);
  EXPECT_TRUE(other.evicted.empty());
  EXPECT_EQ(table.used(), 13u);
}

TEST(ConnectionTable, LanFilesNeverEnterTheLoopbackReserve) {
  ConnectionTable table({4, 8, 2});
  std::vector<ConnectionId> lan;
  for (int i = 0; i < 2; ++i) {
    auto t = admitAt(table, "192.168.1.50", 0, nullptr, 0, fast(0));
    ASSERT_EQ(t.result, Admission::admitted);
    ASSERT_TRUE(table.busy(t.id, t0));
    ASSERT_TRUE(table.openFile(t.id, t0).granted);
    lan.push_back(t.id);
  }
  // The shared part is full of fast transfers: no third file, no newcomer.
  auto third = admitAt(table, "192.168.1.50", 0);
  EXPECT_EQ(third.result, Admission::serverFull);
  EXPECT_FALSE(table.openFile(lan[0], t0).granted);
  EXPECT_EQ(admitAt(table, "192.168.1.51", 1).result, Admission::serverFull);
  EXPECT_EQ(table.used(), 4u);
  // The desktop still gets in, and may open a file there.
  auto desk = admitAt(table, "127.0.0.1", 1, nullptr, 0, fast(1));
  ASSERT_EQ(desk.result, Admission::admitted);
  ASSERT_TRUE(table.busy(desk.id, t0 + seconds(1)));
  EXPECT_TRUE(table.openFile(desk.id, t0 + seconds(1)).granted);
  EXPECT_EQ(admitAt(table, "::1", 1).result, Admission::serverFull);
  EXPECT_EQ(table.used(), 6u);
}

TEST(ConnectionTable, ClosingForALanPeerNamesThoseWhoHoldTheMostAtMostOnceAMinute) {
  ConnectionTable table({4, 4, 0});
  for (const char* a : {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"}) {
    ASSERT_EQ(admitAt(table, a, 0).result, Admission::admitted);
  }
  auto first = admitAt(table, "10.0.1.1", 10);
  ASSERT_EQ(first.result, Admission::admitted);
  EXPECT_EQ(first.crowd.used, 4u);  // as it was found full
  ASSERT_GE(first.crowd.top.size(), 2u);
  EXPECT_EQ(first.crowd.top[0].address, ip::make_address("10.0.0.0"));
  EXPECT_EQ(first.crowd.top[0].prefix, 24u);
  EXPECT_EQ(first.crowd.top[0].descriptors, 4u);
  bool namesThePeer = false;
  for (const Holder& h : first.crowd.top) {
    namesThePeer |= h.address == ip::make_address("10.0.0.1") && h.prefix == 32 && h.descriptors == 3;
  }
  EXPECT_TRUE(namesThePeer);
  EXPECT_TRUE(admitAt(table, "10.0.1.2", 40).crowd.top.empty());
  EXPECT_FALSE(admitAt(table, "10.0.1.3", 71).crowd.top.empty());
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
  EXPECT_EQ(table.heldBy(ip::make_address("10.0.0.1")), 0u);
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
