#include "transfer/receive.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "http/disk_job.hpp"
#include "http/reply.hpp"
#include "transfer/http_edge.hpp"
#include "transfer/incoming.hpp"
#include "transfer/received_list.hpp"
#include "transfer/transfers.hpp"

namespace flitz::transfer {
namespace {

// The coroutine owns a reference to the deps, so nothing dangles if the
// wrapping std::function is copied or dropped while a request runs.
http::net::awaitable<http::Response> receive(http::Request& req, std::shared_ptr<const UploadDeps> shared) {
  const UploadDeps& deps = *shared;
  if (req.method != "POST") co_return http::plainError(http::Status::method_not_allowed, "nur POST");
  // The part files are written one after another: one descriptor at a time.
  if (!req.roomForFile()) co_return diskRefusedReply();

  const core::Config cfg = deps.config();
  SaveOptions options;
  options.keep = receivedMax;
  options.temp = deps.temp;
  options.floor = deps.floor;
  options.disk = deps.disk;
  options.job = http::diskJob(req, core::JobClass::upload, "Upload");
  options.writeDelay = deps.writeDelay;
  options.onStored = [&](const fileEntry& e) { logStored(deps, cfg.Zielordner, e); };

  // The entry goes when this frame ends, however the upload ends.
  std::optional<IncomingUploads::Ticket> ticket;
  if (deps.incoming) {
    ticket.emplace(deps.incoming->begin(req.peer, contentLength(req), std::chrono::time_point_cast<Nanotime::duration>(std::chrono::system_clock::now())));
    options.onPartBegun = [&](std::string_view sent) { ticket->partBegun(sent); };
  }
  FormBody body = formBody(req, ticket ? &*ticket : nullptr);
  const SaveOutcome outcome = co_await saveMultipart(std::move(body), cfg.Zielordner, *deps.inflight, std::move(options));

  if (outcome.count > 0) announceLanded(deps, cfg.Ton, cfg.Zielordner, outcome.saved, outcome.count);

  if (outcome.error) co_return uploadErrorReply(outcome.error);
  co_return http::textReply(std::to_string(outcome.count) + " Datei(en) gespeichert");
}

http::net::awaitable<http::Response> listReceived(std::shared_ptr<ReceivedList> list, std::string obDir,
                                                  ActivityDeps activity, core::JobInfo job) {
  const auto& pickups = activity.pickups;
  // The pickups are checked against the folder first, so a file replaced
  // outside the program changes the version the page sees. With none to
  // show the version is 0, which a freshly loaded page takes for granted.
  auto check = [&] { return !currentPickups(obDir, pickups.get()).empty(); };
  const auto anyPickups = co_await core::runBlocking(activity.disk, job, check);
  if (!anyPickups) co_return diskRefusedReply();
  http::Response res = http::writeJSON(entriesJson(list->newestFirst()));
  const std::size_t running = movingNow(activity);
  const std::uint64_t version = *anyPickups ? pickups->version() : 0;
  res.headers.set(kActivityHeader,
                  "incoming=" + std::to_string(running) + "; pickups=" + std::to_string(version));
  co_return res;
}

}  // namespace

void logStored(const UploadDeps& deps, const std::string& folder, const fileEntry& stored) {
  deps.log("Empfangen: " + core::logSafe(core::joinPath(folder, stored.Name)));
}

void announceLanded(const UploadDeps& deps, bool ton, const std::string& folder, const std::vector<fileEntry>& saved,
                    std::size_t count) {
  deps.received->append(saved);
  if (ton) deps.onReceived();
  if (deps.onLanded) {
    std::vector<std::string> names;
    names.reserve(saved.size());
    for (const fileEntry& e : saved) names.push_back(e.Name);
    deps.onLanded(folder, names, count);
  }
}

http::Handler uploadHandler(UploadDeps deps) {
  auto shared = std::make_shared<const UploadDeps>(std::move(deps));
  return [shared](http::Request& req) { return receive(req, shared); };
}

http::Handler receivedHandler(std::shared_ptr<ReceivedList> list, std::string obDir, ActivityDeps activity) {
  return [list = std::move(list), obDir = std::move(obDir), activity = std::move(activity)](http::Request& req) {
    // A local route: the desktop user's page polls it.
    const auto job = http::diskJob(req, core::JobClass::desktop, "Empfangsliste");
    return listReceived(list, obDir, activity, job);
  };
}

}  // namespace flitz::transfer
