#include "transfer/outbox.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "http/disk_job.hpp"
#include "http/reply.hpp"
#include "http/static_file.hpp"
#include "transfer/content_disposition.hpp"
#include "transfer/file_names.hpp"
#include "transfer/http_edge.hpp"
#include "transfer/incoming.hpp"
#include "transfer/pickups.hpp"

namespace flitz::transfer {
namespace {

using http::net::awaitable;

constexpr std::string_view kNotFound = "nicht gefunden";

// The handlers are thin lambdas over these coroutines: each coroutine frame
// owns its copy of the folder path, so nothing dangles if the wrapping
// std::function is copied or dropped while a request runs.

awaitable<http::Response> uploadToOutbox(http::Request& req, std::string obDir,
                                         std::shared_ptr<const OutboxDeps> deps) {
  if (!req.roomForFile()) co_return diskRefusedReply();
  SaveOptions options;
  options.temp = deps->temp;
  options.floor = deps->floor;
  options.disk = deps->disk;
  options.job = http::diskJob(req, core::JobClass::desktop, "Outbox-Upload");
  options.writeDelay = deps->writeDelay;
  // Files stored before a failure stay in the outbox, so each is logged
  // (and listed) as it is stored, whatever the outcome.
  options.onStored = [&](const fileEntry& e) {
    if (deps->listing) deps->listing->changed();
    deps->log("Outbox: " + core::logSafe(core::joinPath(obDir, e.Name)));
  };
  FormBody body = formBody(req);
  SaveOutcome outcome = co_await saveMultipart(std::move(body), obDir, *deps->inflight, std::move(options));
  if (outcome.error) co_return uploadErrorReply(outcome.error);
  co_return http::textReply(std::to_string(outcome.count) + " Datei(en) bereitgestellt");
}

awaitable<http::Response> listOutbox(std::shared_ptr<OutboxListing> listing, core::BlockingPool* disk,
                                     core::JobInfo job) {
  // One stat of the folder on the loop thread: every listing reads the
  // folder, so its inode stays in the kernel's cache and the stat is a
  // lookup in memory, not a wait for a disk. (The outbox is a folder in
  // the user's home, not one of the removable targets whose writes the
  // pool exists for.)
  if (auto bytes = listing->fresh(folderStamp(listing->dir()), OutboxListing::Clock::now())) {
    co_return http::writeJSON(std::move(bytes));
  }
  auto build = [&] { return listing->build(); };
  auto built = co_await core::runBlocking(disk, job, build);
  if (!built) co_return diskRefusedReply();
  co_return http::writeJSON(std::move(*built));
}

// The parts of the file a reply carries, and the file they come from (the
// open descriptor, so a file replaced after opening is not mistaken for the
// one that was sent).
struct SentParts {
  std::optional<FileIdentity> file;
  std::vector<ByteSpan> spans;
};

SentParts partsOf(const http::Response& res, const std::string& path) {
  SentParts out;
  for (const auto& piece : res.body) {
    const auto* slice = std::get_if<http::FileSlice>(&piece);
    if (!slice) continue;  // part headers of multipart/byteranges
    if (!out.file) out.file = identityOf(slice->file->fd());
    out.spans.push_back({slice->offset, slice->offset + slice->length});
  }
  // An empty file goes out without a slice; nothing can be cut short then.
  if (!out.file && res.status == http::Status::ok) out.file = identityOfPath(path);
  return out;
}

// Counts the reply as (part of) a pickup once the server has sent its body
// whole; a reply cut off by the client counts for nothing.
void watchPickup(http::Response& res, const http::Request& req, const OutboxName& file,
                 const std::shared_ptr<const OutboxDeps>& deps) {
  if (!deps->pickups || req.isHead()) return;
  if (res.status != http::Status::ok && res.status != http::Status::partial_content) return;
  SentParts parts = partsOf(res, file.path);
  if (!parts.file) return;
  res.onBodySent = [deps, name = file.name, peer = peerText(req.peer), parts = std::move(parts)] {
    const auto now = std::chrono::time_point_cast<Nanotime::duration>(std::chrono::system_clock::now());
    if (!deps->pickups->sent(name, *parts.file, peer, parts.spans, now)) return;
    // The desktop user sees in the log what left the outbox, as what
    // arrived has its line.
    if (deps->log) deps->log("Abgeholt: " + core::logSafe(name));
    if (deps->onPickedUp) deps->onPickedUp(name);
  };
}

awaitable<http::Response> downloadFromOutbox(http::Request& req, std::string obDir,
                                             std::shared_ptr<const OutboxDeps> deps) {
  const OutboxName file = outboxFilePath(obDir, req.param("name"));
  if (!file.ok) co_return http::plainError(http::Status::not_found, kNotFound);
  if (!req.roomForFile()) co_return diskRefusedReply();
  http::Response res;
  res.headers.set(http::Field::content_disposition, attachmentDisposition(file.name));
  res = http::serveFile(req, file.path, std::move(res));
  watchPickup(res, req, file, deps);
  co_return res;
}

awaitable<http::Response> deleteFromOutbox(http::Request& req, std::string obDir,
                                           std::shared_ptr<const OutboxDeps> deps) {
  const OutboxName file = outboxFilePath(obDir, req.param("name"));
  if (!file.ok) co_return http::plainError(http::Status::not_found, kNotFound);
  // unlink, not remove(): a link goes, never its target, and a folder that
  // took the file's place after the check is left alone.
  // outboxFilePath refused every name that holds a NUL, so the path is
  // exactly the file that was checked.
  if (::unlink(file.path.c_str()) != 0) {
    co_return http::plainError(http::Status::internal_server_error, "Löschfehler");
  }
  if (deps->listing) deps->listing->changed();
  if (deps->pickups) deps->pickups->forget(file.name);
  deps->log("Outbox entfernt: " + core::logSafe(file.name));
  co_return http::textReply("entfernt");
}

}  // namespace

http::Handler outboxUploadHandler(std::string obDir, OutboxDeps deps) {
  auto shared = std::make_shared<const OutboxDeps>(std::move(deps));
  return [obDir = std::move(obDir), shared](http::Request& req) { return uploadToOutbox(req, obDir, shared); };
}

http::Handler outboxListHandler(std::shared_ptr<OutboxListing> listing, core::BlockingPool* disk) {
  return [listing = std::move(listing), disk](http::Request& req) {
    return listOutbox(listing, disk, http::diskJob(req, core::JobClass::listing, "Outbox-Liste"));
  };
}

http::Handler outboxDownloadHandler(std::string obDir, OutboxDeps deps) {
  auto shared = std::make_shared<const OutboxDeps>(std::move(deps));
  return [obDir = std::move(obDir), shared](http::Request& req) { return downloadFromOutbox(req, obDir, shared); };
}

http::Handler outboxDeleteHandler(std::string obDir, OutboxDeps deps) {
  auto shared = std::make_shared<const OutboxDeps>(std::move(deps));
  return [obDir = std::move(obDir), shared](http::Request& req) { return deleteFromOutbox(req, obDir, shared); };
}

}  // namespace flitz::transfer
