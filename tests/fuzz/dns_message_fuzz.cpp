// libFuzzer target for the DNS message codec and the answer builder, the
// code that reads every datagram anyone on the link sends to port 5353.
//
// Whatever the input: decoding ends without reading outside it; a decoded
// message that encodes at all encodes to a fixed point (decode(encode(m))
// encodes to the same bytes); and the answer to it is at most one message
// per destination, each record in it once, that always encodes within the
// mDNS size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = dns::decodeMessage(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;

  if (auto bytes = dns::encodeMessage(*message)) {
    auto again = dns::decodeMessage(*bytes);
    check(again.has_value());
    auto bytesAgain = dns::encodeMessage(*again);
    check(bytesAgain.has_value() && *bytesAgain == *bytes);
  }

  auto replies = answerQuery(*message, records());
  check(replies.size() <= 2);
  if (replies.size() == 2) check(replies[0].unicast && !replies[1].unicast);
  for (const auto& reply : replies) {
    const dns::Message& m = reply.message;
    check(!m.answers.empty() && m.questions.empty() && m.authorities.empty());
    check(m.id == message->id && m.isResponse());
    check(eachRecordOnce(m.answers, {}) && eachRecordOnce(m.additionals, m.answers));
    auto bytes = dns::encodeMessage(m);
    check(bytes.has_value() && bytes->size() <= dns::kMaxMessageSize);
  }
  return 0;
}
