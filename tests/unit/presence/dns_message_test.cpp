/*
 * Checks the DNS message encoder and decoder against wire bytes written out by hand, then the form
 * of the decoder that builds only what stands at wanted names. Two wire fixtures serve as exact
 * expectations, as material for truncation and as seeds for random edits. For the filtered form
 * the full decoder is the reference: projected applies the filter to a full decode, and expectSame
 * encodes both messages again and compares the bytes.
 */
#include "presence/dns_message.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "presence/wire_bytes.hpp"

namespace flitz::presence::dns {
namespace {

using test::wire;

// A name is a list of labels without the empty root label; the zero byte that ends it on the wire
// comes from the encoder.
const Name kService = {"_flitzbox", "_tcp", "local"};
const Name kInstance = {"Box", "_flitzbox", "_tcp", "local"};

// A response with a PTR and an SRV record. The PTR data points back at the
// owner name (offset 12); the SRV owner points into the PTR data (offset 44)
// and its target "pc.local" ends in a pointer to the "local" label (27).
const std::string kResponseWire =
    "00 00 84 00 00 00 00 02 00 00 00 00 "
    "09 '_flitzbox 04 '_tcp 05 'local 00 "
    "00 0C 00 01 00 00 0C 80 00 06 03 'Box C0 0C "
    "C0 2C 00 21 80 01 00 00 0C 80 00 0B 00 00 00 00 16 7D 02 'pc C0 1B";

Message responseFixture() {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  // The message behind kResponseWire: the TTL 3200 is 0C 80 there, the port 5757 is 16 7D, and the
  // top bit turns the SRV record's class into 80 01.
  m.answers.push_back({kService, kTypePtr, kClassIn, 3200, PtrData{kInstance}});
  m.answers.push_back({kInstance, kTypeSrv, kClassIn | kClassTopBit, 3200,
                       SrvData{0, 0, 5757, {"pc", "local"}}});
  return m;
}

// A browser's query: QU question for the service name, with the instance
// listed as a known answer (name and data compressed).
const std::string kQueryWire =
    "12 34 00 00 00 01 00 01 00 00 00 00 "
    "09 '_flitzbox 04 '_tcp 05 'local 00 00 0C 80 01 "
    "C0 0C 00 0C 00 01 00 00 0C 80 00 06 03 'Box C0 0C";

TEST(DnsEncode, CompressesNamesAgainstEverythingWrittenBefore) {
  auto bytes = encodeMessage(responseFixture());
  ASSERT_TRUE(bytes) << bytes.error().message();
  // Comparing bytes pins down where each pointer aims, which a decode would not show. The service
  // name starts right after the 12-byte header, and "local" lies behind two labels of 10 and 5
  // bytes, hence 12 + 10 + 5 = 27, or C0 1B.
  EXPECT_EQ(*bytes, wire(kResponseWire));
}

TEST(DnsDecode, ReadsQuestionFlagsAndCompressedKnownAnswer) {
  auto bytes = wire(kQueryWire);
  auto m = decodeMessage(bytes);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_FALSE(m->isResponse());
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name, kService);
  EXPECT_EQ(m->questions[0].type, kTypePtr);
  EXPECT_EQ(m->questions[0].klass, kClassIn | kClassTopBit);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, kService);
  EXPECT_EQ(m->answers[0].ttl, 3200u);
  // The check comes before std::get because std::get throws when the variant holds another type,
  // and the test would then end without saying what it found.
  ASSERT_TRUE(std::holds_alternative<PtrData>(m->answers[0].data));
  EXPECT_EQ(std::get<PtrData>(m->answers[0].data).target, kInstance);
}

TEST(DnsDecode, ReadsBackWhatWasEncoded) {
  Message m = responseFixture();
  m.id = 7;
  m.questions.push_back({kInstance, kTypeAny, kClassIn});
  m.authorities.push_back({kInstance, kTypeTxt, kClassIn, 3200, TxtData{{"v=1", "ip=10.0.0.1", ""}}});
  m.additionals.push_back({{"pc", "local"}, kTypeA, kClassIn, 120, AData{{10, 0, 0, 1}}});
  m.additionals.push_back({{"pc", "local"}, kTypeAaaa, kClassIn, 120,
                           AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}});
  // Type 47 has no data type of its own here, so its bytes have to pass through encoder and
  // decoder unchanged as RawData.
  m.additionals.push_back({{"pc", "local"}, 47, kClassIn, 120, RawData{{1, 2, 3}}});
  auto bytes = encodeMessage(m);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto back = decodeMessage(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->id, 7);
  EXPECT_EQ(back->flags, m.flags);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].name, kInstance);
  ASSERT_EQ(back->answers.size(), 2u);
  auto srv = std::get<SrvData>(back->answers[1].data);
  EXPECT_EQ(srv.port, 5757);
  EXPECT_EQ(srv.target, (Name{"pc", "local"}));
  EXPECT_EQ(back->answers[1].klass, kClassIn | kClassTopBit);
  ASSERT_EQ(back->authorities.size(), 1u);
  EXPECT_EQ(std::get<TxtData>(back->authorities[0].data).strings,
            (std::vector<std::string>{"v=1", "ip=10.0.0.1", ""}));
  // Stops the test when a record is missing, since the lines below index the section without a
  // check of their own.
  ASSERT_EQ(back->additionals.size(), 3u);
  EXPECT_EQ(std::get<AData>(back->additionals[0].data).address[3], 1);
  EXPECT_EQ(std::get<AaaaData>(back->additionals[1].data).address[0], 0xfe);
  EXPECT_EQ(std::get<RawData>(back->additionals[2].data).bytes, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(DnsEncode, LabelWithDotsAndBackslashStaysOneLabel) {
  Message m;
  m.questions.push_back({{"a.b\\c", "local"}, kTypePtr, kClassIn});
  auto bytes = encodeMessage(m);
  ASSERT_TRUE(bytes);
  // The label goes out as its five raw bytes behind the length 05. Dots and backslashes are
  // escaped only in the text form, which is why nameText must not be used to compare or rebuild
  // names.
  EXPECT_EQ(*bytes, wire("00 00 00 00 00 01 00 00 00 00 00 00 05 'a.b\\c 05 'local 00 00 0C 00 01"));
  auto back = decodeMessage(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->questions[0].name, (Name{"a.b\\c", "local"}));
  EXPECT_EQ(nameText(back->questions[0].name), "a\\.b\\\\c.local.");
}

TEST(DnsEncode, EmptyTxtRecordHoldsOneEmptyString) {
  Message m;
  m.answers.push_back({{"x"}, kTypeTxt, kClassIn, 1, TxtData{}});
  auto bytes = encodeMessage(m);
  ASSERT_TRUE(bytes);
  // An empty list of strings still gives a data length of 1 and a single zero byte, because TXT
  // data on the wire holds at least one string.
  EXPECT_EQ(*bytes, wire("00 00 00 00 00 00 00 01 00 00 00 00 01 'x 00 00 10 00 01 00 00 00 01 00 01 00"));
}

TEST(DnsEncode, RefusesWhatTheWireCannotCarry) {
  struct Case {
    const char* what;
    Message message;
    DnsError expected;
  };
  auto question = [](Name n) {
    Message m;
    m.questions.push_back({std::move(n), kTypePtr, kClassIn});
    return m;
  };
  auto record = [](ResourceRecord rr) {
    Message m;
    m.answers.push_back(std::move(rr));
    return m;
  };
  Name longName;
  for (int i = 0; i < 5; ++i) longName.push_back(std::string(50, 'a'));  // 5 * 51 + 1 = 256
  // Repeated owner names shrink to a 2-byte pointer, so the strings have to supply the bulk: about
  // 2 + 10 + 61 = 73 bytes a record, or some 14600 for 200 records, well past the limit of 9000.
  std::vector<ResourceRecord> many(200, {{std::string(60, 'x')}, kTypeTxt, kClassIn, 1,
                                          TxtData{{std::string(60, 'y')}}});
  Message huge;
  huge.answers = many;
  const Case cases[] = {
      {"empty label", question({"a", "", "local"}), DnsError::badLabel},
      {"64-byte label", question({std::string(64, 'a'), "local"}), DnsError::labelTooLong},
      {"256-byte name", question(longName), DnsError::nameTooLong},
      {"256-byte TXT string",
       record({{"x"}, kTypeTxt, kClassIn, 1, TxtData{{std::string(256, 'a')}}}),
       DnsError::stringTooLong},
      {"A type with PTR data", record({{"x"}, kTypeA, kClassIn, 1, PtrData{{"y"}}}),
       DnsError::typeMismatch},
      {"over 9000 bytes", huge, DnsError::messageTooLarge},
  };
  for (const auto& c : cases) {
    auto bytes = encodeMessage(c.message);
    ASSERT_FALSE(bytes) << c.what;
    // Comparing the exact error keeps a case from passing because the encoder stumbled over
    // something else.
    EXPECT_EQ(bytes.error(), make_error_code(c.expected)) << c.what << ": " << bytes.error().message();
  }
  Name longest;
  for (int i = 0; i < 4; ++i) longest.push_back(std::string(62, 'a'));  // 4 * 63 + 1 = 253
  // The two accepted messages bound the limits from the other side, so that a check which is too
  // strict fails here as well.
  EXPECT_TRUE(encodeMessage(question(longest))) << "253-byte name";
  EXPECT_TRUE(encodeMessage(question({std::string(63, 'a')}))) << "63-byte label";
}

TEST(DnsDecode, RefusesMalformedMessagesWithoutReadingOutOfBounds) {
  const std::string header1q = "00 00 00 00 00 01 00 00 00 00 00 00 ";
  const std::string header1a = "00 00 84 00 00 00 00 01 00 00 00 00 ";
  struct Case {
    const char* what;
    std::string bytes;
    DnsError expected;
  };
  // A pointer has to lead to a label that lies before the name it is used in; itself, anything
  // later and the start of its own name are refused, which rules out endless loops. It may not
  // land on another pointer either: in the case with three questions, the second starts at 12 + 3
  // + 4 = 19, and C0 13 aims right there. Data that runs past its own record but not past the
  // message is badRdata, while running past the message is truncated.
  const Case cases[] = {
      {"empty", "", DnsError::truncated},
      {"short header", "00 00 00 00 00 01", DnsError::truncated},
      {"count larger than content", header1q, DnsError::truncated},
      {"65535 of each, no content", "00 00 00 00 FF FF FF FF FF FF FF FF", DnsError::truncated},
      {"name without end", header1q + "03 'abc", DnsError::truncated},
      {"label longer than the rest", header1q + "3F 'abc", DnsError::truncated},
      {"question without type", header1q + "01 'a 00 00", DnsError::truncated},
      {"pointer to itself", header1q + "C0 0C 00 01 00 01", DnsError::badPointer},
      {"pointer forward", header1q + "C0 0E 00 01 01 'a 00", DnsError::badPointer},
      {"pointer cut in half", header1q + "C0", DnsError::truncated},
      {"label then pointer to that label", header1q + "01 'a C0 0C 00 01 00 01",
       DnsError::badPointer},
      // Two names pointing at each other: the second name's pointer goes back
      // to the first, whose pointer aims at the second.
      {"two pointers in a loop",
       "00 00 00 00 00 02 00 00 00 00 00 00 C0 12 00 01 00 01 C0 0C 00 01 00 01",
       DnsError::badPointer},
      // Three questions: "a", a pointer to it, and a pointer to that pointer.
      {"pointer to a pointer",
       "00 00 00 00 00 03 00 00 00 00 00 00 01 'a 00 00 01 00 01 C0 0C 00 01 00 01 "
       "C0 13 00 01 00 01",
       DnsError::badPointer},
      {"label type 01", header1q + "41 00 00 01 00 01", DnsError::badLabel},
      {"label type 10", header1q + "81 00 00 01 00 01", DnsError::badLabel},
      {"A record with 3 bytes", header1a + "00 00 01 00 01 00 00 00 01 00 03 0A 00 00",
       DnsError::badRdata},
      {"AAAA record with 4 bytes", header1a + "00 00 1C 00 01 00 00 00 01 00 04 0A 00 00 01",
       DnsError::badRdata},
      {"rdata longer than message", header1a + "00 00 01 00 01 00 00 00 01 00 04 0A 00",
       DnsError::truncated},
      {"TXT string past its record", header1a + "00 00 10 00 01 00 00 00 01 00 02 05 'ab",
       DnsError::badRdata},
      {"PTR name past its record",
       header1a + "00 00 0C 00 01 00 00 00 01 00 02 01 'a 00 00 00 00 00 00 00 00",
       DnsError::badRdata},
      {"SRV too short", header1a + "00 00 21 00 01 00 00 00 01 00 06 00 00 00 00 00 00",
       DnsError::badRdata},
  };
  for (const auto& c : cases) {
    auto bytes = wire(c.bytes);
    auto m = decodeMessage(bytes);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error(), make_error_code(c.expected)) << c.what << ": " << m.error().message();
  }
}

TEST(DnsDecode, NameGrownPastLimitByPointerChainIsRefused) {
  // Five questions: each adds a 50-byte label in front of the previous name,
  // so the fifth spells 5 * 51 + 1 = 256 bytes.
  std::vector<std::uint8_t> m = wire("00 00 00 00 00 05 00 00 00 00 00 00");
  std::size_t previous = 0;
  for (int i = 0; i < 5; ++i) {
    std::size_t here = m.size();
    m.push_back(50);
    m.insert(m.end(), 50, 'a');
    if (i == 0) {
      m.push_back(0);
    } else {
      // A pointer is two set bits followed by a 14-bit offset, split here over two bytes. The
      // targets are 12, 68, 125 and 182.
      m.push_back(static_cast<std::uint8_t>(0xC0 | (previous >> 8)));
      m.push_back(static_cast<std::uint8_t>(previous));
    }
    m.insert(m.end(), {0, 1, 0, 1});
    previous = here;
  }
  // The fourth name still fits with 4 * 51 + 1 = 205 bytes, so only the fifth can be the cause. On
  // the wire it takes just 53 bytes: the limit applies to the name with its pointers followed.
  auto decoded = decodeMessage(m);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), make_error_code(DnsError::nameTooLong));
}

TEST(DnsDecode, EveryTruncationOfAValidMessageFailsCleanly) {
  for (const auto* fixture : {&kResponseWire, &kQueryWire}) {
    auto full = wire(*fixture);
    // The loop below proves nothing about truncation unless the uncut message decodes.
    ASSERT_TRUE(decodeMessage(full));
    for (std::size_t n = 0; n < full.size(); ++n) {
      std::vector<std::uint8_t> cut(full.begin(), full.begin() + n);
      // The counts in the header promise everything up to the last byte, so no shorter prefix may
      // pass as a complete message.
      EXPECT_FALSE(decodeMessage(cut)) << "cut at " << n;
    }
  }
}

// The seed of this round with 1 to maxEdits random edits: a byte, the first
// byte of a compression pointer, or a cut.
std::vector<std::uint8_t> mutated(const std::vector<std::vector<std::uint8_t>>& seeds, int round,
                                  std::mt19937& random, int maxEdits) {
  // The seeds take turns by round number, and the edits work on a copy.
  auto bytes = seeds[round % seeds.size()];
  int edits = 1 + static_cast<int>(random() % maxEdits);
  for (int e = 0; e < edits; ++e) {
    std::size_t at = random() % bytes.size();
    switch (random() % 3) {
      case 0: bytes[at] = static_cast<std::uint8_t>(random()); break;
      // Random bytes would seldom form a pointer, so this edit plants the first half of one; the
      // byte that follows becomes the low part of its offset.
      case 1: bytes[at] = static_cast<std::uint8_t>(0xC0 | (random() & 0x3F)); break;
      // A cut leaves at least one byte, since the next edit takes a remainder by the size and
      // would divide by zero on an empty message.
      case 2: bytes.resize(std::max<std::size_t>(1, at)); break;
    }
  }
  return bytes;
}

TEST(DnsDecode, RandomlyMutatedMessagesNeverCrash) {
  // Every outcome is fine except a crash, a hang or a sanitizer report.
  std::mt19937 random(20261215);
  // The generator starts from a fixed seed and its sequence is laid down by the C++ standard, so a
  // failing run can be repeated exactly.
  const std::vector<std::vector<std::uint8_t>> seeds = {wire(kResponseWire), wire(kQueryWire)};
  for (int round = 0; round < 20000; ++round) {
    const auto bytes = mutated(seeds, round, random, 4);
    auto m = decodeMessage(bytes);
    // A message that decodes need not encode, so the result is dropped; the call is there to run
    // the encoder on odd but readable input.
    if (m) (void)encodeMessage(*m);
  }
}

TEST(DnsName, ComparesAsciiLettersWithoutCaseAndOtherBytesExactly) {
  struct Case {
    Name a, b;
    bool same;
  };
  // The pair "[" and "{" differs by 0x20, just as "A" and "a" do, so folding case by that bit
  // alone, without a check for letters, would wrongly make them equal.
  const Case cases[] = {
      {{"_flitzbox", "_tcp", "local"}, {"_FLITZBOX", "_TCP", "Local"}, true},
      {{"Büro"}, {"büro"}, true},
      {{"Büro"}, {"BÜRO"}, false},  // Ü and ü differ in their UTF-8 bytes
      {{"a", "b"}, {"a.b"}, false},
      {{"a"}, {"a", "local"}, false},
      {{"a["}, {"a{"}, false},  // 0x5B and 0x7B are not letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameName(c.a, c.b), c.same) << nameText(c.a) << " vs " << nameText(c.b);
  }
}

// ------------------------------------------------------------ filtered decode

const Name kHost = {"pc", "local"};

// The 16 limits how many questions are looked at, not how many are kept.
DecodeFilter ourFilter() { return {{kService, kInstance, kHost}, 16}; }

bool wantedName(const Name& name, const DecodeFilter& filter) {
  return std::any_of(filter.names.begin(), filter.names.end(),
                     [&](const Name& n) { return sameName(n, name); });
}

// What a filtered decode must give: the full decode with everything not at
// a wanted name left out, and the questions after the first few.
Message projected(Message m, const DecodeFilter& filter) {
  // The cut comes before the names are checked, so questions at other names use up the limit too:
  // with a limit of 16, a wanted question in place 17 is lost. Swapping the two steps would
  // describe a different filter.
  if (m.questions.size() > filter.maxQuestions) m.questions.resize(filter.maxQuestions);
  std::erase_if(m.questions, [&](const Question& q) { return !wantedName(q.name, filter); });
  for (auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    std::erase_if(*section, [&](const ResourceRecord& rr) { return !wantedName(rr.name, filter); });
  }
  return m;
}

void expectSame(const Message& a, const Message& b, const std::string& what) {
  auto ea = encodeMessage(a);
  // Encoding covers the id, the flags and all four sections in one comparison, but both messages
  // must be ones the encoder accepts. A failed ASSERT leaves only this function, and the calling
  // test goes on.
  auto eb = encodeMessage(b);
  ASSERT_TRUE(ea && eb) << what;
  EXPECT_EQ(*ea, *eb) << what;
}

Message mixedMessage() {
  Message m = responseFixture();
  m.flags = 0;
  // Each section mixes wanted names with others, so a filter that skips a section would show up.
  // Of these three questions two are wanted, one of them in other letter case.
  m.questions = {{{"phone", "local"}, kTypeA, kClassIn},
                 {{"BOX", "_flitzbox", "_TCP", "local"}, kTypeAny, kClassIn | kClassTopBit},
                 {kHost, kTypeA, kClassIn}};
  // The target is our instance but the owner is not ours, so the record has to go: the owner name
  // alone decides.
  m.answers.push_back({{"_other", "_tcp", "local"}, kTypePtr, kClassIn, 4500, PtrData{kInstance}});
  m.authorities.push_back({kInstance, kTypeTxt, kClassIn, 3200, TxtData{{"v=1"}}});
  m.authorities.push_back({{"phone", "local"}, kTypeA, kClassIn, 120, AData{{10, 0, 0, 9}}});
  m.additionals.push_back({kHost, kTypeA, kClassIn, 120, AData{{10, 0, 0, 1}}});
  m.additionals.push_back({{"x"}, 99, kClassIn, 1, RawData{{1, 2, 3}}});
  return m;
}

TEST(DnsDecodeFiltered, KeepsOnlyWhatIsAtTheWantedNames) {
  auto bytes = encodeMessage(mixedMessage());
  ASSERT_TRUE(bytes);
  auto full = decodeMessage(*bytes);
  auto filtered = decodeMessage(*bytes, ourFilter());
  ASSERT_TRUE(full && filtered) << filtered.error().message();
  EXPECT_EQ(filtered->questions.size(), 2u);
  EXPECT_EQ(filtered->questions[0].name, (Name{"BOX", "_flitzbox", "_TCP", "local"}))
      << "kept names are spelt as sent";
  EXPECT_EQ(filtered->answers.size(), 2u);
  EXPECT_EQ(filtered->authorities.size(), 1u);
  EXPECT_EQ(filtered->additionals.size(), 1u);
  expectSame(*filtered, projected(*full, ourFilter()), "mixed message");
}

TEST(DnsDecodeFiltered, PassesOverQuestionsAfterTheLimitAndStillReadsTheRecords) {
  Message m;
  for (int i = 0; i < 40; ++i) m.questions.push_back({kService, kTypePtr, kClassIn});
  m.answers.push_back({kService, kTypePtr, kClassIn, 3200, PtrData{kInstance}});
  auto bytes = encodeMessage(m);
  ASSERT_TRUE(bytes);
  // Passed-over questions must still be walked, because nothing else tells where the records
  // begin. With a limit of 0 no question is kept and the answer must still be found; 40 and 100
  // check a limit equal to the count and one above it.
  for (std::size_t limit : {0u, 1u, 16u, 40u, 100u}) {
    auto filtered = decodeMessage(*bytes, DecodeFilter{{kService}, limit});
    ASSERT_TRUE(filtered) << limit;
    EXPECT_EQ(filtered->questions.size(), std::min<std::size_t>(limit, 40)) << limit;
    EXPECT_EQ(filtered->answers.size(), 1u) << limit;
  }
}

// The datagram of the flood: a 127-label name, then questions that each
// point back at it, as many as 9000 bytes hold.
std::vector<std::uint8_t> longNameFlood(std::size_t questions) {
  std::vector<std::uint8_t> m = wire("00 00 00 00 00 00 00 00 00 00 00 00");
  m[4] = static_cast<std::uint8_t>(questions >> 8);
  m[5] = static_cast<std::uint8_t>(questions);
  // 127 labels of one letter take 127 * 2 + 1 = 255 bytes with the end byte, the longest name DNS
  // allows.
  for (int i = 0; i < 127; ++i) m.insert(m.end(), {1, 'a'});
  m.insert(m.end(), {0, 0, 0xFF, 0, 1});
  // Each further question costs 6 bytes, with C0 0C pointing at the long name right behind the
  // header.
  for (std::size_t i = 1; i < questions; ++i) m.insert(m.end(), {0xC0, 0x0C, 0, 0xFF, 0, 1});
  return m;
}

TEST(DnsDecodeFiltered, BuildsNothingOfALongNameFlood) {
  // This makes 12 + 255 + 4 + 1449 * 6 = 8965 bytes, just under the size limit, so the message is
  // not refused for its length.
  auto bytes = longNameFlood(1450);
  ASSERT_LE(bytes.size(), kMaxMessageSize);
  auto full = decodeMessage(bytes);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->questions.size(), 1450u);
  auto filtered = decodeMessage(bytes, ourFilter());
  ASSERT_TRUE(filtered) << filtered.error().message();
  EXPECT_TRUE(filtered->questions.empty());
}

TEST(DnsDecodeFiltered, RefusesADatagramThatWouldBuildTooManyLabels) {
  // PTR records at our service name, each pointing at one 127-label name:
  // cheap on the wire, costly to build.
  auto build = [](std::size_t records) {
    Message m;
    m.flags = kFlagResponse;
    Name deep(127, "a");
    for (std::size_t i = 0; i < records; ++i) {
      m.answers.push_back({kService, kTypePtr, kClassIn, 3200, PtrData{deep}});
    }
    return encodeMessage(m);
  };
  // Each record builds the 127 labels of its target and the 3 of its owner name. The division
  // rounds down, so this many records stay within the limit and one more exceeds it. A service
  // name with another number of labels would need the 3 changed.
  const std::size_t fits = kMaxLabelsPerMessage / (127 + 3);
  auto few = build(fits);
  auto many = build(fits + 1);
  ASSERT_TRUE(few && many);
  // The larger message has to stay within the size limit, or the refusal below could have the
  // wrong cause.
  ASSERT_LE(many->size(), kMaxMessageSize);
  EXPECT_TRUE(decodeMessage(*few, ourFilter()));
  auto refused = decodeMessage(*many, ourFilter());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), make_error_code(DnsError::tooComplex));
  EXPECT_TRUE(decodeMessage(*many)) << "the unfiltered decoder has no such limit";
}

TEST(DnsDecodeFiltered, AgreesWithTheFullDecoderOnMutatedMessages) {
  // Wherever the full decoder reads a message, the filtered one reads the
  // same at the wanted names. (It may read what the full one refuses: what
  // it passes over is not checked.)
  std::mt19937 random(20261216);
  auto seed = encodeMessage(mixedMessage());
  ASSERT_TRUE(seed);
  const std::vector<std::vector<std::uint8_t>> seeds = {*seed, wire(kResponseWire), wire(kQueryWire)};
  int compared = 0;
  for (int round = 0; round < 20000; ++round) {
    const auto bytes = mutated(seeds, round, random, 3);
    auto full = decodeMessage(bytes);
    auto filtered = decodeMessage(bytes, ourFilter());
    // Nothing to compare here: the filtered decoder may succeed or fail where the full one gives
    // no reference.
    if (!full) continue;
    ASSERT_TRUE(filtered) << "round " << round << ": " << filtered.error().message();
    Message expected = projected(*full, ourFilter());
    if (!encodeMessage(expected)) continue;  // e.g. an empty label the encoder refuses
    expectSame(*filtered, expected, "round " + std::to_string(round));
    ++compared;
  }
  // Rounds that are skipped pass silently, so without this floor the test could succeed having
  // compared next to nothing.
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace flitz::presence::dns
