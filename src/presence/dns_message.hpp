// DNS messages as values, and the pure encoder/decoder between them and the
// wire format of RFC 1035 section 4 (as used by multicast DNS, RFC 6762).
//
// No sockets and no globals: encodeMessage and decodeMessage are free
// functions from bytes to values and back, safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace flitz::presence::dns {

// A domain name as its labels, root label left out. A label is raw bytes: a
// dot or a backslash inside a label is data, not a separator (RFC 6763
// section 4.3 lets instance names hold any UTF-8).
using Name = std::vector<std::string>;

// Label-by-label equality without regard to ASCII letter case (RFC 6762
// section 16; bytes >= 0x80 compare exactly).
bool sameName(const Name& a, const Name& b);

// "a.b.c." for logs and test messages; dots and backslashes inside labels are
// escaped with a backslash.
std::string nameText(const Name& name);

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;

inline constexpr std::uint16_t kClassIn = 1;
// The top bit of the class: in a question it asks for a unicast reply
// (RFC 6762 section 5.4), in a record it is the cache-flush bit (section 10.2).
inline constexpr std::uint16_t kClassTopBit = 0x8000;

inline constexpr std::uint16_t kFlagResponse = 0x8000;       // QR
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;  // AA
inline constexpr std::uint16_t kOpcodeMask = 0x7800;

struct Question {
  Name name;
  std::uint16_t type = kTypeAny;
  std::uint16_t klass = kClassIn;  // with the unicast-response bit, as on the wire
};

// Data compare exactly, byte for byte (names too): equality here means "the
// same record", as used to put each record into a message once.
struct PtrData {
  Name target;
  friend bool operator==(const PtrData&, const PtrData&) = default;
};
struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  friend bool operator==(const SrvData&, const SrvData&) = default;
};
struct TxtData {
  std::vector<std::string> strings;  // each at most 255 bytes
  friend bool operator==(const TxtData&, const TxtData&) = default;
};
struct AData {
  std::array<std::uint8_t, 4> address{};
  friend bool operator==(const AData&, const AData&) = default;
};
struct AaaaData {
  std::array<std::uint8_t, 16> address{};
  friend bool operator==(const AaaaData&, const AaaaData&) = default;
};
// Any other type, kept as the bytes it came with. Names inside it are not
// decompressed, so it is only meaningful for types without names.
struct RawData {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const RawData&, const RawData&) = default;
};

using Rdata = std::variant<PtrData, SrvData, TxtData, AData, AaaaData, RawData>;

struct ResourceRecord {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // with the cache-flush bit, as on the wire
  std::uint32_t ttl = 0;
  Rdata data;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;

  bool isResponse() const { return (flags & kFlagResponse) != 0; }
};

enum class DnsError {
  truncated = 1,      // the message ends inside a field
  badLabel,           // label type 01 or 10, or an empty label to encode
  labelTooLong,       // a label over 63 bytes to encode
  nameTooLong,        // over 255 bytes in wire form
  badPointer,         // a compression pointer that does not point backwards
  badRdata,           // RDATA that does not fit its type or its length
  stringTooLong,      // a TXT string over 255 bytes to encode
  messageTooLarge,    // over kMaxMessageSize, or a section over 65535 entries
  typeMismatch,       // the record's type does not match its data
  tooComplex,         // more names to build than kMaxLabelsPerMessage allows
};

const std::error_category& dnsCategory();
std::error_code make_error_code(DnsError e);

// RFC 6762 section 17: an mDNS message must not exceed 9000 bytes.
inline constexpr std::size_t kMaxMessageSize = 9000;
// RFC 1035 2.3.4: a label holds at most 63 bytes.
inline constexpr std::size_t kMaxLabel = 63;

// Wire form of `message`. Names are compressed (RFC 1035 section 4.1.4)
// against every name written before them, in owner names and in PTR and SRV
// data. Fails on a label that is empty or over 63 bytes, a name over 255
// bytes, a TXT string over 255 bytes, a record whose type disagrees with its
// data, or a result over kMaxMessageSize.
Result<std::vector<std::uint8_t>> encodeMessage(const Message& message);

// Parses a whole message. Never reads outside `bytes` and always ends:
// compression pointers must point strictly before the run of labels they end
// (so no loop can form), names are capped at 255 bytes, and section counts
// are trusted only as far as the bytes go. Bytes after the last record are
// ignored. PTR, SRV, TXT, A and AAAA data are decoded; other types are kept
// raw.
Result<Message> decodeMessage(std::span<const std::uint8_t> bytes);

// What a reader that answers for a few names wants out of a datagram.
struct DecodeFilter {
  // Only questions and records whose owner is one of these names (ASCII
  // case aside) are kept; every other owner name is compared where it
  // stands, and neither it nor its data is built.
  std::vector<Name> names;
  // Questions after this many are passed over unread (only their in-place
  // bytes are stepped over, no pointer is followed).
  std::size_t maxQuestions = 16;
};

// Labels a filtered decode builds at most, over all kept names together.
// An mDNS message that names this responder's records plausibly needs a
// few hundred; a datagram built to need more fails with tooComplex, so what
// one datagram costs is bounded by this, not by how its pointers fan out.
inline constexpr std::size_t kMaxLabelsPerMessage = 2048;

// decodeMessage for a responder: the same checks on what it reads, the
// header's counts taken as they come, but only what `filter` asks for is
// built, so a datagram costs about its length however its names point.
// Every name walk, kept or not, follows at most one pointer more than it
// reads labels.
Result<Message> decodeMessage(std::span<const std::uint8_t> bytes, const DecodeFilter& filter);

}  // namespace flitz::presence::dns

namespace std {
template <>
struct is_error_code_enum<flitz::presence::dns::DnsError> : true_type {};
}  // namespace std
