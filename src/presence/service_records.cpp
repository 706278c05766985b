/*
 * Builds the DNS records that describe one service instance and works out which messages to send
 * about them, without touching sockets, threads or clocks. Names are assembled first, records are
 * made from the names, and probes, announcements, goodbyes and answers are all composed from that
 * one record set. Stored records carry no cache-flush bit; it is put on copies as a message is put
 * together. Record comparison ignores that bit and the TTL, and both duplicate removal and the
 * recognition of our own probes rest on this.
 */
#include "presence/service_records.hpp"

#include <algorithm>
#include <optional>

namespace flitz::presence {
namespace {

// Takes its argument by value, so the caller's stored record stays unmarked and can still go out
// plain in a probe or as an additional.
dns::ResourceRecord withCacheFlush(dns::ResourceRecord rr) {
  rr.klass |= dns::kClassTopBit;
  return rr;
}

void append(std::vector<dns::ResourceRecord>& to, const std::vector<dns::ResourceRecord>& from,
            bool cacheFlush) {
  for (const auto& rr : from) to.push_back(cacheFlush ? withCacheFlush(rr) : rr);
}

// The full record set in announcement order, cache-flush bit on the records
// that are unique to this host (RFC 6762 section 10.2); PTR records are
// shared and never carry it.
std::vector<dns::ResourceRecord> announcementRecords(const ServiceRecords& r) {
  std::vector<dns::ResourceRecord> out;
  out.push_back(withCacheFlush(r.srv));
  out.push_back(withCacheFlush(r.txt));
  out.push_back(r.servicePtr);
  out.push_back(r.enumerationPtr);
  append(out, r.a, true);
  append(out, r.aaaa, true);
  return out;
}

bool contains(const std::vector<dns::ResourceRecord>& records, const dns::ResourceRecord& rr) {
  return std::any_of(records.begin(), records.end(),
                     [&](const dns::ResourceRecord& other) { return sameRecord(other, rr); });
}

// The copy already in the list wins, with its TTL and cache-flush bit, because sameRecord looks at
// neither. The scan is linear, which suits the few records of one service.
void addOnce(std::vector<dns::ResourceRecord>& to, dns::ResourceRecord rr) {
  if (!contains(to, rr)) to.push_back(std::move(rr));
}

// The returned pointer points into rr and is valid only as long as rr is. Null covers both another
// record type and a PTR type whose data is held in some other form.
const dns::Name* ptrTarget(const dns::ResourceRecord& rr) {
  if (rr.type != dns::kTypePtr) return nullptr;
  auto* ptr = std::get_if<dns::PtrData>(&rr.data);
  return ptr ? &ptr->target : nullptr;
}

}  // namespace

// Empty pieces are skipped, so a trailing dot adds no label: "local." yields "local", then start
// is 6, equal to the size, and the last round finds nothing to add. An empty string gives an empty
// name.
dns::Name dottedLabels(std::string_view dotted) {
  dns::Name labels;
  std::size_t start = 0;
  while (start <= dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    if (dot > start) labels.emplace_back(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  return labels;
}

std::string instanceLabel(std::string_view instance) {
  if (instance.size() <= dns::kMaxLabel) return std::string(instance);
  // instance[cut] is the first byte to be dropped, and it exists because the text is longer than
  // kMaxLabel. If it is the second byte of a two-byte character, cut moves back by one and the
  // lead byte is dropped as well.
  std::size_t cut = dns::kMaxLabel;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(instance[cut]) & 0xC0) == 0x80) --cut;
  return std::string(instance.substr(0, cut));
}

ServiceNames makeServiceNames(std::string_view instance, std::string_view serviceType,
                              std::string_view domain, std::string_view hostName) {
  dns::Name domainLabels = dottedLabels(domain);
  ServiceNames n;
  n.service = dottedLabels(serviceType);
  n.service.insert(n.service.end(), domainLabels.begin(), domainLabels.end());
  n.instance = n.service;
  // Inserted as one label, not through dottedLabels, so dots inside the instance name do not split
  // it.
  n.instance.insert(n.instance.begin(), instanceLabel(instance));
  n.enumeration = {"_services", "_dns-sd", "_udp"};
  n.enumeration.insert(n.enumeration.end(), domainLabels.begin(), domainLabels.end());
  n.host = dottedLabels(hostName);
  n.host.insert(n.host.end(), domainLabels.begin(), domainLabels.end());
  return n;
}

ServiceRecords makeServiceRecords(const ServiceNames& names, std::uint16_t port,
                                  const std::vector<std::string>& txt,
                                  const std::vector<Ipv4>& ipv4,
                                  const std::vector<Ipv6>& ipv6) {
  ServiceRecords r;
  r.srv = {names.instance, dns::kTypeSrv, dns::kClassIn, kServiceTtl,
           dns::SrvData{0, 0, port, names.host}};
  r.txt = {names.instance, dns::kTypeTxt, dns::kClassIn, kServiceTtl, dns::TxtData{txt}};
  r.servicePtr = {names.service, dns::kTypePtr, dns::kClassIn, kServiceTtl,
                  dns::PtrData{names.instance}};
  r.enumerationPtr = {names.enumeration, dns::kTypePtr, dns::kClassIn, kServiceTtl,
                      dns::PtrData{names.service}};
  for (const auto& a : ipv4) {
    r.a.push_back({names.host, dns::kTypeA, dns::kClassIn, kHostTtl, dns::AData{a}});
  }
  for (const auto& a : ipv6) {
    r.aaaa.push_back({names.host, dns::kTypeAaaa, dns::kClassIn, kHostTtl, dns::AaaaData{a}});
  }
  return r;
}

std::string ipv4Text(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

// Entries that name one of the interface's own addresses stay as they are, even if it is not the
// first; other "ip=" entries are rewritten to the first address. The number and order of entries
// do not change.
std::vector<std::string> txtForInterface(const std::vector<std::string>& txt,
                                         const std::vector<Ipv4>& own) {
  constexpr std::string_view kKey = "ip=";
  std::vector<std::string> out = txt;
  // Without an IPv4 address there is nothing to substitute, and own.front() below needs a
  // non-empty list.
  if (own.empty()) return out;
  for (auto& entry : out) {
    if (!entry.starts_with(kKey)) continue;
    const std::string_view named = std::string_view(entry).substr(kKey.size());
    const bool ours = std::any_of(own.begin(), own.end(),
                                  [&](const Ipv4& a) { return ipv4Text(a) == named; });
    if (!ours) entry = std::string(kKey) + ipv4Text(own.front());
  }
  return out;
}

dns::Message probeMessage(const ServiceRecords& r) {
  dns::Message m;
  m.questions.push_back({r.srv.name, dns::kTypePtr, dns::kClassIn});
  // The proposed records travel in the authority section. answerQuery relies on this to tell a
  // probe from an ordinary query and to recognise ours when it loops back.
  m.authorities = {r.srv, r.txt};
  return m;
}

dns::Message announcementMessage(const ServiceRecords& r) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers = announcementRecords(r);
  return m;
}

// Built from the announcement so that both cover the same records; a TTL of 0 tells caches to drop
// them.
dns::Message goodbyeMessage(const ServiceRecords& r) {
  dns::Message m = announcementMessage(r);
  for (auto& rr : m.answers) rr.ttl = 0;
  return m;
}

// Only the PTR targets are compared, which is enough to tell our two apart: one points to the
// instance, the other to the service. The known TTL must be at least half of ours; with a
// kServiceTtl of 120, for instance, 60 would suppress and 59 would not, so a cache entry close to
// expiry still gets refreshed.
bool knownAnswerSuppresses(const dns::Message& query, const dns::ResourceRecord& answer) {
  const dns::Name* ours = ptrTarget(answer);
  if (!ours) return false;
  for (const auto& known : query.answers) {
    const dns::Name* theirs = ptrTarget(known);
    if (theirs && known.ttl >= kServiceTtl / 2 && dns::sameName(*theirs, *ours)) return true;
  }
  return false;
}

bool sameRecord(const dns::ResourceRecord& a, const dns::ResourceRecord& b) {
  return a.type == b.type && (a.klass & ~dns::kClassTopBit) == (b.klass & ~dns::kClassTopBit) &&
         a.data == b.data && dns::sameName(a.name, b.name);
}

namespace {

// What a single question contributes before it is merged into the unicast or multicast reply.
struct QuestionAnswer {
  std::vector<dns::ResourceRecord> answers;
  std::vector<dns::ResourceRecord> additionals;
  // Known-answer suppression (RFC 6762 7.1) applies to the shared PTR
  // records only; the unique records of the instance always go out.
  bool suppressible = true;
};

// What one question about qname is answered with; nullopt when the name is
// none of ours.
std::optional<QuestionAnswer> answerFor(const dns::Name& qname, const ServiceRecords& r,
                                        bool probe) {
  QuestionAnswer a;
  // All address records share the host name, so any one of them can stand for it. With no
  // addresses this is null and the host name is never matched.
  const dns::ResourceRecord* anyAddress =
      !r.a.empty() ? &r.a.front() : !r.aaaa.empty() ? &r.aaaa.front() : nullptr;
  if (dns::sameName(qname, r.enumerationPtr.name)) {
    a.answers = {r.enumerationPtr};
  } else if (dns::sameName(qname, r.servicePtr.name)) {
    a.answers = {r.servicePtr};
    // Sent along so that a browser can resolve the instance without asking again.
    a.additionals = {r.srv, r.txt};
    append(a.additionals, r.a, false);
    append(a.additionals, r.aaaa, false);
  } else if (dns::sameName(qname, r.srv.name)) {
    a.answers = {withCacheFlush(r.srv), withCacheFlush(r.txt), r.servicePtr, r.enumerationPtr};
    append(a.answers, r.a, false);
    append(a.answers, r.aaaa, false);
    a.suppressible = false;
  } else if (probe && anyAddress && dns::sameName(qname, anyAddress->name)) {
    // The host name is answered only to a probe: another device that is
    // about to claim it must hear that it is ours.
    append(a.answers, r.a, true);
    append(a.answers, r.aaaa, true);
    a.suppressible = false;
  } else {
    return std::nullopt;
  }
  return a;
}

}  // namespace

std::vector<Reply> answerQuery(const dns::Message& query, const ServiceRecords& r) {
  // A message with QR set is a response, not a query (RFC 6762 section
  // 18.2). Our own probes come back to us by multicast loopback; a probe
  // proposing exactly our records is no rival either (section 8.2).
  if (query.isResponse()) return {};
  const auto all = announcementRecords(r);
  // The emptiness check matters: all_of is true for an empty list, so without it every ordinary
  // query would pass for our own probe and go unanswered. A single proposed record that differs
  // from ours makes it a foreign probe, which is answered.
  const bool ownProbe =
      !query.authorities.empty() &&
      std::all_of(query.authorities.begin(), query.authorities.end(),
                  [&](const dns::ResourceRecord& proposed) { return contains(all, proposed); });
  if (ownProbe) return {};

  Reply unicast{{}, true};
  Reply multicast{{}, false};
  std::vector<const dns::Name*> asked;
  const std::size_t looked = std::min(query.questions.size(), kMaxQuestionsPerQuery);
  for (std::size_t i = 0; i < looked; ++i) {
    const dns::Question& q = query.questions[i];
    // The answer depends on the name and not on the question's type, so asking for SRV and then
    // TXT of the same instance is answered once. The first question with a name also decides
    // between unicast and multicast.
    if (std::any_of(asked.begin(), asked.end(),
                    [&](const dns::Name* n) { return dns::sameName(*n, q.name); })) {
      continue;
    }
    asked.push_back(&q.name);

    std::optional<QuestionAnswer> a = answerFor(q.name, r, !query.authorities.empty());
    if (!a) continue;
    // Suppression drops the whole question, additionals included. A suppressible answer consists
    // of exactly one PTR record, so looking at the front one is enough.
    if (a->suppressible && knownAnswerSuppresses(query, a->answers.front())) continue;

    // In a question the top bit of the class asks for a unicast reply; in a record the same bit
    // means cache flush.
    dns::Message& m = ((q.klass & dns::kClassTopBit) != 0 ? unicast : multicast).message;
    for (auto& rr : a->answers) addOnce(m.answers, std::move(rr));
    for (auto& rr : a->additionals) addOnce(m.additionals, std::move(rr));
  }

  std::vector<Reply> replies;
  for (Reply* reply : {&unicast, &multicast}) {
    dns::Message& m = reply->message;
    if (m.answers.empty()) continue;
    // An answer asked for later in the query may have come in as an
    // additional record of an earlier one; it stays in the answer section.
    std::erase_if(m.additionals, [&](const dns::ResourceRecord& extra) {
      return contains(m.answers, extra);
    });
    m.id = query.id;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative |
              static_cast<std::uint16_t>(query.flags & dns::kOpcodeMask);
    replies.push_back(std::move(*reply));
  }
  return replies;
}

// Folds the unicast and multicast replies of answerQuery into one message, since a legacy asker is
// reached by unicast alone. The query id and opcode bits are already set there.
std::optional<dns::Message> answerLegacyQuery(const dns::Message& query,
                                              const ServiceRecords& r) {
  std::vector<Reply> replies = answerQuery(query, r);
  if (replies.empty()) return std::nullopt;
  dns::Message m = std::move(replies.front().message);
  for (std::size_t i = 1; i < replies.size(); ++i) {
    for (auto& rr : replies[i].message.answers) addOnce(m.answers, std::move(rr));
    for (auto& rr : replies[i].message.additionals) addOnce(m.additionals, std::move(rr));
  }
  // Needed again after merging: a record may be an additional in one reply and an answer in the
  // other.
  std::erase_if(m.additionals,
                [&](const dns::ResourceRecord& extra) { return contains(m.answers, extra); });
  // A plain DNS resolver does not know the cache-flush bit and would read it as part of the class.
  // The TTL is only ever lowered, so a shorter one is kept.
  for (auto* section : {&m.answers, &m.additionals}) {
    for (auto& rr : *section) {
      rr.klass &= static_cast<std::uint16_t>(~dns::kClassTopBit);
      rr.ttl = std::min(rr.ttl, kLegacyTtl);
    }
  }
  // Conventional resolvers expect their question repeated in the response. The limit is the one
  // answerQuery applies, so questions it did not look at are not echoed.
  const std::size_t repeated = std::min(query.questions.size(), kMaxQuestionsPerQuery);
  m.questions.assign(query.questions.begin(), query.questions.begin() + static_cast<std::ptrdiff_t>(repeated));
  return m;
}

// These are the names answerFor matches, so a name added there has to be added here too. The host
// name is taken from an address record and is left out when there is none.
dns::DecodeFilter ourNames(const ServiceRecords& r) {
  dns::DecodeFilter filter;
  filter.names = {r.enumerationPtr.name, r.servicePtr.name, r.srv.name};
  if (!r.a.empty()) {
    filter.names.push_back(r.a.front().name);
  } else if (!r.aaaa.empty()) {
    filter.names.push_back(r.aaaa.front().name);
  }
  filter.maxQuestions = kMaxQuestionsPerQuery;
  return filter;
}

}  // namespace flitz::presence
