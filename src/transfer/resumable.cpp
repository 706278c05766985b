/*
 * Keeps the registry of unfinished uploads and turns their records into JSON and back. An upload
 * enters busy through admit() or idle through restore(); a request then takes it with claim(),
 * reports arriving bytes through moved() and gives it back with release(), until remove() or
 * takeExpired() takes it out. These methods lock mu_ and do no file work: the caller does that
 * between the calls and passes in the time and the disk space.
 */
#include "transfer/resumable.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/paths.hpp"
#include "http/json_writer.hpp"
#include "transfer/stored_name.hpp"
#include "transfer/temp_file.hpp"

namespace flitz::transfer {
namespace {

namespace json = boost::json;

// The length test is needed as well: all_of alone accepts an empty string.
bool allOf(std::string_view s, std::size_t size, bool (*ok)(char)) {
  return s.size() == size && std::all_of(s.begin(), s.end(), ok);
}
bool isBase64Url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
// Upper case is refused because newFileKey prints lower case.
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

constexpr std::size_t kIdChars = 22;   // 128 bits in base64url
constexpr std::size_t kFileChars = 32;  // 128 bits in hex

const json::string* stringAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

// Boost.JSON parses a whole number above INT64_MAX as uint64 and one with a fraction as double;
// both give none here.
std::optional<std::int64_t> intAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_int64()) return std::nullopt;
  return v->as_int64();
}

}  // namespace

std::string ResumableRecord::dataPath() const { return core::joinPath(folder, std::string(kResumablePrefix) + file); }

std::string encodeRecord(const ResumableRecord& r) {
  http::JsonWriter w;
  w.beginObject();
  w.key("id").value(r.id).key("file").value(r.file).key("name").value(r.name);
  w.key("size").value(static_cast<std::int64_t>(r.size));
  w.key("modified");
  // Written as null rather than left out, because decodeRecord refuses a record without this
  // member.
  if (r.modified) {
    w.value(*r.modified);
  } else {
    w.value(nullptr);
  }
  w.key("peer").value(r.peer).key("shownPeer").value(r.shownPeer).key("folder").value(r.folder);
  w.key("created").value(static_cast<std::int64_t>(r.created.time_since_epoch().count()));
  w.endObject();
  return std::move(w).finish();
}

std::optional<ResumableRecord> decodeRecord(std::string_view text) {
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  if (o == nullptr) return std::nullopt;
  const json::string* id = stringAt(*o, "id");
  const json::string* file = stringAt(*o, "file");
  const json::string* name = stringAt(*o, "name");
  const json::string* peer = stringAt(*o, "peer");
  const json::string* shown = stringAt(*o, "shownPeer");
  const json::string* folder = stringAt(*o, "folder");
  const auto size = intAt(*o, "size");
  const auto created = intAt(*o, "created");
  const json::value* modified = o->if_contains("modified");
  // `modified` may be null but must be present. A negative size is refused here, before the cast
  // to unsigned below could turn it into a huge one.
  if (!id || !file || !name || !peer || !shown || !folder || !size || *size < 0 || !created || !modified ||
      !(modified->is_null() || modified->is_int64())) {
    return std::nullopt;
  }
  // `file` becomes part of two paths, the record's and the data file's; holding it to 32 hex
  // digits keeps slashes and dots out of both.
  if (!allOf(*id, kIdChars, isBase64Url) || !allOf(*file, kFileChars, isLowerHex) || name->empty()) {
    return std::nullopt;
  }
  return ResumableRecord{
      .id = std::string(*id),
      .file = std::string(*file),
      .name = std::string(*name),
      .size = static_cast<std::uint64_t>(*size),
      .modified = modified->is_null() ? std::nullopt : std::optional<std::int64_t>(modified->as_int64()),
      .peer = std::string(*peer),
      .shownPeer = std::string(*shown),
      .folder = std::string(*folder),
      .created = Nanotime(std::chrono::nanoseconds(*created)),
  };
}

std::optional<std::string> newUploadId() {
  std::array<unsigned char, 16> bits{};
  // Never a weaker fallback: an id that could be guessed would let any peer
  // append to another's file. Without entropy yet (early boot) the upload
  // is refused; waiting for it would block a loop thread.
  if (::getrandom(bits.data(), bits.size(), GRND_NONBLOCK) != static_cast<ssize_t>(bits.size())) {
    return std::nullopt;
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string id;
  std::uint32_t acc = 0;
  int accBits = 0;
  for (const unsigned char b : bits) {
    // Eight bits go in at the bottom and six at a time come out from the top. Older bits run off
    // the left end of acc, which does no harm, since only the low accBits are still to be used. A
    // first byte of 0xFF gives index 63 and leaves 2 bits waiting.
    acc = (acc << 8) | b;
    accBits += 8;
    while (accBits >= 6) {
      accBits -= 6;
      id.push_back(kAlphabet[(acc >> accBits) & 63]);
    }
  }
  // The 16 bytes fill 21 characters with 126 bits; the last 2 bits move up by 4 and make the 22nd,
  // the length kIdChars demands.
  if (accBits > 0) id.push_back(kAlphabet[(acc << (6 - accBits)) & 63]);
  return id;
}

std::string newFileKey() {
  // Room for 32 digits and the closing NUL. The zero padding keeps a small random number from
  // shortening the key, which decodeRecord would then refuse.
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(randomBits()),
                static_cast<unsigned long long>(randomBits()));
  return buf;
}

Admission decideAdmission(const ResumableLoad& load, std::uint64_t size, const std::optional<DiskSpace>& space,
                          const DiskFloor& floor, const ResumableCaps& caps) {
  // The peer's own cap comes first, so a peer that meets both limits hears about its own. With
  // perPeer at 32, the 33rd upload is refused.
  if (load.fromPeer >= caps.perPeer) return Admission::peerFull;
  if (load.total >= caps.total) return Admission::allFull;
  // Sizes come from peers: a sum past 2^64 is more than any disk.
  const std::uint64_t wanted = size > UINT64_MAX - load.pending ? UINT64_MAX : load.pending + size;
  if (space && !keepsFloor(*space, wanted, 1, floor)) return Admission::diskFull;
  return Admission::admitted;
}

void ResumableUploads::restore(ResumableRecord record, std::uint64_t offset, Nanotime lastAppend) {
  std::lock_guard lock(mu_);
  // Copied out first: the order in which a call's arguments are evaluated is not fixed, so the
  // record could be moved from before its id was read.
  std::string id = record.id;
  entries_.insert_or_assign(std::move(id), Entry{.record = std::move(record), .offset = offset,
                                                 .lastAppend = lastAppend, .lastMove = lastAppend});
}

Admission ResumableUploads::admit(const ResumableRecord& record, const std::optional<DiskSpace>& space,
                                  const DiskFloor& floor, Nanotime now) {
  // Counting, deciding and entering share one lock. If it were dropped in between, two uploads
  // could both take the last place or the same free space.
  std::lock_guard lock(mu_);
  ResumableLoad load;
  for (const auto& [id, e] : entries_) {
    if (expired(e, now)) continue;  // on its way out
    ++load.total;
    if (e.record.peer == record.peer) ++load.fromPeer;
    // What is stored already shows in the disk's free space, so only the rest counts: 1000 bytes
    // announced and 700 stored add 300.
    load.pending += e.record.size - e.offset;
  }
  const Admission verdict = decideAdmission(load, record.size, space, floor, caps_);
  if (verdict != Admission::admitted) return verdict;
  // Busy from the start: until its creator calls release() or remove(), the entry can be neither
  // claimed nor expired.
  entries_.insert_or_assign(record.id, Entry{.record = record, .lastAppend = now, .lastMove = now, .busy = true});
  return verdict;
}

std::optional<ResumableUploads::Progress> ResumableUploads::find(std::string_view id, Nanotime now) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  // An expired entry stays in the map until takeExpired(), but is treated as gone from the moment
  // its time is up.
  if (it == entries_.end() || expired(it->second, now)) return std::nullopt;
  return Progress{.offset = it->second.offset, .size = it->second.record.size};
}

ResumableUploads::Claim ResumableUploads::claim(std::string_view id, std::optional<std::uint64_t> offset,
                                                Nanotime now) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end() || expired(it->second, now)) return {};
  Entry& e = it->second;
  // Filled in before the outcome is known, so a refusal too can tell the client the stored offset.
  Claim c{.progress = {.offset = e.offset, .size = e.record.size}};
  // Tested before the offset, because the running request may be about to change that offset.
  if (e.busy) {
    c.result = ClaimResult::busy;
  } else if (offset && *offset != e.offset) {
    c.result = ClaimResult::wrongOffset;
  } else {
    c.result = ClaimResult::claimed;
    c.record = e.record;
    e.busy = true;
    e.moving = 0;
  }
  return c;
}

void ResumableUploads::moved(std::string_view id, std::uint64_t bytes, Nanotime now) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Kept apart from offset, which an append changes only in release(). With 700 bytes stored and
  // 200 arrived, listing() shows 900 while find() still says 700.
  it->second.moving += bytes;
  it->second.lastMove = now;
}

void ResumableUploads::release(std::string_view id, std::uint64_t offset, bool appended, Nanotime now) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  e.busy = false;
  // The new offset already includes the bytes that were kept; without this reset listing() would
  // count them twice.
  e.moving = 0;
  e.offset = offset;
  // A request that added nothing leaves both times alone, so repeated failures do not keep an
  // upload from expiring.
  if (appended) e.lastAppend = e.lastMove = now;
}

void ResumableUploads::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it != entries_.end()) entries_.erase(it);
}

// The records leave the registry under the lock and their files are deleted by the caller
// afterwards; by then no claim() can find these uploads.
std::vector<ResumableRecord> ResumableUploads::takeExpired(Nanotime now) {
  std::lock_guard lock(mu_);
  std::vector<ResumableRecord> out;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (expired(it->second, now)) {
      out.push_back(std::move(it->second.record));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<IncomingUpload> ResumableUploads::listing(Nanotime now) const {
  std::lock_guard lock(mu_);
  std::vector<IncomingUpload> out;
  for (const auto& [id, e] : entries_) {
    if (expired(e, now)) continue;
    out.push_back(IncomingUpload{
        .peer = e.record.shownPeer,
        .name = std::string(cutAtCodePoint(e.record.name, kNameLimit)),
        .files = 1,
        .received = e.offset + e.moving,
        .total = e.record.size,
        .started = e.record.created,
        .resumable = true,
        .last = e.lastMove,
        .waiting = now - e.lastMove >= kResumableIdle,
    });
  }
  // The map is ordered by its random ids, so the order by age has to be made here.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.started < b.started; });
  return out;
}

std::size_t ResumableUploads::active(Nanotime now) const {
  std::lock_guard lock(mu_);
  // The counterpart of the waiting flag in listing(): 14 seconds after its last move an upload
  // still counts, at 15 it no longer does.
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const auto& kv) {
    return !expired(kv.second, now) && now - kv.second.lastMove < kResumableIdle;
  }));
}

}  // namespace flitz::transfer
