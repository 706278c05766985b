// What the responder says, as pure functions: the DNS-SD names and records
// of one service instance (RFC 6763), the probe, announcement and goodbye
// messages, and the answer to a query (RFC 6762 sections 6 and 7.1).
//
// No sockets, no clock, no globals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The TXT strings as sent on an interface whose own IPv4 addresses are
// `own`: an "ip=<address>" string naming none of them names the first of
// them instead, since a peer on that link could not reach the other one.
// Where the address is the interface's own (the main LAN), or the interface
// has no IPv4 address, the strings stay as they are; so does every other
// string and the order.
std::vector<std::string> txtForInterface(const std::vector<std::string>& txt,
                                         const std::vector<Ipv4>& own);

// "192.168.1.20"
std::string ipv4Text(const Ipv4& address);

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
  bool unicast = false;  // for the questions that asked for a unicast reply
};

// A query is answered as a whole, never question by question, so that the
// answer does not grow with the number of questions. A datagram of up to
// 9000 bytes (RFC 6762 section 17) holds some 1500 six-byte questions (a
// pointer back to an earlier name plus type and class); only this many are
// looked at, far more than any browser puts into one query.
inline constexpr std::size_t kMaxQuestionsPerQuery = 16;

// The answer to a query: at most one message per destination, the unicast
// one (questions with the unicast-response bit, RFC 6762 section 5.4) first,
// then the multicast one. Of the first kMaxQuestionsPerQuery questions, each
// distinct name (compared without regard to ASCII case) counts once, and its
// first question decides the destination; type and class are not looked at.
//
//   enumeration name -> answer: enumeration PTR
//   service name     -> answer: service PTR;
//                       additional: SRV, TXT, A, AAAA (no cache-flush bit)
//   instance name    -> answer: SRV, TXT (cache-flush), service PTR,
//                       enumeration PTR, A, AAAA (no cache-flush bit)
//   host name        -> in a probe only: A, AAAA (cache-flush)
//
// The first two are left out when the query already lists the answer as a
// known answer (knownAnswerSuppresses). Within one message every record
// appears once, in the order of the questions that brought it: an answer
// wanted twice is written once, and an additional record that is already an
// answer, or already an additional, is not repeated. A response gets
// nothing. A probe (a query with records in its authority section) is
// answered like any other query: our records in reply are what tells the
// prober that the name is taken (RFC 6762 sections 6 and 8.1). Only a probe
// that proposes nothing but our own records (ours, looped back) gets nothing.
// Replies carry QR and AA, the query's id and opcode, and no question.
std::vector<Reply> answerQuery(const dns::Message& query, const ServiceRecords& records);

// RFC 6762 section 6.7: a query from a source port other than 5353 comes
// from a simple resolver that hears only unicast on that port. It gets one
// reply, sent there by unicast, whatever its questions asked for: the
// records answerQuery would send (all replies together, each record once),
// carrying the query's id and repeating its questions (those at our names,
// of the first kMaxQuestionsPerQuery), with no cache-flush bit (section
// 10.2) and TTLs of at most kLegacyTtl, so that such a resolver's cache
// forgets a moved address soon. Nothing when answerQuery has no reply.
inline constexpr std::uint32_t kLegacyTtl = 10;
std::optional<dns::Message> answerLegacyQuery(const dns::Message& query,
                                              const ServiceRecords& records);

// The same record: same name (ASCII case aside), type, class without the
// cache-flush bit, and data. TTLs are not compared.
bool sameRecord(const dns::ResourceRecord& a, const dns::ResourceRecord& b);

// What the responder reads of a datagram: questions and records at our
// four names, of the first kMaxQuestionsPerQuery questions only.
dns::DecodeFilter ourNames(const ServiceRecords& records);

// RFC 6762 section 7.1: true when the query's answer section holds a PTR
// record whose target equals the target of `answer` and whose TTL is at
// least half of kServiceTtl.
bool knownAnswerSuppresses(const dns::Message& query, const dns::ResourceRecord& answer);

}  // namespace flitz::presence
