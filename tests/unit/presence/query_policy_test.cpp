/*
 * Checks the rules that decide whether a packet is read and whether a reply goes out. A source has
 * to be on the link of the interface it arrived on, a record is multicast at most once per second
 * and interface, a unicast destination gets one reply per second, and each source has a byte
 * budget. The limiters take the current time as an argument, so the tests move through
 * milliseconds without sleeping. They also keep state between calls, which makes the order of the
 * steps in a table part of the test.
 */
#include "presence/query_policy.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "presence/service_records.hpp"

namespace flitz::presence {
namespace {

using namespace std::chrono_literals;

// IPv4 is tried first, so the text alone decides which alternative the variant holds. Text of
// neither family records a failure that quotes it.
SourceAddress address(const char* text) {
  Ipv4 a4{};
  if (inet_pton(AF_INET, text, a4.data()) == 1) return a4;
  Ipv6 a6{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a6.data()), 1) << text;
  return a6;
}

// std::get throws when the text is of the other family, so an address in the wrong column stops
// the test instead of being compared as something else.
Ipv4Subnet net4(const char* text, unsigned length) { return {std::get<Ipv4>(address(text)), length}; }
Ipv6Subnet net6(const char* text, unsigned length) { return {std::get<Ipv6>(address(text)), length}; }

// The interfaces as the responder gets them: through selectInterfaces, which
// hands on every subnet of an interface, announced or not.
std::vector<NetInterface> links() {
  // lo and vpn0 are not multicast-capable and drop out in the selection. The cases for interfaces
  // 1 and 4 below rely on that.
  const std::vector<InterfaceRecord> machine = {
      {"lo", 1, true, false, {net4("127.0.0.1", 8)}, {net6("::1", 128)}},
      {"eth0", 2, true, true, {net4("192.168.1.20", 24)},
       {net6("fe80::1", 64), net6("2001:db8:1::20", 64)}},
      {"wlan0", 3, true, true, {net4("10.20.0.5", 16), net4("172.16.0.9", 32)},
       {net6("fe80::3", 64)}},
      {"vpn0", 4, true, false, {net4("10.8.0.2", 24)}, {}},
  };
  return selectInterfaces(machine).interfaces;
}

TEST(SourceOnLink, OnlyASourceOnTheLinkOfTheReceivingInterfacePasses) {
  struct Case {
    const char* source;
    // Index of the receiving interface. 0 means it is unknown, and 9 belongs to no record in
    // links().
    unsigned arrivedOn;
    bool passes;
    const char* why;
  };
  const Case cases[] = {
      {"192.168.1.77", 2, true, "inside eth0's /24"},
      {"192.168.1.20", 2, true, "our own address (multicast loopback)"},
      {"192.168.1.0", 2, true, "first address of the /24"},
      {"192.168.1.255", 2, true, "last address of the /24"},
      {"192.168.2.1", 2, false, "next /24"},
      {"8.8.8.8", 2, false, "routed, off-link"},
      {"10.20.0.5", 2, false, "wlan0's subnet, but arrived on eth0"},
      {"10.20.255.254", 3, true, "inside wlan0's /16"},
      {"10.21.0.1", 3, false, "just outside wlan0's /16"},
      {"172.16.0.9", 3, true, "a /32 holds only itself"},
      {"172.16.0.10", 3, false, "next to a /32"},
      {"169.254.7.7", 2, false, "IPv4 link-local, but not a subnet of eth0"},
      {"10.8.0.1", 4, false, "vpn0 is not multicast-capable, so not ours"},
      {"127.0.0.1", 1, false, "loopback is not ours"},
      {"192.168.1.77", 0, false, "receiving interface unknown"},
      {"192.168.1.77", 9, false, "an interface that is not ours"},
      {"fe80::1234", 2, true, "IPv6 link-local"},
      {"fe80::1234", 3, true, "IPv6 link-local on an interface with no other prefix"},
      {"febf::1", 2, true, "upper end of fe80::/10"},
      {"fec0::1", 3, false, "just past fe80::/10"},
      {"2001:db8:1::99", 2, true, "inside eth0's /64"},
      {"2001:db8:2::99", 2, false, "another /64"},
      {"2001:db8:1::99", 3, false, "eth0's prefix, but arrived on wlan0"},
      {"2606:4700::1111", 2, false, "global, off-link"},
      {"::1", 2, false, "IPv6 loopback"},
      {"fe80::1234", 0, false, "IPv6 link-local, receiving interface unknown"},
      {"fe80::1234", 4, false, "IPv6 link-local on an interface that is not ours"},
  };
  const auto interfaces = links();
  for (const auto& c : cases) {
    EXPECT_EQ(sourceOnLink(address(c.source), c.arrivedOn, interfaces), c.passes)
        << c.source << " on #" << c.arrivedOn << ": " << c.why;
  }
}

TEST(InSubnet, ComparesThePrefixBitsOnly) {
  struct Case {
    const char* address;
    const char* subnet;
    unsigned length;
    bool inside;
  };
  // With /25 the top bit of the last byte still counts: 129 is 0x81 and matches 128 (0x80), 127 is
  // 0x7f and does not. Under /127 the addresses ending in 0 and 1 differ only in the bit left out,
  // but 2 differs in one that counts. Length 0 compares nothing and so holds every address; length
  // 40 exceeds the 32 bits of IPv4 and must still yield false for a different address.
  const Case cases[] = {
      {"10.1.2.3", "10.0.0.0", 8, true},       {"11.1.2.3", "10.0.0.0", 8, false},
      {"10.0.0.129", "10.0.0.128", 25, true},  {"10.0.0.127", "10.0.0.128", 25, false},
      {"1.2.3.4", "9.9.9.9", 0, true},         {"10.0.0.1", "10.0.0.1", 32, true},
      {"10.0.0.2", "10.0.0.1", 32, false},     {"10.0.0.2", "10.0.0.1", 40, false},
      {"2001:db8::1", "2001:db8::", 32, true}, {"2001:db9::1", "2001:db8::", 32, false},
      {"2001:db8::1", "2001:db8::", 127, true}, {"2001:db8::2", "2001:db8::", 127, false},
      {"2001:db8::1", "::", 0, true},
  };
  for (const auto& c : cases) {
    SourceAddress a = address(c.address);
    bool inside;
    // The family of the address picks the overload, so the subnet text in the same row has to be
    // of that family.
    if (auto* v4 = std::get_if<Ipv4>(&a)) {
      inside = inSubnet(*v4, net4(c.subnet, c.length));
    } else {
      inside = inSubnet(std::get<Ipv6>(a), net6(c.subnet, c.length));
    }
    EXPECT_EQ(inside, c.inside) << c.address << " in " << c.subnet << "/" << c.length;
  }
}

ServiceRecords fixture() {
  auto names = makeServiceNames("Box", "_flitzbox._tcp", "local.", "pc");
  return makeServiceRecords(names, 5757, {"v=1"}, {{10, 0, 0, 1}}, {});
}

// The multicast reply to a one-question query for `name`.
dns::Message replyFor(const dns::Name& name) {
  dns::Message query;
  query.questions.push_back({name, dns::kTypePtr, dns::kClassIn});
  auto replies = answerQuery(query, fixture());
  // EXPECT does not end the function, so the return below must cope with an empty list itself.
  EXPECT_EQ(replies.size(), 1u);
  return replies.empty() ? dns::Message{} : replies[0].message;
}

std::string typesOf(const std::vector<dns::ResourceRecord>& records) {
  std::string out;
  for (const auto& rr : records) {
    if (!out.empty()) out += " ";
    // A reply can hold two PTR records. The first label of the owner tells the service pointer
    // (_flitzbox) from the enumeration pointer (_services).
    out += rr.type == dns::kTypePtr ? "PTR:" + rr.name[0]
           : rr.type == dns::kTypeSrv ? "SRV"
           : rr.type == dns::kTypeTxt ? "TXT"
           : rr.type == dns::kTypeA   ? "A"
                                      : std::to_string(rr.type);
  }
  return out;
}

TEST(MulticastLimiter, ARecordGoesOutOncePerSecondPerInterface) {
  const dns::Name service = {"_flitzbox", "_tcp", "local"};
  const dns::Name instance = {"Box", "_flitzbox", "_tcp", "local"};
  const dns::Name enumeration = {"_services", "_dns-sd", "_udp", "local"};
  struct Step {
    int ms;
    unsigned ifindex;
    dns::Name question;
    const char* answers;      // what is left to send; nullptr: nothing is sent
    const char* additionals;
  };
  // One limiter runs through the whole table, in order. The fixture has one
  // A record and no AAAA.
  const Step steps[] = {
      {0, 2, service, "PTR:_flitzbox", "SRV TXT A"},
      {100, 2, service, nullptr, nullptr},              // the same query 100 ms later
      {100, 3, service, "PTR:_flitzbox", "SRV TXT A"},  // each interface has its own clock
      {400, 2, instance, "PTR:_services", ""},          // only what went out at 0 is held back
      {999, 2, service, nullptr, nullptr},
      {1000, 2, service, "PTR:_flitzbox", "SRV TXT A"},  // one second after it went out
      {1200, 2, enumeration, nullptr, nullptr},          // went out at 400
      {1400, 2, enumeration, "PTR:_services", ""},
      {1500, 2, instance, nullptr, nullptr},  // every record went out at 1000 or 1400
      {2000, 2, instance, "SRV TXT PTR:_flitzbox A", ""},
      {2100, 3, instance, "SRV TXT PTR:_flitzbox PTR:_services A", ""},
  };

  // Additionals count as sent just like answers. At 400 the instance reply would hold five
  // records, but SRV, TXT, PTR:_flitzbox and A went out at 0, which leaves PTR:_services. That one
  // is due again at 1400, the others at 2000 after their second sending at 1000. A refused try
  // does not restart the second: the service query fails at 999 and passes at 1000.
  MulticastLimiter limiter;
  // Starting an hour after the clock's epoch keeps a default-constructed time point well in the
  // past instead of equal to t0.
  const auto t0 = MulticastLimiter::Clock::time_point{} + 1h;
  for (const Step& s : steps) {
    // admit removes held-back records from the message it is given, so each step needs a complete
    // reply to start from.
    dns::Message reply = replyFor(s.question);
    bool sent = limiter.admit(reply, s.ifindex, t0 + std::chrono::milliseconds(s.ms));
    std::string where = dns::nameText(s.question) + " on #" + std::to_string(s.ifindex) + " at " +
                        std::to_string(s.ms) + " ms";
    // A wrong decision changes what the limiter remembers, so the steps after it would fail for no
    // reason of their own.
    ASSERT_EQ(sent, s.answers != nullptr) << where;
    if (!sent) continue;
    EXPECT_EQ(typesOf(reply.answers), s.answers) << where;
    EXPECT_EQ(typesOf(reply.additionals), s.additionals) << where;
  }
}

TEST(UnicastLimiter, OneReplyPerDestinationPerSecond) {
  struct Step {
    int ms;
    const char* destination;
    bool sent;
  };
  // One limiter runs through the whole table, in order.
  const Step steps[] = {
      {0, "192.168.1.77", true},
      {1, "192.168.1.77", false},    // the same phone, forged or not
      {2, "192.168.1.78", true},     // another destination has its own second
      {3, "fe80::77", true},
      {500, "fe80::77", false},
      {999, "192.168.1.77", false},
      {1000, "192.168.1.77", true},  // a second after the last reply
      {1001, "192.168.1.78", false},  // 999 ms after its reply at 2
      {1002, "192.168.1.78", true},
      {1600, "192.168.1.77", false},
  };
  // Refused tries leave the clock alone here too: .77 is turned down at 999 and served at 1000.
  // For .78 the second starts at 2, so 1001 is 999 ms later and too early, while 1002 is due.
  UnicastLimiter limiter;
  const auto t0 = UnicastLimiter::Clock::time_point{} + 1h;
  for (const Step& s : steps) {
    EXPECT_EQ(limiter.admit(address(s.destination), t0 + std::chrono::milliseconds(s.ms)), s.sent)
        << s.destination << " at " << s.ms << " ms";
  }
}

TEST(UnicastLimiter, StaysBoundedUnderManyForgedDestinations) {
  UnicastLimiter limiter;
  const auto t0 = UnicastLimiter::Clock::time_point{} + 1h;
  Ipv6 forged = std::get<Ipv6>(address("fe80::"));
  // Writes n into the last two bytes, high byte first: 300 is 0x012c and gives fe80::12c. That
  // keeps all 5000 addresses distinct. The array is changed in place, but the returned value holds
  // its own copy.
  auto nth = [&](unsigned n) {
    forged[14] = static_cast<std::uint8_t>(n >> 8);
    forged[15] = static_cast<std::uint8_t>(n);
    return SourceAddress{forged};
  };
  unsigned admitted = 0;
  for (unsigned n = 0; n < 5000; ++n) admitted += limiter.admit(nth(n), t0) ? 1 : 0;
  // With distinct addresses at a single instant, no entry repeats or runs out. The count therefore
  // equals the table size, and it also shows that a full table refuses newcomers: dropping old
  // entries for them would have admitted all 5000.
  EXPECT_EQ(admitted, UnicastLimiter::kMaxTracked);
  // A second later the table has emptied and takes new destinations again.
  EXPECT_TRUE(limiter.admit(address("192.168.1.77"), t0 + 1s));
}

TEST(SourceBudget, EachSourceReadsItsBurstThenItsRate) {
  SourceBudget budget;
  const auto t0 = SourceBudget::Clock::time_point{} + 1h;
  const auto flood = address("192.168.1.66");
  const auto phone = address("192.168.1.77");

  std::size_t read = 0;
  // Time stands still in this loop, so nothing is refilled. Packets pass while 1450 bytes still
  // fit, which leaves the total less than one packet below the burst.
  for (int i = 0; i < 1000; ++i) read += budget.admit(flood, 1450, t0) ? 1450 : 0;
  EXPECT_LE(read, kSourceBurstBytes);
  EXPECT_GT(read, kSourceBurstBytes - 1450);
  EXPECT_TRUE(budget.admit(phone, 300, t0)) << "another source is not held back";

  // Over the next second the flood gets its rate, no more.
  read = 0;
  for (int ms = 1; ms <= 1000; ++ms) {
    read += budget.admit(flood, 1450, t0 + std::chrono::milliseconds(ms)) ? 1450 : 0;
  }
  EXPECT_LE(read, kSourceBytesPerSecond);
  // Credit too small for a whole packet may be left over when the second ends, hence the slack in
  // the lower bound.
  EXPECT_GT(read, kSourceBytesPerSecond - 2 * 1450);
  // However long a source stays silent, its bucket holds no more than one burst, so a read one
  // byte larger is refused even after an hour.
  EXPECT_FALSE(budget.admit(flood, kSourceBurstBytes + 1, t0 + 1h)) << "never more than a burst";
}

TEST(SourceBudget, ManyForgedSourcesShareOneBucketOnceTheTableIsFull) {
  SourceBudget budget;
  const auto t0 = SourceBudget::Clock::time_point{} + 1h;
  const auto phone = address("fe80::77");
  // Has to come before the flood: the phone then holds one table entry, which is why the bound
  // below counts kMaxTracked - 1 forged ones.
  ASSERT_TRUE(budget.admit(phone, 300, t0));
  // The 1 sits in byte 13, outside the two counter bytes, so no forged address can equal fe80::77.
  Ipv6 forged = std::get<Ipv6>(address("fe80::1:0"));
  std::size_t read = 0;
  for (unsigned n = 0; n < 20000; ++n) {
    forged[14] = static_cast<std::uint8_t>(n >> 8);
    forged[15] = static_cast<std::uint8_t>(n);
    read += budget.admit(forged, 1000, t0) ? 1000 : 0;
  }
  // Their own buckets while there is room, then the one shared bucket.
  EXPECT_LE(read, (SourceBudget::kMaxTracked - 1) * 1000 + kSourceBurstBytes);
  EXPECT_TRUE(budget.admit(phone, 300, t0)) << "a known source keeps its own bucket";
}

}  // namespace
}  // namespace flitz::presence
