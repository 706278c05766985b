// What the responder says, as pure functions: the DNS-SD names and records
// of one service instance (RFC 6763), the probe, announcement and goodbye
// messages, and the answer to a query (RFC 6762 sections 6 and 7.1).
//
// No sockets, no clock, no globals.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "presence/dns_message.hpp"

namespace flitz::presence {

inline constexpr std::uint32_t kServiceTtl = 3200;  // PTR, SRV, TXT
inline constexpr std::uint32_t kHostTtl = 120;      // A, AAAA

struct ServiceNames {
  dns::Name service;      // <type labels>.<domain labels>   e.g. _flitzbox._tcp.local.
  dns::Name instance;     // <instance label>.<service>
  dns::Name enumeration;  // _services._dns-sd._udp.<domain labels>
  dns::Name host;         // <host name labels>.<domain labels>
};

// The labels of a dotted name with its leading and trailing dots removed;
// empty labels (from doubled dots) are dropped.
dns::Name dottedLabels(std::string_view dotted);

// The instance name as one DNS label: kept whole, dots and backslashes
// included, but cut to at most 63 bytes at a UTF-8 character boundary.
std::string instanceLabel(std::string_view instance);

// The domain is appended to the host name in every case, also when the
// host name already ends in it ("box.local" gives box.local.local.).
ServiceNames makeServiceNames(std::string_view instance, std::string_view serviceType,
                              std::string_view domain, std::string_view hostName);

// The records of one announcement, with their full TTLs and no cache-flush
// bit; the message builders below set the bit where it belongs.
struct ServiceRecords {
  dns::ResourceRecord srv;
  dns::ResourceRecord txt;
  dns::ResourceRecord servicePtr;      // service name -> instance name
  dns::ResourceRecord enumerationPtr;  // enumeration name -> service name
  std::vector<dns::ResourceRecord> a;
  std::vector<dns::ResourceRecord> aaaa;
};

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

ServiceRecords makeServiceRecords(const ServiceNames& names, std::uint16_t port,
                                  const std::vector<std::string>& txt,
                                  const std::vector<Ipv4>& ipv4,
                                  const std::vector<Ipv6>& ipv6);

// RFC 6762 section 8.1: a query for the instance name (type PTR, as this
// responder has always asked) with the proposed SRV and TXT records in the
// authority section.
dns::Message probeMessage(const ServiceRecords& records);

// Unsolicited response: SRV, TXT, service PTR, enumeration PTR, A..., AAAA...;
// the cache-flush bit on SRV, TXT, A and AAAA.
dns::Message announcementMessage(const ServiceRecords& records);

// The announcement's records with TTL 0 (RFC 6762 section 10.1).
dns::Message goodbyeMessage(const ServiceRecords& records);

struct Reply {
  dns::Message message;
  bool unicast = false;  // the question asked for a unicast reply
};

// The replies a query gets, one per question that names one of ours (names
// compared without regard to ASCII case; type and class are not looked at):
//
//   enumeration name -> answer: enumeration PTR
//   service name     -> answer: service PTR;
//                       additional: SRV, TXT, A, AAAA (no cache-flush bit)
//   instance name    -> answer: SRV, TXT (cache-flush), service PTR,
//                       enumeration PTR, A, AAAA (no cache-flush bit)
//
// The first two are dropped when the query already lists the answer as a
// known answer (knownAnswerSuppresses). A response, or a query with records
// in its authority section (someone's probe), gets no reply at all.
// Replies carry QR and AA, the query's id and opcode, and no question.
std::vector<Reply> answerQuery(const dns::Message& query, const ServiceRecords& records);

// RFC 6762 section 7.1: true when the query's answer section holds a PTR
// record whose target equals the target of `answer` and whose TTL is at
// least half of kServiceTtl.
bool knownAnswerSuppresses(const dns::Message& query, const dns::ResourceRecord& answer);

}  // namespace flitz::presence
