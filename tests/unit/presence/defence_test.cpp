/*
 * Checks how a host notices that its announced records are disputed or about to vanish from other
 * hosts' caches, and when it announces them again. inspectResponse compares a received message
 * with our own records and reports conflict and staleness separately, and isOwnAddress recognises
 * the addresses of our interfaces. DefenceSchedule keeps a plan for each interface: noteFinding
 * starts or extends it, due hands out the interfaces whose time has come and moves their plans on,
 * and nextDue gives the time of the next announcement.
 */
#include "presence/defence.hpp"

#include <gtest/gtest.h>

namespace flitz::presence {
namespace {

using namespace std::chrono_literals;
using dns::ResourceRecord;

ServiceRecords fixture() {
  auto names = makeServiceNames("Box", "_flitzbox._tcp", "local.", "pc");
  // One IPv4 address and an empty list behind it: the fixture announces an A record but no AAAA,
  // which the AAAA case below relies on.
  return makeServiceRecords(names, 5757, {"v=1", "ip=10.0.0.1"}, {{10, 0, 0, 1}}, {});
}

dns::Message response(std::vector<ResourceRecord> answers) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers = std::move(answers);
  return m;
}

ResourceRecord withTtl(ResourceRecord rr, std::uint32_t ttl) {
  rr.ttl = ttl;
  return rr;
}

TEST(InspectResponse, TellsConflictsAndStaleRecordsFromEverythingElse) {
  const auto r = fixture();
  auto srv = [&](dns::Name target, std::uint16_t port = 5757) {
    ResourceRecord rr = r.srv;
    // The top bit of the class is the cache-flush mark of multicast DNS, not part of the class
    // proper, so a comparison with our records has to look past it.
    rr.klass |= dns::kClassTopBit;
    rr.data = dns::SrvData{0, 0, port, std::move(target)};
    return rr;
  };
  auto txt = [&](std::vector<std::string> strings) {
    ResourceRecord rr = r.txt;
    rr.data = dns::TxtData{std::move(strings)};
    return rr;
  };
  auto a = [&](dns::Name owner, Ipv4 address, std::uint32_t ttl = kHostTtl) {
    return ResourceRecord{std::move(owner), dns::kTypeA, dns::kClassIn | dns::kClassTopBit, ttl,
                          dns::AData{address}};
  };
  auto servicePtr = [&](dns::Name target, std::uint32_t ttl) {
    ResourceRecord rr = r.servicePtr;
    rr.data = dns::PtrData{std::move(target)};
    rr.ttl = ttl;
    return rr;
  };
  const dns::Name host = {"pc", "local"};
  const dns::Name otherInstance = {"Küche", "_flitzbox", "_tcp", "local"};
  const ResourceRecord aaaaAtHost{host, dns::kTypeAaaa, dns::kClassIn, kHostTtl,
                                  dns::AaaaData{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 1}}};
  ResourceRecord chaosSrv = srv({"evil", "local"});
  // This differs from the conflicting SRV record only in its class, so the class alone must keep
  // it from counting.
  chaosSrv.klass = 3 | dns::kClassTopBit;

  struct Case {
    const char* what;
    std::vector<ResourceRecord> records;
    bool conflict;
    bool stale;
  };
  // A conflict needs a live record at one of our names, with a type we announce there and other
  // data; a TTL of 0 withdraws a record, so a rival's goodbye disputes nothing. Stale needs our
  // own data with a TTL below half of ours: exactly half is still fine, one second less is not.
  // The two flags are independent, and the last case sets both.
  const Case cases[] = {
      {"our own announcement", {r.srv, r.txt, r.servicePtr, r.enumerationPtr, r.a.front()},
       false, false},
      {"our SRV with the target in other letter case", {srv({"PC", "LOCAL"})}, false, false},
      {"SRV pointing elsewhere", {srv({"evil", "local"})}, true, false},
      {"SRV with another port", {srv({"pc", "local"}, 80)}, true, false},
      {"SRV at our name in other letter case", {[&] {
         auto rr = srv({"evil", "local"});
         rr.name = {"BOX", "_FLITZBOX", "_tcp", "local"};
         return rr;
       }()},
       true, false},
      {"TXT with another ip=", {txt({"v=1", "ip=10.0.0.66"})}, true, false},
      {"A at our host name with another address", {a(host, {10, 0, 0, 66})}, true, false},
      {"AAAA at our host name, when we announce no AAAA", {aaaaAtHost}, false, false},
      {"a rival's goodbye for its own SRV at our name", {withTtl(srv({"evil", "local"}), 0)},
       false, false},
      {"goodbye for our SRV", {withTtl(r.srv, 0)}, false, true},
      {"goodbye for our service PTR", {servicePtr(r.srv.name, 0)}, false, true},
      {"our service PTR below half its TTL", {servicePtr(r.srv.name, kServiceTtl / 2 - 1)},
       false, true},
      {"our service PTR at half its TTL", {servicePtr(r.srv.name, kServiceTtl / 2)}, false, false},
      {"our A below half its TTL", {a(host, {10, 0, 0, 1}, kHostTtl / 2 - 1)}, false, true},
      {"another instance's PTR, and its goodbye",
       {servicePtr(otherInstance, kServiceTtl), servicePtr(otherInstance, 0)}, false, false},
      {"SRV of another class", {chaosSrv}, false, false},
      {"records of other names", {a({"phone", "local"}, {10, 0, 0, 66})}, false, false},
      {"conflict and goodbye together", {withTtl(r.txt, 0), srv({"evil", "local"})}, true, true},
  };
  for (const auto& c : cases) {
    auto finding = inspectResponse(response(c.records), r);
    EXPECT_EQ(finding.conflict, c.conflict) << c.what;
    EXPECT_EQ(finding.stale, c.stale) << c.what;
  }

  // The conflict is reported under our own spelling of the name, and a
  // record in the additional section counts as much as an answer.
  dns::Message m = response({});
  m.additionals = {a({"PC", "Local"}, {10, 0, 0, 66})};
  auto finding = inspectResponse(m, r);
  EXPECT_TRUE(finding.conflict);
  EXPECT_EQ(dns::nameText(finding.conflictName), "pc.local.");

  // A query carrying the same records (a probe) is no response.
  dns::Message probe = response({srv({"evil", "local"})});
  probe.flags = 0;
  EXPECT_FALSE(inspectResponse(probe, r).calls());
}

TEST(IsOwnAddress, OnlyTheInterfacesOwnAddressesCount) {
  const std::vector<NetInterface> interfaces = {
      {"eth0", 2, {{{192, 168, 1, 20}, 24}}, {{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 64}}}};
  EXPECT_TRUE(isOwnAddress(Ipv4{192, 168, 1, 20}, interfaces));
  EXPECT_FALSE(isOwnAddress(Ipv4{192, 168, 1, 21}, interfaces));
  EXPECT_TRUE(isOwnAddress(Ipv6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, interfaces));
  EXPECT_FALSE(isOwnAddress(Ipv6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, interfaces));
}

TEST(DefenceSchedule, AnnouncesAtOnceThenAfterTheFlushGraceAndNeverTwiceASecond) {
  struct Step {
    int ms;
    const char* action;  // "find <if>" or "due"
    unsigned ifindex;
    std::vector<unsigned> sent;  // for "due": the interfaces due then
  };
  // One schedule runs through the whole table, in order.
  const Step steps[] = {
      {0, "due", 0, {}},
      {0, "find", 2, {}},
      {0, "due", 0, {2}},        // at once
      {0, "due", 0, {}},         // and only once
      {1249, "due", 0, {}},
      {1250, "due", 0, {2}},     // the follow-up, after the caches' grace
      {1300, "due", 0, {}},      // nothing more for one finding
      {1500, "find", 2, {}},     // soon after the follow-up: held to the interval
      {1500, "due", 0, {}},
      {2250, "due", 0, {2}},
      {2400, "find", 2, {}},     // three findings while one is pending fold into it
      {2600, "find", 2, {}},
      {2700, "find", 3, {}},     // other interfaces have their own plan
      {2700, "due", 0, {3}},
      {3250, "due", 0, {2}},
      {3900, "due", 0, {}},
      {3950, "due", 0, {3}},     // #3's follow-up: 2700 + 1250
      {4250, "due", 0, {2}},     // 1.25 s after the last finding at 2600, a second after 3250
      {9000, "due", 0, {}},
  };
  DefenceSchedule schedule;
  // Time is made up instead of read from the clock, so each step falls on its exact millisecond
  // and the test needs no waiting.
  const auto t0 = DefenceSchedule::Clock::time_point{} + 1h;
  EXPECT_FALSE(schedule.nextDue());
  // Worked through for interface 2: the finding at 1500 comes 250 ms after the announcement at
  // 1250 and waits until 2250. Those at 2400 and 2600 wait until 2250 + 1000 = 3250. Their
  // follow-up would fall at 2600 + 1250 = 3850, but the one-second interval after 3250 moves it to
  // 4250, which is why nothing is due at 3900.
  for (const Step& s : steps) {
    const auto now = t0 + std::chrono::milliseconds(s.ms);
    if (std::string(s.action) == "find") {
      schedule.noteFinding(s.ifindex, now);
      continue;
    }
    // Asking changes the schedule: an interface that is handed out is not handed out again for the
    // same announcement, so a second call at the same time returns nothing.
    EXPECT_EQ(schedule.due(now), s.sent) << "at " << s.ms << " ms";
  }
  // After the last follow-up no plan may stay behind, or a caller that sleeps until nextDue would
  // wake for nothing.
  EXPECT_FALSE(schedule.nextDue());
}

TEST(DefenceSchedule, NextDueIsTheEarliestPendingAnnouncement) {
  DefenceSchedule schedule;
  const auto t0 = DefenceSchedule::Clock::time_point{} + 1h;
  schedule.noteFinding(2, t0);
  EXPECT_EQ(schedule.nextDue(), t0);
  // Called for its effect only: it takes the first announcement, which leaves the follow-up as the
  // next one due.
  schedule.due(t0);
  EXPECT_EQ(schedule.nextDue(), t0 + kFlushFollowUp);
}

}  // namespace
}  // namespace flitz::presence
