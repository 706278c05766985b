// libFuzzer target for the DNS message codec and the answer builder, the
// code that reads every datagram anyone on the link sends to port 5353.
//
// Whatever the input: decoding ends without reading outside it; a decoded
// message that encodes at all encodes to a fixed point (decode(encode(m))
// encodes to the same bytes); and the answer to it is at most one message
// per destination, each record in it once, that always encodes within the
// mDNS size limit.
//
// The responder's own path reads the datagram through the filtered decoder
// (only what is at the instance's names). Wherever the full decoder reads
// the input, the filtered one reads the same at those names and nothing
// else, and the conflict check finds the same in both; its answer obeys
// the same rules as above.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "presence/defence.hpp"
#include "presence/dns_message.hpp"
#include "presence/service_records.hpp"

namespace {

using namespace flitz::presence;

void check(bool ok) {
  if (!ok) std::abort();
}

// The same instance as the unit-test wire fixtures, so that seeds from them
// reach every branch of the answer table.
const ServiceRecords& records() {
  static const ServiceRecords r = makeServiceRecords(
      makeServiceNames("Box", "_flitzbox._tcp", "local.", "pc"), 5757, {"v=1", "ip=10.77.0.1"},
      {{10, 77, 0, 1}}, {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
  return r;
}

bool eachRecordOnce(const std::vector<dns::ResourceRecord>& section,
                    const std::vector<dns::ResourceRecord>& earlier) {
  for (std::size_t i = 0; i < section.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (sameRecord(section[i], section[j])) return false;
    }
    for (const auto& rr : earlier) {
      if (sameRecord(section[i], rr)) return false;
    }
  }
  return true;
}

void checkReplies(const dns::Message& message) {
  auto replies = answerQuery(message, records());
  check(replies.size() <= 2);
  if (replies.size() == 2) check(replies[0].unicast && !replies[1].unicast);
  for (const auto& reply : replies) {
    const dns::Message& m = reply.message;
    check(!m.answers.empty() && m.questions.empty() && m.authorities.empty());
    check(m.id == message.id && m.isResponse());
    check(eachRecordOnce(m.answers, {}) && eachRecordOnce(m.additionals, m.answers));
    auto bytes = dns::encodeMessage(m);
    check(bytes.has_value() && bytes->size() <= dns::kMaxMessageSize);
  }
}

bool wanted(const dns::Name& name, const dns::DecodeFilter& filter) {
  for (const auto& n : filter.names) {
    if (dns::sameName(n, name)) return true;
  }
  return false;
}

bool sameQuestions(const std::vector<dns::Question>& a, const std::vector<dns::Question>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].type != b[i].type || a[i].klass != b[i].klass) return false;
  }
  return true;
}

bool sameRecords(const std::vector<dns::ResourceRecord>& a, const std::vector<dns::ResourceRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].ttl != b[i].ttl || !sameRecord(a[i], b[i])) return false;
  }
  return true;
}

// The full decode with what the filter passes over left out.
dns::Message projected(dns::Message m, const dns::DecodeFilter& filter) {
  if (m.questions.size() > filter.maxQuestions) m.questions.resize(filter.maxQuestions);
  std::erase_if(m.questions, [&](const dns::Question& q) { return !wanted(q.name, filter); });
  for (auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    std::erase_if(*section, [&](const dns::ResourceRecord& rr) { return !wanted(rr.name, filter); });
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const dns::DecodeFilter filter = ourNames(records());
  auto filtered = dns::decodeMessage(input, filter);
  if (filtered) {
    checkReplies(*filtered);
    (void)inspectResponse(*filtered, records());
  } else {
    check(filtered.error().category() == dns::dnsCategory());
  }

  auto message = dns::decodeMessage(input);
  if (!message) return 0;

  // The full decoder read it all, so the filtered one reads it too, unless
  // it would build more labels than it allows.
  if (!filtered) {
    check(filtered.error() == dns::make_error_code(dns::DnsError::tooComplex));
  } else {
    const dns::Message expected = projected(*message, filter);
    check(filtered->id == expected.id && filtered->flags == expected.flags);
    check(sameQuestions(filtered->questions, expected.questions));
    check(sameRecords(filtered->answers, expected.answers));
    check(sameRecords(filtered->authorities, expected.authorities));
    check(sameRecords(filtered->additionals, expected.additionals));
    const ResponseFinding a = inspectResponse(*filtered, records());
    const ResponseFinding b = inspectResponse(*message, records());
    check(a.conflict == b.conflict && a.stale == b.stale && a.conflictName == b.conflictName);
  }

  if (auto bytes = dns::encodeMessage(*message)) {
    auto again = dns::decodeMessage(*bytes);
    check(again.has_value());
    auto bytesAgain = dns::encodeMessage(*again);
    check(bytesAgain.has_value() && *bytesAgain == *bytes);
  }

  checkReplies(*message);
  return 0;
}
