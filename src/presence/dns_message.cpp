/*
 * Turns DNS messages into bytes and back, and compares and prints names. Encoding runs through one
 * Writer per message, which owns the output and remembers where names were written, so that later
 * names can point back at them; decoding runs through one Reader, a cursor over the caller's
 * bytes. Both keep their first error instead of throwing, so a result is handed out only after
 * that error has been checked. A filtered decode compares each entry's name in place first and
 * steps over the entries nobody asked for.
 */
#include "presence/dns_message.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "core/ascii.hpp"

namespace flitz::presence::dns {
namespace {

// Counted as on the wire: a length byte per label plus the root byte. {"box", "local"} takes 4 + 6
// + 1 = 11.
constexpr std::size_t kMaxName = 255;
// A pointer's top two bits mark it as one, which leaves 14 bits for the offset.
constexpr std::size_t kMaxPointerTarget = 0x3FFF;

class DnsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "presence.dns"; }
  std::string message(int ev) const override {
    switch (static_cast<DnsError>(ev)) {
      case DnsError::truncated: return "message truncated";
      case DnsError::badLabel: return "bad label";
      case DnsError::labelTooLong: return "label longer than 63 bytes";
      case DnsError::nameTooLong: return "name longer than 255 bytes";
      case DnsError::badPointer: return "bad compression pointer";
      case DnsError::badRdata: return "bad record data";
      case DnsError::stringTooLong: return "TXT string longer than 255 bytes";
      case DnsError::messageTooLarge: return "message too large";
      case DnsError::typeMismatch: return "record type does not match its data";
      case DnsError::tooComplex: return "too many names to read";
    }
    return "unknown dns error";
  }
};

// ---------------------------------------------------------------- encoding

class Writer {
 public:
  // Holds the message from its first byte on: compression offsets are indexes into this vector, so
  // the header must go through the same Writer.
  std::vector<std::uint8_t> out;
  std::error_code error;

  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
  // Keeps the first error, the cause of whatever follows. Writing is not stopped; encodeMessage
  // checks at the end and drops the output.
  void fail(DnsError e) {
    if (!error) error = e;
  }

  // RFC 1035 section 4.1.4: a name is a run of labels ending either in the
  // root label or in a pointer to an earlier occurrence of its remaining
  // suffix. Suffixes are keyed by their exact wire bytes.
  void name(const Name& n) {
    // The whole name is checked before its first byte goes out, so a rejected name leaves neither
    // bytes nor suffixes behind.
    std::size_t wireLength = 1;
    for (const auto& label : n) {
      if (label.empty()) return fail(DnsError::badLabel);
      if (label.size() > kMaxLabel) return fail(DnsError::labelTooLong);
      wireLength += 1 + label.size();
    }
    if (wireLength > kMaxName) return fail(DnsError::nameTooLong);

    for (std::size_t i = 0; i < n.size(); ++i) {
      // The length byte in front of each label keeps different splits apart: "ab" + "c" and "a" +
      // "bc" get different keys.
      std::string key;
      for (std::size_t j = i; j < n.size(); ++j) {
        key.push_back(static_cast<char>(n[j].size()));
        key += n[j];
      }
      // With "_x._tcp.local" written at offset 12, "local" starts at 20. A later "box.local"
      // writes "box" and then the pointer 0xC014, which also ends the name without a root byte.
      if (auto it = suffixes_.find(key); it != suffixes_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return;
      }
      // Recorded before the label is written, while out.size() is still the label's own offset. A
      // suffix beyond a pointer's reach is not recorded, so later names spell it out again.
      if (out.size() <= kMaxPointerTarget) suffixes_.emplace(std::move(key), out.size());
      u8(static_cast<std::uint8_t>(n[i].size()));
      bytes(n[i].data(), n[i].size());
    }
    u8(0);
  }

 private:
  // Offsets are valid for one message only, so a Writer must not be reused for a second one.
  std::map<std::string, std::size_t> suffixes_;
};

// 0 stands for raw data, which carries no type of its own and is accepted under whatever type its
// record states.
std::uint16_t typeOf(const Rdata& data) {
  struct {
    std::uint16_t operator()(const PtrData&) const { return kTypePtr; }
    std::uint16_t operator()(const SrvData&) const { return kTypeSrv; }
    std::uint16_t operator()(const TxtData&) const { return kTypeTxt; }
    std::uint16_t operator()(const AData&) const { return kTypeA; }
    std::uint16_t operator()(const AaaaData&) const { return kTypeAaaa; }
    std::uint16_t operator()(const RawData&) const { return 0; }
  } visitor;
  return std::visit(visitor, data);
}

void writeRdata(Writer& w, const Rdata& data) {
  if (auto* p = std::get_if<PtrData>(&data)) {
    w.name(p->target);
  } else if (auto* s = std::get_if<SrvData>(&data)) {
    w.u16(s->priority);
    w.u16(s->weight);
    w.u16(s->port);
    w.name(s->target);
  } else if (auto* t = std::get_if<TxtData>(&data)) {
    // RFC 6763 section 6.1: an empty TXT record still holds one empty string.
    if (t->strings.empty()) w.u8(0);
    for (const auto& s : t->strings) {
      // The length prefix is a single byte; a longer string would be written with a wrapped length
      // and be misread.
      if (s.size() > 255) return w.fail(DnsError::stringTooLong);
      w.u8(static_cast<std::uint8_t>(s.size()));
      w.bytes(s.data(), s.size());
    }
  } else if (auto* a = std::get_if<AData>(&data)) {
    w.bytes(a->address.data(), a->address.size());
  } else if (auto* a6 = std::get_if<AaaaData>(&data)) {
    w.bytes(a6->address.data(), a6->address.size());
  } else if (auto* raw = std::get_if<RawData>(&data)) {
    w.bytes(raw->bytes.data(), raw->bytes.size());
  }
}

void writeRecord(Writer& w, const ResourceRecord& rr) {
  std::uint16_t dataType = typeOf(rr.data);
  // Refused before a byte is written: a reader picks the data's layout by the type field, so SRV
  // data under type A would be misread.
  if (dataType != 0 && dataType != rr.type) return w.fail(DnsError::typeMismatch);
  w.name(rr.name);
  w.u16(rr.type);
  w.u16(rr.klass);
  w.u32(rr.ttl);
  // The data's length is unknown until it is written, since compression may shorten the names in
  // it. Two zero bytes hold its place and are patched below: with lengthAt 40, an A record ends at
  // 46, and 46 - 40 - 2 = 4.
  std::size_t lengthAt = w.out.size();
  w.u16(0);
  writeRdata(w, rr.data);
  std::size_t length = w.out.size() - lengthAt - 2;
  if (length > 0xFFFF) return w.fail(DnsError::messageTooLarge);
  w.out[lengthAt] = static_cast<std::uint8_t>(length >> 8);
  w.out[lengthAt + 1] = static_cast<std::uint8_t>(length);
}

// ---------------------------------------------------------------- decoding

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b,
                  std::size_t labelBudget = std::numeric_limits<std::size_t>::max())
      : b_(b), labelBudget_(labelBudget) {}

  // Never passes the end of b_; the subtraction in need() would wrap around otherwise.
  std::size_t pos = 0;
  std::error_code error;

  // Once an error is set this refuses everything, so later reads yield 0 and do not move. A 0 from
  // u8() or u16() therefore means something only while error is clear.
  bool need(std::size_t n) {
    if (error) return false;
    if (b_.size() - pos < n) {
      error = DnsError::truncated;
      return false;
    }
    return true;
  }
  std::uint8_t u8() { return need(1) ? b_[pos++] : 0; }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    std::uint16_t v = static_cast<std::uint16_t>((b_[pos] << 8) | b_[pos + 1]);
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    // The high half is read in a statement of its own, because the order in which the operands of
    // | are evaluated is not fixed.
    std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  void fail(DnsError e) {
    if (!error) error = e;
  }

  // Reads a possibly compressed name starting at `pos` and leaves `pos`
  // after its in-place part. Every pointer must aim strictly before the
  // start of the run of labels it ends; offsets therefore fall with each
  // jump and the walk ends, whatever the bytes say.
  Name name() {
    Name result;
    if (error) return result;
    std::size_t p = pos;
    std::size_t runStart = pos;
    std::size_t wireLength = 1;
    // One jump is free and each label read allows one more. A name that starts with a pointer is
    // fine (1 > 0 + 1 is false); a second pointer before any label is not (2 > 1).
    std::size_t jumps = 0;
    bool jumped = false;
    for (;;) {
      if (p >= b_.size()) {
        fail(DnsError::truncated);
        return result;
      }
      std::uint8_t length = b_[p];
      if ((length & 0xC0) == 0xC0) {
        if (p + 1 >= b_.size()) {
          fail(DnsError::truncated);
          return result;
        }
        // The bytes C0 0C give 12, the first offset after the header.
        std::size_t target = (static_cast<std::size_t>(length & 0x3F) << 8) | b_[p + 1];
        // A pointer to a pointer saves nothing; allowing chains of them
        // would let one name cost thousands of steps.
        if (target >= runStart || ++jumps > result.size() + 1) {
          fail(DnsError::badPointer);
          return result;
        }
        // Only the first jump sets pos: the next field follows that pointer's two bytes, wherever
        // the rest of the name lies.
        if (!jumped) pos = p + 2;
        jumped = true;
        runStart = target;
        p = target;
        continue;
      }
      if ((length & 0xC0) != 0) {
        fail(DnsError::badLabel);
        return result;
      }
      if (length == 0) {
        if (!jumped) pos = p + 1;
        return result;
      }
      if (b_.size() - p - 1 < length) {
        fail(DnsError::truncated);
        return result;
      }
      // Counts the expanded name across jumps, so pointers cannot build a name longer than one
      // spelled out in full.
      wireLength += 1 + length;
      if (wireLength > kMaxName) {
        fail(DnsError::nameTooLong);
        return result;
      }
      // The budget is shared by all names this Reader builds. It is needed besides the length
      // limit because a two-byte pointer can expand to as many as 127 labels, again for each
      // record.
      if (labelBudget_ == 0) {
        fail(DnsError::tooComplex);
        return result;
      }
      --labelBudget_;
      result.emplace_back(reinterpret_cast<const char*>(&b_[p + 1]), length);
      p += 1 + length;
    }
  }

  // Whether the name at `pos` equals `wanted` (ASCII case aside), walked
  // where it stands under the same pointer rules as name(); builds nothing
  // and leaves `pos` alone. A malformed name equals nothing.
  bool nameEquals(const Name& wanted) const {
    std::size_t p = pos;
    std::size_t runStart = pos;
    std::size_t labels = 0;
    std::size_t jumps = 0;
    for (;;) {
      if (p >= b_.size()) return false;
      std::uint8_t length = b_[p];
      if ((length & 0xC0) == 0xC0) {
        if (p + 1 >= b_.size()) return false;
        std::size_t target = (static_cast<std::size_t>(length & 0x3F) << 8) | b_[p + 1];
        if (target >= runStart || ++jumps > labels + 1) return false;
        runStart = target;
        p = target;
        continue;
      }
      if ((length & 0xC0) != 0) return false;
      // Equal only if no wanted label is left over: "box" against "box.local" ends here with 1 of
      // 2 matched.
      if (length == 0) return labels == wanted.size();
      // The first test also keeps wanted[labels] below in range when the name in the message is
      // the longer one.
      if (labels == wanted.size() || b_.size() - p - 1 < length) return false;
      std::string_view label(reinterpret_cast<const char*>(&b_[p + 1]), length);
      if (!core::asciiIEquals(label, wanted[labels])) return false;
      ++labels;
      p += 1 + length;
    }
  }

  // Steps over the in-place part of the name at `pos` (its labels up to the
  // root label or the first pointer) without following any pointer.
  void skipName() {
    for (;;) {
      if (!need(1)) return;
      std::uint8_t length = b_[pos];
      if ((length & 0xC0) == 0xC0) {
        if (need(2)) pos += 2;
        return;
      }
      if ((length & 0xC0) != 0) return fail(DnsError::badLabel);
      if (length == 0) {
        ++pos;
        return;
      }
      // pos still stands on the length byte, so that byte is counted along with the label.
      if (!need(1u + length)) return;
      pos += 1u + length;
    }
  }

  void skip(std::size_t n) {
    if (need(n)) pos += n;
  }

  SrvData srvData() {
    SrvData srv;
    srv.priority = u16();
    srv.weight = u16();
    srv.port = u16();
    srv.target = name();
    return srv;
  }

  // Character-strings up to end (RFC 1035 3.3.14), each length-prefixed.
  TxtData txtData(std::size_t end) {
    TxtData txt;
    while (!error && pos < end) {
      std::size_t n = b_[pos++];
      // A string must end within its own record, even where the message has more bytes after it.
      if (end - pos < n) {
        fail(DnsError::badRdata);
        break;
      }
      txt.strings.emplace_back(reinterpret_cast<const char*>(&b_[pos]), n);
      pos += n;
    }
    return txt;
  }

  // Reads exactly `length` bytes or fails. The check up front puts end inside the message, which
  // the copies and the TXT loop rely on.
  Rdata rdata(std::uint16_t type, std::size_t length) {
    if (!need(length)) return RawData{};
    std::size_t end = pos + length;
    Rdata out;
    switch (type) {
      case kTypePtr: {
        out = PtrData{name()};
        break;
      }
      case kTypeSrv: {
        // Three 16-bit fields and at least one byte of name: 6 + 1.
        if (length < 7) {
          fail(DnsError::badRdata);
          return RawData{};
        }
        out = srvData();
        break;
      }
      case kTypeTxt:
        out = txtData(end);
        break;
      case kTypeA: {
        if (length != 4) {
          fail(DnsError::badRdata);
          return RawData{};
        }
        AData a;
        std::copy_n(&b_[pos], 4, a.address.begin());
        pos = end;
        out = a;
        break;
      }
      case kTypeAaaa: {
        if (length != 16) {
          fail(DnsError::badRdata);
          return RawData{};
        }
        AaaaData a;
        std::copy_n(&b_[pos], 16, a.address.begin());
        pos = end;
        out = a;
        break;
      }
      default:
        out = RawData{std::vector<std::uint8_t>(b_.begin() + pos, b_.begin() + end)};
        pos = end;
        break;
    }
    // A name or string that runs past the stated length would make the next
    // record start in the wrong place.
    if (!error && pos != end) fail(DnsError::badRdata);
    return out;
  }

  ResourceRecord record() {
    ResourceRecord rr;
    rr.name = name();
    rr.type = u16();
    rr.klass = u16();
    rr.ttl = u32();
    std::size_t length = u16();
    if (!error) rr.data = rdata(rr.type, length);
    return rr;
  }

 private:
  // A view, not a copy: the caller's bytes must outlive the Reader. Decoded messages own their
  // data.
  std::span<const std::uint8_t> b_;
  std::size_t labelBudget_;
};

bool wanted(const Reader& r, const DecodeFilter& filter) {
  return std::any_of(filter.names.begin(), filter.names.end(),
                     [&](const Name& n) { return r.nameEquals(n); });
}

}  // namespace

const std::error_category& dnsCategory() {
  // One instance for the whole process, because error codes compare their categories by address.
  static const DnsCategory category;
  return category;
}

std::error_code make_error_code(DnsError e) { return {static_cast<int>(e), dnsCategory()}; }

bool sameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!core::asciiIEquals(a[i], b[i])) return false;
  }
  return true;
}

// Dots and backslashes inside a label are escaped, so {"My.Box", "local"} gives "My\.Box.local."
// and cannot be taken for three labels. The root name gives ".".
std::string nameText(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    for (char c : label) {
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('.');
  }
  return out.empty() ? "." : out;
}

Result<std::vector<std::uint8_t>> encodeMessage(const Message& m) {
  // The header's counts have 16 bits; 65536 records would be announced as 0.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    if (section->size() > 0xFFFF) return make_error_code(DnsError::messageTooLarge);
  }
  if (m.questions.size() > 0xFFFF) return make_error_code(DnsError::messageTooLarge);

  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    w.name(q.name);
    w.u16(q.type);
    w.u16(q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rr : *section) writeRecord(w, rr);
  }
  if (w.error) return w.error;
  if (w.out.size() > kMaxMessageSize) return make_error_code(DnsError::messageTooLarge);
  return std::move(w.out);
}

namespace {

// Both decoders in one: without a filter every question and record is
// built and names may use as many labels as the bytes hold.
Result<Message> decode(std::span<const std::uint8_t> bytes, const DecodeFilter* filter) {
  Reader r(bytes, filter ? kMaxLabelsPerMessage : std::numeric_limits<std::size_t>::max());
  // Looks at the name under the cursor without moving it, so either branch below starts at the
  // same byte. It spends nothing of the label budget.
  const auto keep = [&] { return !filter || wanted(r, *filter); };
  const std::size_t maxQuestions = filter ? filter->maxQuestions : std::numeric_limits<std::size_t>::max();
  Message m;
  m.id = r.u16();
  m.flags = r.u16();
  std::size_t questions = r.u16();
  std::size_t answers = r.u16();
  std::size_t authorities = r.u16();
  std::size_t additionals = r.u16();
  if (r.error) return r.error;

  // Counts are not used to reserve memory: a header may claim 65535 entries
  // in a 12-byte message. Each entry consumes bytes, so the loops end when
  // the bytes do.
  for (std::size_t i = 0; i < questions && !r.error; ++i) {
    // The limit goes by position in the message, not by the number kept. Questions beyond it are
    // still stepped over, as the answers start after the last one.
    if (i < maxQuestions && keep()) {
      Question q;
      q.name = r.name();
      q.type = r.u16();
      q.klass = r.u16();
      if (!r.error) m.questions.push_back(std::move(q));
    } else {
      // No pointer is followed here, so a bad pointer in an unwanted entry does not cost the whole
      // message.
      r.skipName();
      r.skip(4);
    }
  }
  auto readSection = [&](std::size_t count, std::vector<ResourceRecord>& into) {
    for (std::size_t i = 0; i < count && !r.error; ++i) {
      if (keep()) {
        ResourceRecord rr = r.record();
        if (!r.error) into.push_back(std::move(rr));
      } else {
        r.skipName();
        r.skip(8);  // type, class, TTL
        std::size_t length = r.u16();
        r.skip(length);
      }
    }
  };
  // The sections follow one another without markers, so they must be read in this order, each to
  // its end.
  readSection(answers, m.answers);
  readSection(authorities, m.authorities);
  readSection(additionals, m.additionals);
  // An error anywhere discards the entries already read; there is no partial message.
  if (r.error) return r.error;
  return m;
}

}  // namespace

Result<Message> decodeMessage(std::span<const std::uint8_t> bytes) {
  return decode(bytes, nullptr);
}

Result<Message> decodeMessage(std::span<const std::uint8_t> bytes, const DecodeFilter& filter) {
  return decode(bytes, &filter);
}

}  // namespace flitz::presence::dns
