/*
 * Fixes what the responder says on the network: the names built from type, domain and host, the
 * records made from them, and the announcement, goodbye, probe and replies derived from those
 * records. The query tests hand a message and a fixed record set to answerQuery or
 * answerLegacyQuery and compare the result as text, which covers order, type, owner, TTL and the
 * cache-flush bit together. Record data does not show in that text and is checked separately where
 * it matters. The last test covers the address in the TXT strings, which depends on the interface
 * a message is sent on.
 */
#include "presence/service_records.hpp"

#include <gtest/gtest.h>

namespace flitz::presence {
namespace {

using dns::Message;
using dns::Name;
using dns::nameText;
using dns::ResourceRecord;

const Ipv4 kAddress4 = {10, 77, 0, 1};
const Ipv6 kAddress6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Instance label and host name differ, so a record filed under the wrong owner shows up in the
// compared text. One address per family gives one A and one AAAA record.
ServiceRecords fixture() {
  auto names = makeServiceNames("Wohnzimmer", "_flitzbox._tcp", "local.", "pc");
  return makeServiceRecords(names, 5757, {"v=1", "ip=10.77.0.1"}, {kAddress4}, {kAddress6});
}

// "SRV*": the type, with a star for the cache-flush bit.
std::string typeText(const ResourceRecord& rr) {
  std::string type;
  switch (rr.type) {
    case dns::kTypePtr: type = "PTR"; break;
    case dns::kTypeSrv: type = "SRV"; break;
    case dns::kTypeTxt: type = "TXT"; break;
    case dns::kTypeA: type = "A"; break;
    case dns::kTypeAaaa: type = "AAAA"; break;
    default: type = std::to_string(rr.type);
  }
  // The same bit has two meanings in mDNS: in a record it is the cache-flush mark, in a question
  // the wish for a unicast reply.
  if (rr.klass & dns::kClassTopBit) type += "*";
  return type;
}

// "SRV* instance. 3200": type, cache-flush mark, owner, TTL.
std::string describe(const ResourceRecord& rr) {
  // The data part is left out, so two A records with different addresses look the same here. Tests
  // that care about a target or a string read it with std::get.
  return typeText(rr) + " " + nameText(rr.name) + " " + std::to_string(rr.ttl);
}

std::vector<std::string> describe(const std::vector<ResourceRecord>& rrs) {
  std::vector<std::string> out;
  for (const auto& rr : rrs) out.push_back(describe(rr));
  return out;
}

// The type is PTR whatever the name, since answerQuery goes by the name and not by the type. klass
// lets a test set the unicast bit.
Message query(Name name, std::uint16_t klass = dns::kClassIn) {
  Message m;
  // Not zero, so a reply that fails to copy the id is noticed.
  m.id = 0x4242;
  m.questions.push_back({std::move(name), dns::kTypePtr, klass});
  return m;
}

// These three must agree with the names fixture() builds. They are written as label lists, without
// an entry for the root, which nameText shows as the final dot.
const Name kService = {"_flitzbox", "_tcp", "local"};
const Name kInstance = {"Wohnzimmer", "_flitzbox", "_tcp", "local"};
const Name kEnumeration = {"_services", "_dns-sd", "_udp", "local"};

TEST(ServiceNames, AreFormedFromTypeDomainAndHost) {
  struct Case {
    const char* instance;
    const char* type;
    const char* domain;
    const char* host;
    const char* service, *instanceName, *enumeration, *hostName;
  };
  // Dots around type, domain and host are trimmed, so the second row gives the same names as the
  // first. The instance is taken as it is: .Box. keeps both dots, and nameText escapes them.
  const Case cases[] = {
      {"Box", "_flitzbox._tcp", "local.", "pc", "_flitzbox._tcp.local.", "Box._flitzbox._tcp.local.",
       "_services._dns-sd._udp.local.", "pc.local."},
      {"Box", "._flitzbox._tcp.", ".local.", ".pc.", "_flitzbox._tcp.local.",
       "Box._flitzbox._tcp.local.", "_services._dns-sd._udp.local.", "pc.local."},
      // The domain is appended even when the host name already carries it.
      {"Box", "_flitzbox._tcp", "local.", "Mac-mini.local", "_flitzbox._tcp.local.",
       "Box._flitzbox._tcp.local.", "_services._dns-sd._udp.local.", "Mac-mini.local.local."},
      // Dots and backslashes stay inside the one instance label.
      {"Büro.PC\\2", "_flitzbox._tcp", "local.", "pc", "_flitzbox._tcp.local.",
       "Büro\\.PC\\\\2._flitzbox._tcp.local.", "_services._dns-sd._udp.local.", "pc.local."},
      {".Box.", "_flitzbox._tcp", "local.", "pc", "_flitzbox._tcp.local.",
       "\\.Box\\.._flitzbox._tcp.local.", "_services._dns-sd._udp.local.", "pc.local."},
  };
  for (const auto& c : cases) {
    auto n = makeServiceNames(c.instance, c.type, c.domain, c.host);
    EXPECT_EQ(nameText(n.service), c.service) << c.instance << " " << c.host;
    EXPECT_EQ(nameText(n.instance), c.instanceName) << c.instance << " " << c.host;
    // Exactly one label more than the service shows that a dot in the instance name did not split
    // it, which the escaped text alone would prove only indirectly.
    EXPECT_EQ(n.instance.size(), n.service.size() + 1) << c.instance;
    EXPECT_EQ(nameText(n.enumeration), c.enumeration) << c.instance << " " << c.host;
    EXPECT_EQ(nameText(n.host), c.hostName) << c.instance << " " << c.host;
  }
}

TEST(InstanceLabel, IsCutToSixtyThreeBytesAtACharacterBoundary) {
  std::string umlauts;
  for (int i = 0; i < 40; ++i) umlauts += "ä";  // 2 bytes each
  std::string euros;
  for (int i = 0; i < 30; ++i) euros += "€";  // 3 bytes each
  struct Case {
    std::string in;
    std::string out;
  };
  // 63 bytes is the limit for a DNS label. Forty umlauts make 80 bytes, and byte 63 would be half
  // a character, so 31 of them (62 bytes) remain; with an "a" in front, 1 + 31 * 2 fills the 63
  // exactly. Twenty-one euro signs are 63 bytes, but after "ab" only twenty fit, 2 + 20 * 3 = 62,
  // because one more would make 65.
  const Case cases[] = {
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'a'), std::string(63, 'a')},
      {umlauts, umlauts.substr(0, 62)},
      {"a" + umlauts, ("a" + umlauts).substr(0, 63)},
      {euros, euros.substr(0, 63)},
      {"ab" + euros, ("ab" + euros).substr(0, 62)},
      {"Wohnzimmer", "Wohnzimmer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instanceLabel(c.in), c.out) << c.in;
  }
}

TEST(ServiceRecords, AnnouncementHoldsEveryRecordInOrderWithCacheFlushOnUniqueOnes) {
  auto m = announcementMessage(fixture());
  EXPECT_EQ(m.flags, dns::kFlagResponse | dns::kFlagAuthoritative);
  EXPECT_TRUE(m.questions.empty());
  // The two PTR records carry no star because their names are shared: other machines can offer the
  // same service type, and a cache-flush bit would make listeners drop those entries. SRV, TXT and
  // the addresses belong to this responder alone.
  EXPECT_EQ(describe(m.answers), (std::vector<std::string>{
                                     "SRV* Wohnzimmer._flitzbox._tcp.local. 3200",
                                     "TXT* Wohnzimmer._flitzbox._tcp.local. 3200",
                                     "PTR _flitzbox._tcp.local. 3200",
                                     "PTR _services._dns-sd._udp.local. 3200",
                                     "A* pc.local. 120",
                                     "AAAA* pc.local. 120",
                                 }));
  // The fixed indexes below rely on the order just compared. std::get throws if a record holds
  // data of another kind.
  auto srv = std::get<dns::SrvData>(m.answers[0].data);
  EXPECT_EQ(srv.port, 5757);
  EXPECT_EQ(srv.priority, 0);
  EXPECT_EQ(srv.weight, 0);
  EXPECT_EQ(nameText(srv.target), "pc.local.");
  EXPECT_EQ(std::get<dns::TxtData>(m.answers[1].data).strings,
            (std::vector<std::string>{"v=1", "ip=10.77.0.1"}));
  EXPECT_EQ(nameText(std::get<dns::PtrData>(m.answers[2].data).target),
            "Wohnzimmer._flitzbox._tcp.local.");
  EXPECT_EQ(nameText(std::get<dns::PtrData>(m.answers[3].data).target), "_flitzbox._tcp.local.");
  // A message can look right as text and still not be encodable, for example through an overlong
  // label, so the wire form is tried as well.
  EXPECT_TRUE(dns::encodeMessage(m));
}

TEST(ServiceRecords, GoodbyeIsTheAnnouncementWithTtlZero) {
  auto hello = announcementMessage(fixture());
  auto bye = goodbyeMessage(fixture());
  // The loop uses one index for both lists, so different sizes have to stop the test here.
  ASSERT_EQ(bye.answers.size(), hello.answers.size());
  for (std::size_t i = 0; i < bye.answers.size(); ++i) {
    // TTL 0 tells listeners that the record is gone.
    EXPECT_EQ(bye.answers[i].ttl, 0u) << describe(bye.answers[i]);
    // Name and class must stay as announced, cache-flush bit included, so that the goodbye speaks
    // of the same records.
    EXPECT_EQ(bye.answers[i].klass, hello.answers[i].klass) << describe(bye.answers[i]);
    EXPECT_EQ(bye.answers[i].name, hello.answers[i].name);
  }
}

TEST(ServiceRecords, OneAddressRecordPerCollectedAddress) {
  auto names = makeServiceNames("Box", "_flitzbox._tcp", "local.", "pc");
  // The empty TXT list still produces a TXT record, and the empty IPv6 list no AAAA. Both A
  // records share the owner pc.local.
  auto r = makeServiceRecords(names, 5757, {}, {kAddress4, {192, 168, 1, 5}}, {});
  EXPECT_EQ(describe(announcementMessage(r).answers),
            (std::vector<std::string>{"SRV* Box._flitzbox._tcp.local. 3200",
                                      "TXT* Box._flitzbox._tcp.local. 3200",
                                      "PTR _flitzbox._tcp.local. 3200",
                                      "PTR _services._dns-sd._udp.local. 3200", "A* pc.local. 120",
                                      "A* pc.local. 120"}));
}

TEST(ServiceRecords, ProbeAsksForTheInstanceWithProposedRecordsInAuthority) {
  auto m = probeMessage(fixture());
  EXPECT_EQ(m.flags, 0);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name, kInstance);
  // The question is of type PTR, although the records proposed for the name are SRV and TXT.
  EXPECT_EQ(m.questions[0].type, dns::kTypePtr);
  EXPECT_EQ(m.questions[0].klass, dns::kClassIn);
  EXPECT_TRUE(m.answers.empty());
  // The stars of the announcement are missing: while probing, the name is not yet claimed, and the
  // proposed records must not flush what others have cached.
  EXPECT_EQ(describe(m.authorities),
            (std::vector<std::string>{"SRV Wohnzimmer._flitzbox._tcp.local. 3200",
                                      "TXT Wohnzimmer._flitzbox._tcp.local. 3200"}));
}

TEST(AnswerQuery, EachOfOurNamesGetsItsOwnRecords) {
  struct Case {
    const char* what;
    Name question;
    std::vector<std::string> answers;
    std::vector<std::string> additionals;
  };
  const std::vector<std::string> none;
  // SRV and TXT carry the cache-flush star when they answer a question for the instance, but not
  // as additionals of the service reply. A and AAAA go without it in both. Letter case is ignored
  // when matching, yet the reply keeps our own spelling: a question for _FlitzBox is answered by
  // _flitzbox.
  const Case cases[] = {
      {"enumeration", kEnumeration, {"PTR _services._dns-sd._udp.local. 3200"}, none},
      {"service",
       kService,
       {"PTR _flitzbox._tcp.local. 3200"},
       {"SRV Wohnzimmer._flitzbox._tcp.local. 3200", "TXT Wohnzimmer._flitzbox._tcp.local. 3200",
        "A pc.local. 120", "AAAA pc.local. 120"}},
      {"instance",
       kInstance,
       {"SRV* Wohnzimmer._flitzbox._tcp.local. 3200", "TXT* Wohnzimmer._flitzbox._tcp.local. 3200",
        "PTR _flitzbox._tcp.local. 3200", "PTR _services._dns-sd._udp.local. 3200",
        "A pc.local. 120", "AAAA pc.local. 120"},
       none},
      {"service in other letter case",
       {"_FlitzBox", "_TCP", "LOCAL"},
       {"PTR _flitzbox._tcp.local. 3200"},
       {"SRV Wohnzimmer._flitzbox._tcp.local. 3200", "TXT Wohnzimmer._flitzbox._tcp.local. 3200",
        "A pc.local. 120", "AAAA pc.local. 120"}},
      {"instance in other letter case",
       {"WOHNZIMMER", "_flitzbox", "_tcp", "local"},
       {"SRV* Wohnzimmer._flitzbox._tcp.local. 3200", "TXT* Wohnzimmer._flitzbox._tcp.local. 3200",
        "PTR _flitzbox._tcp.local. 3200", "PTR _services._dns-sd._udp.local. 3200",
        "A pc.local. 120", "AAAA pc.local. 120"},
       none},
  };
  for (const auto& c : cases) {
    auto replies = answerQuery(query(c.question), fixture());
    // Stops here on an empty list, because the next line reads the first reply.
    ASSERT_EQ(replies.size(), 1u) << c.what;
    const auto& m = replies[0].message;
    EXPECT_FALSE(replies[0].unicast) << c.what;
    EXPECT_EQ(m.id, 0x4242) << c.what;
    EXPECT_EQ(m.flags, dns::kFlagResponse | dns::kFlagAuthoritative) << c.what;
    // The question is not repeated in this kind of reply; the one for legacy resolvers further
    // down does repeat it.
    EXPECT_TRUE(m.questions.empty()) << c.what;
    EXPECT_TRUE(m.authorities.empty()) << c.what;
    EXPECT_EQ(describe(m.answers), c.answers) << c.what;
    EXPECT_EQ(describe(m.additionals), c.additionals) << c.what;
  }
}

TEST(AnswerQuery, OtherNamesGetNoReply) {
  // The whole name has to match. Another instance of our service type, _udp for _tcp or a missing
  // domain label each make it someone else's name.
  const Name others[] = {
      {"pc", "local"},  // the host name: A/AAAA are not answered on their own
      {"_http", "_tcp", "local"},
      {"Other", "_flitzbox", "_tcp", "local"},
      {"_flitzbox", "_tcp"},
      {"_flitzbox", "_udp", "local"},
  };
  for (const auto& name : others) {
    EXPECT_TRUE(answerQuery(query(name), fixture()).empty()) << nameText(name);
  }
}

TEST(AnswerQuery, TypeAndClassAreIgnoredExceptTheUnicastBit) {
  // Even A or SRV asked of the service name brings the service reply, since the name alone selects
  // the records.
  for (std::uint16_t type : {dns::kTypePtr, dns::kTypeSrv, dns::kTypeA, dns::kTypeAny}) {
    Message m = query(kService, 3);  // class CH, still answered
    m.questions[0].type = type;
    auto replies = answerQuery(m, fixture());
    ASSERT_EQ(replies.size(), 1u) << type;
    EXPECT_FALSE(replies[0].unicast);
  }
  // The class is IN with the top bit added, and that bit is the one part of the class that changes
  // the reply: it goes to the asker instead of the group.
  auto replies = answerQuery(query(kService, dns::kClassIn | dns::kClassTopBit), fixture());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].unicast);
}

// "U: answers | additionals" for each reply, unicast first.
std::vector<std::string> summary(const std::vector<Reply>& replies) {
  std::vector<std::string> out;
  for (const auto& reply : replies) {
    std::string line = reply.unicast ? "U:" : "M:";
    // Answers show the first owner label because two PTR records can stand side by side.
    // Additionals are told apart by their type.
    for (const auto& rr : reply.message.answers) line += " " + typeText(rr) + "(" + rr.name[0] + ")";
    line += " |";
    for (const auto& rr : reply.message.additionals) line += " " + typeText(rr);
    out.push_back(line);
  }
  return out;
}

TEST(AnswerQuery, OneMessagePerDestinationWithEachRecordOnce) {
  // QU and QM are the usual mDNS names for questions that want a unicast or a multicast reply.
  const std::uint16_t QU = dns::kClassIn | dns::kClassTopBit;
  const std::uint16_t QM = dns::kClassIn;
  const Name kOther = {"nobody", "local"};
  struct Case {
    const char* what;
    std::vector<dns::Question> questions;
    std::vector<std::string> replies;
  };
  // Everything the instance name brings, closing with the bar and no additionals, since all six
  // records are answers already.
  const std::string instanceAnswers =
      " SRV*(Wohnzimmer) TXT*(Wohnzimmer) PTR(_flitzbox) PTR(_services) A(pc) AAAA(pc) |";
  // Answers follow the order of the questions, and within one message a record appears once, as an
  // answer rather than an additional if it could be both. With the service asked first,
  // PTR(_flitzbox) leads and SRV and TXT move up from the additionals, gaining their star. Repeats
  // are judged by name, so a second question for the service is dropped even if it asks for the
  // other destination. The same record reached through two different names goes into both
  // messages.
  const Case cases[] = {
      {"a unicast and a multicast question: one message for each destination",
       {{kEnumeration, dns::kTypePtr, QU}, {kOther, dns::kTypeA, QM}, {kInstance, dns::kTypeAny, QM}},
       {"U: PTR(_services) |", "M:" + instanceAnswers}},
      {"service, then instance: the additionals are answers already",
       {{kService, dns::kTypePtr, QM}, {kInstance, dns::kTypeSrv, QM}},
       {"M: PTR(_flitzbox) SRV*(Wohnzimmer) TXT*(Wohnzimmer) PTR(_services) A(pc) AAAA(pc) |"}},
      {"instance, then service",
       {{kInstance, dns::kTypeSrv, QM}, {kService, dns::kTypePtr, QM}},
       {"M:" + instanceAnswers}},
      {"enumeration and service share one message",
       {{kEnumeration, dns::kTypePtr, QM}, {kService, dns::kTypePtr, QM}},
       {"M: PTR(_services) PTR(_flitzbox) | SRV TXT A AAAA"}},
      {"the same name twice, in another case and with other types",
       {{kService, dns::kTypePtr, QM}, {{"_FLITZBOX", "_tcp", "local"}, dns::kTypeSrv, QM},
        {kService, dns::kTypeAny, QM}},
       {"M: PTR(_flitzbox) | SRV TXT A AAAA"}},
      {"a name's first question decides its destination",
       {{kService, dns::kTypePtr, QU}, {kService, dns::kTypePtr, QM}},
       {"U: PTR(_flitzbox) | SRV TXT A AAAA"}},
      {"the same record for both destinations is in both",
       {{kService, dns::kTypePtr, QU}, {kInstance, dns::kTypeAny, QM}},
       {"U: PTR(_flitzbox) | SRV TXT A AAAA", "M:" + instanceAnswers}},
      {"only names of ours", {{kOther, dns::kTypeA, QU}, {kOther, dns::kTypeA, QM}}, {}},
  };
  // The same id is used for each row, and every reply of a row has to carry it, also when one
  // query leads to two messages.
  for (const auto& c : cases) {
    Message m;
    m.id = 0x0707;
    m.questions = c.questions;
    auto replies = answerQuery(m, fixture());
    EXPECT_EQ(summary(replies), c.replies) << c.what;
    for (const auto& reply : replies) {
      EXPECT_EQ(reply.message.id, 0x0707) << c.what;
      EXPECT_EQ(reply.message.flags, dns::kFlagResponse | dns::kFlagAuthoritative) << c.what;
      EXPECT_TRUE(dns::encodeMessage(reply.message)) << c.what;
    }
  }
}

TEST(AnswerQuery, TwoHundredQuestionsGetOneMessageOfTheSameSize) {
  // The amplifier: one question pointing back at an earlier name takes six
  // bytes on the wire, and each used to get a reply of its own.
  Message one = query(kInstance);
  Message many = one;
  // Starts at 1 because the copy already holds one question, which makes 200 in all. The added
  // ones differ in type, and that does not make them new.
  for (int i = 1; i < 200; ++i) many.questions.push_back({kInstance, dns::kTypeAny, dns::kClassIn});
  auto single = answerQuery(one, fixture());
  auto replies = answerQuery(many, fixture());
  ASSERT_EQ(replies.size(), 1u);
  // Comparing encoded bytes shows that neither the records nor the size grow with the number of
  // questions. Both queries carry the same id, so the two messages can be identical.
  EXPECT_EQ(dns::encodeMessage(replies[0].message).value(),
            dns::encodeMessage(single[0].message).value());
}

TEST(AnswerQuery, LooksAtTheFirstSixteenQuestionsOnly) {
  // Tries both sides of the limit, the last position still read and the first one past it, along
  // with the first and the last of the 200 questions.
  for (std::size_t position : {std::size_t{0}, kMaxQuestionsPerQuery - 1, kMaxQuestionsPerQuery,
                               std::size_t{199}}) {
    Message m;
    for (std::size_t i = 0; i < 200; ++i) {
      // Distinct names that are not ours, so none is skipped as a repeat.
      Name name = i == position ? kService : Name{"other" + std::to_string(i), "local"};
      m.questions.push_back({name, dns::kTypePtr, dns::kClassIn});
    }
    // The count separates the two outcomes because our name is the only one in the message that
    // can bring a reply.
    EXPECT_EQ(answerQuery(m, fixture()).size(), position < kMaxQuestionsPerQuery ? 1u : 0u)
        << "our name at question " << position;
  }
}

TEST(AnswerQuery, ProbesForOurNamesAreAnsweredWithOurRecords) {
  const auto r = fixture();
  // Owner and type stay ours and only the target differs, so the conflict lies in the data. The
  // rival A record below is made the same way, with another address.
  ResourceRecord rivalSrv = r.srv;
  std::get<dns::SrvData>(rivalSrv.data).target = {"evil", "local"};
  ResourceRecord rivalA = r.a.front();
  rivalA.data = dns::AData{{10, 77, 0, 66}};
  const Name host = r.a.front().name;

  struct Case {
    const char* what;
    Name question;
    std::uint16_t klass;
    std::vector<ResourceRecord> proposed;
    std::vector<std::string> answers;  // empty: no reply
    bool unicast;
  };
  // A probe is answered when it proposes data that differs from ours. If it proposes our own
  // records there is no conflict, which keeps the responder from defending the name against its
  // own probe when multicast loopback delivers it. For the host name the address records come back
  // with the cache-flush star, and a probe is the only kind of query that gets them under that
  // name on their own.
  const Case cases[] = {
      {"a rival's probe for our instance name, QU", kInstance, dns::kClassIn | dns::kClassTopBit,
       {rivalSrv},
       {"SRV* Wohnzimmer._flitzbox._tcp.local. 3200", "TXT* Wohnzimmer._flitzbox._tcp.local. 3200",
        "PTR _flitzbox._tcp.local. 3200", "PTR _services._dns-sd._udp.local. 3200",
        "A pc.local. 120", "AAAA pc.local. 120"},
       true},
      {"a rival's probe for our host name", host, dns::kClassIn, {rivalA},
       {"A* pc.local. 120", "AAAA* pc.local. 120"}, false},
      {"our own probe, looped back", kInstance, dns::kClassIn, {r.srv, r.txt}, {}, false},
      {"a probe proposing our records with the cache-flush bit", kInstance, dns::kClassIn,
       {r.srv, r.txt, r.a.front()}, {}, false},
      {"a probe for another name", {"Küche", "_flitzbox", "_tcp", "local"}, dns::kClassIn,
       {rivalSrv}, {}, false},
  };
  for (const auto& c : cases) {
    Message probe = query(c.question, c.klass);
    probe.questions.front().type = dns::kTypeAny;
    // The proposed records in the authority section mark the message as a probe. The plain query
    // at the end of the test has none and gets no reply for the host name.
    probe.authorities = c.proposed;
    auto replies = answerQuery(probe, r);
    // An empty list in the table means silence, so the row ends here before anything reads the
    // first reply.
    if (c.answers.empty()) {
      EXPECT_TRUE(replies.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(replies.size(), 1u) << c.what;
    EXPECT_EQ(replies[0].unicast, c.unicast) << c.what;
    EXPECT_EQ(describe(replies[0].message.answers), c.answers) << c.what;
  }

  // A plain query for the host name still gets nothing.
  EXPECT_TRUE(answerQuery(query(host), r).empty());
}

TEST(AnswerQuery, ResponsesGetNoReply) {
  Message response = query(kService);
  // The question alone would be answered; the flag is what stops it. Without this rule two
  // responders could keep answering each other.
  response.flags = dns::kFlagResponse;
  EXPECT_TRUE(answerQuery(response, fixture()).empty());
}

TEST(OurNames, FilterHoldsTheFourNamesAndTheQuestionLimit) {
  // The host name is in the filter although a plain query for it gets no reply, since a rival's
  // probe for that name has to be answered.
  auto filter = ourNames(fixture());
  std::vector<std::string> names;
  for (const auto& n : filter.names) names.push_back(nameText(n));
  EXPECT_EQ(names, (std::vector<std::string>{"_services._dns-sd._udp.local.", "_flitzbox._tcp.local.",
                                             "Wohnzimmer._flitzbox._tcp.local.", "pc.local."}));
  EXPECT_EQ(filter.maxQuestions, kMaxQuestionsPerQuery);
}

TEST(AnswerQuery, KeepsTheQueryOpcode) {
  Message m = query(kService);
  m.flags = 0x2000;  // opcode 4 (NOTIFY)
  auto replies = answerQuery(m, fixture());
  ASSERT_EQ(replies.size(), 1u);
  // The opcode takes bits 11 to 14 of the flags, so 4 << 11 gives 0x2000. The reply keeps it and
  // adds the response and authoritative bits.
  EXPECT_EQ(replies[0].message.flags, 0x2000 | dns::kFlagResponse | dns::kFlagAuthoritative);
}

TEST(KnownAnswerSuppression, DropsTheReplyOnlyForAFreshEnoughMatchingPtr) {
  // Builds a known answer: an asker lists the PTR records it already holds, with the time they
  // have left, so that nobody needs to repeat them.
  auto ptr = [](Name owner, Name target, std::uint32_t ttl) {
    return ResourceRecord{std::move(owner), dns::kTypePtr, dns::kClassIn, ttl,
                          dns::PtrData{std::move(target)}};
  };
  struct Case {
    const char* what;
    Name question;
    std::vector<ResourceRecord> known;
    bool replied;
  };
  // A known answer counts from half our TTL upwards: of 3200 seconds, 1600 left still silences the
  // reply and 1599 does not. It must be a PTR with our target, compared without regard to letter
  // case, and may stand anywhere in the list. An SRV record that names the same target does not
  // count. Questions for the instance are answered whatever the asker knows.
  const Case cases[] = {
      {"service, full TTL", kService, {ptr(kService, kInstance, 3200)}, false},
      {"service, exactly half the TTL", kService, {ptr(kService, kInstance, 1600)}, false},
      {"service, under half the TTL", kService, {ptr(kService, kInstance, 1599)}, true},
      {"service, other instance", kService, {ptr(kService, {"Other", "_flitzbox", "_tcp", "local"}, 3200)}, true},
      {"service, target in other case", kService, {ptr(kService, {"wohnzimmer", "_FLITZBOX", "_tcp", "local"}, 3200)}, false},
      {"service, second known answer matches", kService,
       {ptr(kService, {"Other", "_flitzbox", "_tcp", "local"}, 3200), ptr(kService, kInstance, 3200)}, false},
      {"service, known answer not a PTR", kService,
       {ResourceRecord{kService, dns::kTypeSrv, dns::kClassIn, 3200,
                       dns::SrvData{0, 0, 1, kInstance}}},
       true},
      {"enumeration, full TTL", kEnumeration, {ptr(kEnumeration, kService, 3200)}, false},
      {"enumeration, stale", kEnumeration, {ptr(kEnumeration, kService, 10)}, true},
      {"instance is never suppressed", kInstance, {ptr(kService, kInstance, 3200)}, true},
      {"instance, even with its own name as target", kInstance, {ptr(kInstance, kInstance, 3200)}, true},
  };
  for (const auto& c : cases) {
    Message m = query(c.question);
    m.answers = c.known;
    EXPECT_EQ(answerQuery(m, fixture()).size(), c.replied ? 1u : 0u) << c.what;
  }
}

}  // namespace
}  // namespace flitz::presence

namespace flitz::presence {
namespace {

// A legacy resolver hears only its own port: whatever its questions asked
// for arrives in one unicast message that repeats them.
TEST(AnswerLegacyQuery, OneMessageWithTheQuestionsShortTtlsAndNoCacheFlush) {
  // For legacy resolvers this bit changes nothing about the destination: questions with and
  // without it end up in the same message.
  const std::uint16_t QU = dns::kClassIn | dns::kClassTopBit;
  struct Case {
    const char* what;
    std::vector<dns::Question> questions;
    std::vector<std::string> answers;
    std::vector<std::string> additionals;
  };
  // TTLs are capped at 10, so 3200 and 120 both come out as 10; a resolver that does not listen to
  // the group would miss a later goodbye and must not keep records for long. No record has a star,
  // since such a resolver would read the top bit as part of the class. Answers are gathered over
  // all questions first, so in the last row SRV and TXT appear only as answers.
  const Case cases[] = {
      {"instance: its unique records lose the cache-flush bit, TTLs at most 10 s",
       {{kInstance, dns::kTypeSrv, dns::kClassIn}},
       {"SRV Wohnzimmer._flitzbox._tcp.local. 10", "TXT Wohnzimmer._flitzbox._tcp.local. 10",
        "PTR _flitzbox._tcp.local. 10", "PTR _services._dns-sd._udp.local. 10", "A pc.local. 10",
        "AAAA pc.local. 10"},
       {}},
      {"a unicast and a multicast question come back together, each record once",
       {{kService, dns::kTypePtr, QU}, {kEnumeration, dns::kTypePtr, dns::kClassIn}},
       {"PTR _flitzbox._tcp.local. 10", "PTR _services._dns-sd._udp.local. 10"},
       {"SRV Wohnzimmer._flitzbox._tcp.local. 10", "TXT Wohnzimmer._flitzbox._tcp.local. 10",
        "A pc.local. 10", "AAAA pc.local. 10"}},
      {"an answer asked for later is not also an additional",
       {{kService, dns::kTypePtr, QU}, {kInstance, dns::kTypeAny, dns::kClassIn}},
       {"PTR _flitzbox._tcp.local. 10", "SRV Wohnzimmer._flitzbox._tcp.local. 10",
        "TXT Wohnzimmer._flitzbox._tcp.local. 10", "PTR _services._dns-sd._udp.local. 10",
        "A pc.local. 10", "AAAA pc.local. 10"},
       {}},
  };
  for (const auto& c : cases) {
    Message q;
    q.id = 0xBEEF;
    q.questions = c.questions;
    auto reply = answerLegacyQuery(q, fixture());
    // There may be no reply at all, so this has to hold before the fields are read through the
    // arrow.
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->id, 0xBEEF) << c.what;
    EXPECT_EQ(reply->flags, dns::kFlagResponse | dns::kFlagAuthoritative) << c.what;
    ASSERT_EQ(reply->questions.size(), c.questions.size()) << c.what;
    for (std::size_t i = 0; i < c.questions.size(); ++i) {
      EXPECT_TRUE(dns::sameName(reply->questions[i].name, c.questions[i].name)) << c.what;
      EXPECT_EQ(reply->questions[i].type, c.questions[i].type) << c.what;
      // The class comes back exactly as asked, unicast bit included, because the asker compares
      // the repeated question with its own.
      EXPECT_EQ(reply->questions[i].klass, c.questions[i].klass) << c.what;
    }
    EXPECT_EQ(describe(reply->answers), c.answers) << c.what;
    EXPECT_EQ(describe(reply->additionals), c.additionals) << c.what;
  }
}

// Three separate reasons for silence: a name that is not ours, a message that is itself a
// response, and an asker that already knows the answer.
TEST(AnswerLegacyQuery, NothingWhereAnswerQueryHasNothing) {
  Message other = query({"nobody", "local"});
  EXPECT_FALSE(answerLegacyQuery(other, fixture()));
  Message response = query(kService);
  response.flags = dns::kFlagResponse;
  EXPECT_FALSE(answerLegacyQuery(response, fixture()));
  Message known = query(kService);
  // The full TTL lies above the half that a known answer needs in order to count.
  known.answers.push_back({kService, dns::kTypePtr, dns::kClassIn, kServiceTtl, dns::PtrData{kInstance}});
  EXPECT_FALSE(answerLegacyQuery(known, fixture()));
}

TEST(TxtForInterface, IpNamesAnAddressOfTheInterfaceItIsSentOn) {
  // The last string contains "ip=" but does not start with it, so it must come through unchanged
  // in each case.
  const std::vector<std::string> txt = {"v=1", "ip=192.168.1.20", "x=ip=1"};
  struct Case {
    const char* what;
    std::vector<Ipv4> own;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"the main LAN keeps its address", {{10, 0, 0, 9}, {192, 168, 1, 20}}, txt},
      {"another LAN gets its own first address",
       {{10, 88, 0, 1}, {10, 88, 0, 7}},
       {"v=1", "ip=10.88.0.1", "x=ip=1"}},
      {"an address that only starts like ours is another one",
       {{192, 168, 1, 2}},
       {"v=1", "ip=192.168.1.2", "x=ip=1"}},
      {"no IPv4 on the interface: unchanged", {}, txt},
  };
  for (const auto& c : cases) EXPECT_EQ(txtForInterface(txt, c.own), c.expected) << c.what;
  // Covers the smallest and the largest byte value: each is printed as a plain number, without
  // padding or sign.
  EXPECT_EQ(ipv4Text({0, 10, 255, 1}), "0.10.255.1");
}

}  // namespace
}  // namespace flitz::presence
