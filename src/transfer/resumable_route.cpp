/*
 * Answers the requests that create, query, append to and cancel resumable uploads. Creation reads
 * a small JSON announcement, reserves a place in the registry and then makes the files. An append
 * claims the upload, streams the body to disk, settles on the offset to keep and publishes the
 * file once it is complete. File work runs on the disk pool through runBlocking while the
 * coroutine waits, and the registry's busy flag keeps other requests off the upload meanwhile.
 * Creation, cancelling and appending first clear away expired uploads.
 */
#include "transfer/resumable_route.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/fs.hpp"
#include "http/connection_limits.hpp"
#include "http/disk_job.hpp"
#include "http/json_writer.hpp"
#include "http/reply.hpp"
#include "transfer/crc32c.hpp"
#include "transfer/http_edge.hpp"
#include "transfer/resumable_files.hpp"
#include "transfer/sha256.hpp"
#include "transfer/upload_headers.hpp"

// g++ 12 takes asio's frame allocation pair for a mismatch (see
// transfer/multipart_store.cpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace flitz::transfer {
namespace {

namespace json = boost::json;
using http::net::awaitable;
using http::Status;
using Shared = std::shared_ptr<const ResumableDeps>;

// The announcement is a name and two numbers; a body far larger is no
// announcement.
constexpr std::size_t kAnnounceLimit = 16 * 1024;
// One read of an append's body: as large as the multipart store's, for
// the same reasons (large writes, little memory).
constexpr std::size_t kAppendBuffer = 256 * 1024;

// The same answer for an id that never existed and one that has expired.
constexpr std::string_view kUnknown = "Unbekannte Übertragung";
constexpr std::string_view kBusy = "Diese Übertragung läuft gerade schon.";

// The wall clock, not a steady one: these times are compared with the data file's modification
// time and must still mean something after a restart.
Nanotime now() { return std::chrono::time_point_cast<Nanotime::duration>(std::chrono::system_clock::now()); }

core::JobInfo uploadJob(const http::Request& req, std::string_view what) {
  return http::diskJob(req, core::JobClass::upload, what);
}

// A view, not a copy: it is good only while the request's headers are unchanged.
std::string_view text(const http::Request& req, std::string_view field) {
  const auto v = req.headers[field];
  return {v.data(), v.size()};
}

void setOffset(http::Response& res, std::uint64_t offset) { res.headers.set("Upload-Offset", std::to_string(offset)); }

// Refusals that say where the upload stands: a client that lost track
// learns the offset from the refusal itself.
http::Response withOffset(Status status, std::string_view why, std::uint64_t offset) {
  http::Response res = http::plainError(status, why);
  setOffset(res, offset);
  return res;
}

// The files of uploads whose time is up go before anything is counted.
awaitable<void> dropExpired(const ResumableDeps& d, const core::JobInfo& job) {
  // The entries leave the registry before their files are touched, so no request can claim an
  // upload whose data is being deleted.
  auto expired = d.uploads->takeExpired(now());
  if (expired.empty()) co_return;
  auto remove = [&] {
    for (const ResumableRecord& r : expired) removeUploadFiles(d.recordsDir, r);
  };
  // The result is not looked at; files left behind by a job that did not run still have their
  // record and fall to sweepUploads at the next start.
  co_await core::runBlocking(d.upload.disk, job, remove);
}

// --- creation -----------------------------------------------------------

struct Announcement {
  // Exactly as sent; publishUpload makes it fit for the disk.
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;
};

awaitable<std::optional<std::string>> readAnnouncement(http::BodySource& body) {
  std::string text;
  std::array<char, 4096> buf;
  while (true) {
    const auto n = co_await body.read(buf);
    if (!n) co_return std::nullopt;
    if (*n == 0) co_return text;
    // Tested before appending, so text never grows past the limit: 16000 bytes held and 1000 more
    // make 17000, over 16384, and the body is refused.
    if (text.size() + *n > kAnnounceLimit) co_return std::nullopt;
    text.append(buf.data(), *n);
  }
}

// The announcement, or the German reason it is refused. The name is judged
// as "/upload" judges a part's file name: an empty one is no file, one
// holding a NUL cannot be stored; any other is made safe when it is stored.
std::variant<Announcement, std::string_view> parseAnnouncement(std::string_view text) {
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  const json::value* name = o ? o->if_contains("name") : nullptr;
  const json::value* size = o ? o->if_contains("size") : nullptr;
  const json::value* modified = o ? o->if_contains("modified") : nullptr;
  if (!name || !name->is_string() || !size) return "Name und Größe der Datei fehlen.";
  Announcement a{.name = std::string(name->as_string())};
  if (a.name.empty() || a.name.find('\0') != std::string::npos) return "Ungültiger Dateiname";
  // Boost.JSON gives a whole number as int64 when it fits and as uint64 only above that, so both
  // are accepted. A negative number, a fraction or a string falls through to the refusal.
  if (size->is_uint64()) {
    a.size = size->as_uint64();
  } else if (size->is_int64() && size->as_int64() >= 0) {
    a.size = static_cast<std::uint64_t>(size->as_int64());
  } else {
    return "Ungültige Größe";
  }
  // A missing or null date is allowed and leaves `modified` empty.
  if (modified && modified->is_int64()) {
    a.modified = modified->as_int64();
  } else if (modified && modified->is_double()) {
    a.modified = static_cast<std::int64_t>(modified->as_double());
  } else if (modified && !modified->is_null()) {
    return "Ungültiges Änderungsdatum";
  }
  return a;
}

http::Response admissionRefusal(Admission verdict, const ResumableCaps& caps) {
  switch (verdict) {
    case Admission::peerFull:
      return http::plainError(Status::too_many_requests,
                              "Zu viele unfertige Übertragungen von diesem Gerät: höchstens " +
                                  std::to_string(caps.perPeer) + ".");
    case Admission::allFull:
      return http::plainError(Status::service_unavailable,
                              "Zu viele unfertige Übertragungen: höchstens " +
                                  std::to_string(caps.total) + " auf einmal.");
    // A full disk gets its reply after the switch. `admitted` is listed to cover the whole enum;
    // create() does not call this function with it.
    case Admission::diskFull:
    case Admission::admitted:
      break;
  }
  return uploadErrorReply(make_error_code(StoreError::speicherVoll));
}

http::Response createdReply(const ResumableRecord& r) {
  http::JsonWriter w;
  w.beginObject().key("id").value(r.id).key("offset").value(0);
  w.key("size").value(static_cast<std::int64_t>(r.size)).endObject();
  http::Response res = http::writeJSON(std::move(w).finish());
  res.status = Status::created;
  // The id holds only base64url characters, so it needs no escaping in a URL.
  res.headers.set(http::Field::location, "/api/uploads/" + r.id);
  setOffset(res, 0);
  res.headers.set("Upload-Length", std::to_string(r.size));
  return res;
}

// `shared` is taken by value: the coroutine's frame then keeps the dependencies alive across every
// co_await, and `d` stays valid.
awaitable<http::Response> create(http::Request& req, Shared shared) {
  const ResumableDeps& d = *shared;
  const auto body = co_await readAnnouncement(*req.body);
  if (!body) co_return http::plainError(Status::bad_request, "Name und Größe der Datei fehlen.");
  auto parsed = parseAnnouncement(*body);
  if (auto* why = std::get_if<std::string_view>(&parsed)) co_return http::plainError(Status::bad_request, *why);
  Announcement& a = std::get<Announcement>(parsed);
  // Drawn before the registry or the disk is touched, so a failure here leaves nothing to undo.
  const auto id = newUploadId();
  if (!id) co_return uploadErrorReply(make_error_code(StoreError::speicherfehler));
  // The target folder is fixed now: if the setting changes later, this upload still continues and
  // ends in the folder where it began.
  const ResumableRecord record{
      .id = *id, .file = newFileKey(), .name = std::move(a.name), .size = a.size, .modified = a.modified,
      .peer = http::admissionKey(req.peer).to_string(), .shownPeer = peerText(req.peer),
      .folder = d.upload.config().Zielordner, .created = now()};

  const core::JobInfo job = uploadJob(req, "Upload anlegen");
  co_await dropExpired(d, job);
  // The folder is made first so that there is something to measure. If that fails the space is
  // unknown, and admission goes ahead without the floor test.
  auto look = [&] { return core::makeDirs(record.folder, 0755) ? std::nullopt : diskSpace(record.folder); };
  const auto space = co_await core::runBlocking(d.upload.disk, job, look);
  // Two layers: the outer optional is empty when the job did not run, the inner one when the space
  // could not be determined.
  if (!space) co_return diskRefusedReply();
  // Reserves the place before any file exists, so creations running at the same time count each
  // other's bytes.
  const Admission verdict = d.uploads->admit(record, *space, d.upload.floor, now());
  if (verdict != Admission::admitted) co_return admissionRefusal(verdict, d.uploads->caps());

  auto make = [&] { return !createUploadFiles(d.recordsDir, record); };  // true: made
  const auto made = co_await core::runBlocking(d.upload.disk, job, make);
  if (!made || !*made) {
    // Gives the reservation back; otherwise the entry would stay busy, never expire and go on
    // counting against the caps.
    d.uploads->remove(record.id);
    co_return uploadErrorReply(make_error_code(StoreError::speicherfehler));
  }
  // From here on the upload can be claimed. Nothing was appended, so its expiry still runs from
  // admit().
  d.uploads->release(record.id, 0, false, now());
  co_return createdReply(record);
}

// --- state, cancel ------------------------------------------------------

http::Response state(const ResumableDeps& d, std::string_view id) {
  // Works while an append is running too, and then reports the last settled offset, not the bytes
  // in flight.
  const auto found = d.uploads->find(id, now());
  if (!found) return http::plainError(Status::not_found, kUnknown);
  http::Response res;
  res.status = Status::no_content;
  setOffset(res, found->offset);
  res.headers.set("Upload-Length", std::to_string(found->size));
  // Always false here, because a published upload has left the registry and gets the 404 above.
  res.headers.set("Upload-Complete", completeValue(false));
  res.headers.set(http::Field::cache_control, "no-store");
  return res;
}

awaitable<http::Response> cancel(http::Request& req, Shared shared, std::string id) {
  const ResumableDeps& d = *shared;
  const core::JobInfo job = uploadJob(req, "Upload abbrechen");
  co_await dropExpired(d, job);
  // No offset is given, so an upload can be cancelled wherever it stands, and the only refusal
  // left besides notFound is busy.
  const auto claim = d.uploads->claim(id, std::nullopt, now());
  if (claim.result == ResumableUploads::ClaimResult::notFound) co_return http::plainError(Status::not_found, kUnknown);
  if (claim.result != ResumableUploads::ClaimResult::claimed) {
    co_return withOffset(Status::conflict, kBusy, claim.progress.offset);
  }
  // The files go while the entry is still busy, so no append can open them in between; only then
  // is the entry removed.
  auto remove = [&] { removeUploadFiles(d.recordsDir, claim.record); };
  co_await core::runBlocking(d.upload.disk, job, remove);
  d.uploads->remove(id);
  http::Response res;
  res.status = Status::no_content;
  co_return res;
}

// --- append -------------------------------------------------------------

// A request's hold on the upload it claimed: gives it back with the offset
// the disk settled on however the request ends, or takes it out once the
// file is published.
class Hold {
 public:
  Hold(std::shared_ptr<ResumableUploads> uploads, std::string id, std::uint64_t offset)
      : uploads_(std::move(uploads)), id_(std::move(id)), start_(offset), offset_(offset) {}
  // Two copies would each release the upload, the second perhaps while another request holds it.
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    // An offset that did not move counts as no append: started at 700 and settled at 700, the
    // upload keeps its old expiry.
    if (uploads_) uploads_->release(id_, offset_, offset_ != start_, now());
  }
  void settled(std::uint64_t offset) { offset_ = offset; }
  void finished() {
    uploads_->remove(id_);
    // Clearing the pointer tells the destructor that there is nothing left to release.
    uploads_.reset();
  }

 private:
  std::shared_ptr<ResumableUploads> uploads_;
  std::string id_;
  std::uint64_t start_;
  std::uint64_t offset_;
};

// One append between its checks and its reply.
struct AppendRun {
  // This and `record` refer to objects in append()'s frame, which outlives the run.
  const ResumableDeps& d;
  const ResumableRecord& record;
  core::JobInfo job;
  core::UniqueFd fd;
  std::uint64_t start = 0;
  // The end of what has been written, never below start nor above the announced size.
  std::uint64_t pos = 0;
  bool checkCrc = false;
  // The running checksum, carried from one window to the next.
  std::uint32_t crc = 0;
  std::optional<Sha256> sha;  // only when the client sent one to compare
  bool cut = false;       // the body broke off
  bool overflow = false;  // bytes past the announced size came
  bool writeFailed = false;
};

// Streams the body to the data file window by window; the checksum is
// taken on the pool thread with the write, off the loop.
awaitable<void> copyBody(http::BodySource& body, AppendRun& run) {
  // On the heap, to keep 256 KiB out of the coroutine's frame, and not zeroed, since each read
  // fills what is then used.
  auto buf = std::make_unique_for_overwrite<char[]>(kAppendBuffer);
  while (true) {
    const auto n = co_await body.read({buf.get(), kAppendBuffer});
    if (!n) {
      // Failures are only noted in this function; settleAppend decides what is kept and which
      // reply is sent.
      run.cut = true;
      co_return;
    }
    if (*n == 0) co_return;
    // Written as a subtraction so that it cannot overflow, as pos never passes size. With size
    // 1000 and pos 900, a window of 200 is refused whole and none of it is written.
    if (*n > run.record.size - run.pos) {
      run.overflow = true;
      co_return;
    }
    // The lambda borrows buf and run by reference; that works because the coroutine waits for the
    // job before it reads the next window.
    auto write = [&, size = *n] {
      if (run.checkCrc) run.crc = crc32c({buf.get(), size}, run.crc);
      if (run.sha) run.sha->update({buf.get(), size});
      if (run.d.upload.writeDelay.count() > 0) std::this_thread::sleep_for(run.d.upload.writeDelay);
      return !writeAt(run.fd.get(), buf.get(), size, run.pos);  // true: written
    };
    const auto written = co_await core::runBlocking(run.d.upload.disk, run.job, write);
    if (!written || !*written) {
      run.writeFailed = true;
      co_return;
    }
    // Advanced only after a successful write, so pos never covers bytes that failed.
    run.pos += *n;
    run.d.uploads->moved(run.record.id, *n, now());
  }
}

// Publishes the complete file the way "/upload" does and answers with its
// entry.
awaitable<http::Response> complete(AppendRun& run, Hold& hold) {
  const ResumableDeps& d = run.d;
  // The descriptor moves into the job, so run.fd cannot be used after this.
  auto publish = [&] { return publishUpload(d.recordsDir, run.record, std::move(run.fd)); };
  const auto published = co_await core::runBlocking(d.upload.disk, run.job, publish);
  // The hold has already settled on the full size, so the entry stays with its offset at the end.
  // An empty append at that offset comes back here and tries to publish again.
  if (!published || !*published) {
    co_return withOffset(Status::internal_server_error, make_error_code(StoreError::schreibfehler).message(),
                         run.record.size);
  }
  // The file now has its visible name, so the upload leaves the registry before the landing is
  // announced.
  hold.finished();
  const fileEntry& entry = **published;
  logStored(d.upload, run.record.folder, entry);
  announceLanded(d.upload, d.upload.config().Ton, run.record.folder, {entry}, 1);
  http::Response res = http::writeJSON(entryJson(entry));
  setOffset(res, run.record.size);
  res.headers.set("Upload-Complete", completeValue(true));
  co_return res;
}

// After the body: what counts is made durable, the rest cut off, and the
// reply says where the upload stands.
awaitable<http::Response> settleAppend(AppendRun& run, const DigestRequest& digest, Hold& hold) {
  // A digest covers the whole body, so a body that broke off counts as a mismatch without
  // comparing.
  const bool crcFailed = digest.crc32c && (run.cut || run.crc != *digest.crc32c);
  const bool shaFailed = digest.sha256 && (run.cut || run.sha->finish() != *digest.sha256);
  const bool digestFailed = crcFailed || shaFailed;
  // Without a digest, a body cut short keeps what arrived: begun at 700 and broken off at 900, the
  // upload stands at 900. Too many bytes, a failed write or a wrong digest take it back to 700.
  const std::uint64_t keep = run.overflow || run.writeFailed || digestFailed ? run.start : run.pos;
  auto settleJob = [&] {
    const bool ok = !settle(run.fd.get(), keep);
    // The descriptor stays open only when the file is complete, because complete() still needs it.
    if (!ok || keep < run.record.size) run.fd.reset();  // closing may flush: on the pool too
    return ok;
  };
  const auto settled = co_await core::runBlocking(run.d.upload.disk, run.job, settleJob);
  const std::string_view schreib = "Schreibfehler";
  // The hold is not settled here, so the registry keeps the old offset and the next openForAppend
  // cuts the file back to it.
  if (!settled || !*settled) co_return withOffset(Status::internal_server_error, schreib, run.start);
  // Before the refusals below: they too must release the upload at the offset the disk now has.
  hold.settled(keep);
  if (run.overflow) co_return withOffset(Status::bad_request, "Mehr Daten als angekündigt", keep);
  // Ahead of the digest test, since a broken-off body with a digest sets both flags and the lost
  // connection is the real cause.
  if (run.cut) co_return withOffset(Status::bad_request, "Lesefehler", keep);
  if (digestFailed) co_return withOffset(Status::bad_request, "Prüfsumme stimmt nicht", keep);
  if (run.writeFailed) co_return withOffset(Status::internal_server_error, schreib, keep);
  // Also true for an empty file: size 0 is complete after one append without bytes.
  if (keep == run.record.size) co_return co_await complete(run, hold);
  http::Response res;
  res.status = Status::no_content;
  setOffset(res, keep);
  res.headers.set("Upload-Complete", completeValue(false));
  co_return res;
}

// The request's headers as an append needs them, or the refusal.
std::variant<std::pair<std::uint64_t, DigestRequest>, http::Response> appendHeaders(const http::Request& req) {
  if (!isPartialUpload(text(req, "Content-Type"))) {
    return http::plainError(Status::unsupported_media_type, "nur application/partial-upload");
  }
  const auto offset = parseUploadOffset(text(req, "Upload-Offset"));
  if (!offset) return http::plainError(Status::bad_request, "Upload-Offset fehlt oder ist ungültig.");
  DigestRequest digest;
  // A missing digest is fine and leaves nothing to compare; one that is present but malformed is
  // refused, not ignored.
  if (req.headers.find("Content-Digest") != req.headers.end()) {
    digest = parseContentDigest(text(req, "Content-Digest"));
    if (!digest.wellFormed) return http::plainError(Status::bad_request, "Ungültiger Content-Digest");
  }
  return std::pair{*offset, digest};
}

awaitable<http::Response> append(http::Request& req, Shared shared, std::string id) {
  const ResumableDeps& d = *shared;
  // Checked before the claim, so a malformed request never makes an upload busy.
  auto headers = appendHeaders(req);
  if (auto* refusal = std::get_if<http::Response>(&headers)) co_return std::move(*refusal);
  const std::uint64_t offset = std::get<0>(headers).first;
  const DigestRequest digest = std::get<0>(headers).second;
  const core::JobInfo job = uploadJob(req, "Upload: schreiben");
  co_await dropExpired(d, job);
  const auto claim = d.uploads->claim(id, offset, now());
  using R = ResumableUploads::ClaimResult;
  if (claim.result == R::notFound) co_return http::plainError(Status::not_found, kUnknown);
  if (claim.result == R::busy) co_return withOffset(Status::conflict, kBusy, claim.progress.offset);
  if (claim.result == R::wrongOffset) {
    co_return withOffset(Status::conflict, "Falscher Upload-Offset", claim.progress.offset);
  }
  // From here on each way out, early returns included, gives the upload back. The hold is declared
  // before `run`, so it is destroyed after it, and the data file is closed before another request
  // can claim the upload.
  Hold hold(d.uploads, id, offset);
  const auto length = contentLength(req);
  // Refuses a body that is too long before reading any of it: of 1000 bytes with 700 stored, a
  // length of 400 exceeds the 300 left. A body without a stated length is caught in copyBody.
  if (length && *length > claim.record.size - offset) {
    co_return withOffset(Status::bad_request, "Mehr Daten als angekündigt", offset);
  }
  if (!req.roomForFile()) co_return diskRefusedReply();
  auto open = [&] { return openForAppend(claim.record, offset); };
  auto opened = co_await core::runBlocking(d.upload.disk, job, open);
  if (!opened || !*opened) co_return uploadErrorReply(make_error_code(StoreError::speicherfehler));
  // The record is passed by reference, so `claim` must live as long as the run.
  AppendRun run{.d = d, .record = claim.record, .job = job, .fd = std::move(**opened), .start = offset,
                .pos = offset, .checkCrc = digest.crc32c.has_value()};
  // Created only when there is a digest to compare; settleAppend relies on it being there in
  // exactly that case.
  if (digest.sha256) run.sha.emplace();
  co_await copyBody(*req.body, run);
  co_return co_await settleAppend(run, digest, hold);
}

awaitable<http::Response> resource(http::Request& req, Shared shared) {
  std::string id(req.param("id"));
  if (req.method == "HEAD") co_return state(*shared, id);
  if (req.method == "PATCH") co_return co_await append(req, shared, std::move(id));
  if (req.method == "DELETE") co_return co_await cancel(req, shared, std::move(id));
  http::Response res = http::plainError(Status::method_not_allowed, "nur HEAD, PATCH und DELETE");
  // HTTP requires a 405 reply to name the allowed methods.
  res.headers.set(http::Field::allow, "HEAD, PATCH, DELETE");
  co_return res;
}

}  // namespace

// The lambda is no coroutine itself; it passes its pointer by value into create(), which therefore
// does not depend on the handler staying alive.
http::Handler createUploadHandler(ResumableDeps deps) {
  auto shared = std::make_shared<const ResumableDeps>(std::move(deps));
  return [shared](http::Request& req) { return create(req, shared); };
}

// Has its own copy of the dependencies, so both handlers must be given the same `uploads`
// registry, or ids created by one are unknown to the other.
http::Handler uploadResourceHandler(ResumableDeps deps) {
  auto shared = std::make_shared<const ResumableDeps>(std::move(deps));
  return [shared](http::Request& req) { return resource(req, shared); };
}

}  // namespace flitz::transfer

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
