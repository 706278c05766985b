/*
 * Builds one JSON snapshot of current activity from the running uploads, the unfinished resumable
 * ones and the ledger of fetched outbox files. A request is handed to a coroutine that first has
 * the picked-up files checked through the blocking pool and then reads the upload sources, so the
 * upload figures are taken after that wait. A source that is null contributes nothing.
 */
#include "transfer/transfers.hpp"

#include <chrono>
#include <iterator>

#include "core/paths.hpp"
#include "http/disk_job.hpp"
#include "http/json_writer.hpp"
#include "http/reply.hpp"
#include "transfer/http_edge.hpp"

namespace flitz::transfer {

// `total` is written for both kinds of upload, as null when unknown, while the three resumable
// keys are left out entirely for a plain upload.
std::string transfersJson(const std::vector<IncomingUpload>& incoming, const std::vector<Pickup>& pickups) {
  http::JsonWriter w;
  w.beginObject().key("incoming").beginArray();
  for (const IncomingUpload& u : incoming) {
    w.beginObject();
    w.key("peer").value(u.peer);
    w.key("name").value(u.name);
    w.key("files").value(static_cast<std::int64_t>(u.files));
    w.key("received").value(static_cast<std::int64_t>(u.received));
    w.key("total");
    if (u.total) {
      w.value(static_cast<std::int64_t>(*u.total));
    } else {
      w.value(nullptr);
    }
    w.key("started").value(rfc3339(u.started));
    if (u.resumable) {
      w.key("resumable").value(true);
      w.key("last").value(rfc3339(u.last));
      w.key("state").value(u.waiting ? "wartet" : "läuft");
    }
    w.endObject();
  }
  w.endArray().key("pickups").beginArray();
  for (const Pickup& p : pickups) {
    w.beginObject();
    w.key("name").value(p.name);
    w.key("count").value(static_cast<std::int64_t>(p.count));
    w.key("last").value(rfc3339(p.last));
    w.endObject();
  }
  w.endArray().endObject();
  return std::move(w).finish();
}

// The ledger supplies the names and the callback answers with the identity of whatever is now at
// that path. This reaches the file system, which is why serveTransfers runs it through
// runBlocking.
std::vector<Pickup> currentPickups(const std::string& obDir, PickupLedger* ledger) {
  if (!ledger) return {};
  return ledger->pickups([&](std::string_view name) { return identityOfPath(core::joinPath(obDir, std::string(name))); });
}

std::vector<IncomingUpload> incomingNow(const ActivityDeps& deps) {
  auto out = deps.incoming ? deps.incoming->snapshot() : std::vector<IncomingUpload>{};
  if (deps.resumable) {
    auto waiting = deps.resumable->listing(std::chrono::time_point_cast<Nanotime::duration>(std::chrono::system_clock::now()));
    // `waiting` is a local that nobody reads afterwards, so its entries are moved; appending at
    // the end keeps running uploads first.
    out.insert(out.end(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
  }
  return out;
}

// Asks both sources for a count instead of building the list; the two are read one after the
// other, not as one atomic moment.
std::size_t movingNow(const ActivityDeps& deps) {
  const auto now = std::chrono::time_point_cast<Nanotime::duration>(std::chrono::system_clock::now());
  return (deps.incoming ? deps.incoming->running() : 0) + (deps.resumable ? deps.resumable->active(now) : 0);
}

namespace {

// The handler is a thin lambda over this coroutine, so the frame owns its
// copies and never refers back into the router's closure.
http::net::awaitable<http::Response> serveTransfers(std::string obDir, ActivityDeps deps, core::JobInfo job) {
  // Captures by reference are valid here: obDir and deps live in the coroutine frame, which stays
  // suspended until the check is done, and deps keeps the ledger alive.
  auto check = [&] { return currentPickups(obDir, deps.pickups.get()); };
  auto picked = co_await core::runBlocking(deps.disk, job, check);
  if (!picked) co_return diskRefusedReply();
  co_return http::writeJSON(transfersJson(incomingNow(deps), *picked));
}

}  // namespace

http::Handler transfersHandler(std::string obDir, ActivityDeps deps) {
  return [obDir = std::move(obDir), deps = std::move(deps)](http::Request& req) {
    // A local route: the desktop user's page polls it.
    const auto job = http::diskJob(req, core::JobClass::desktop, "Übertragungen");
    // Copies go in on every call because the closure serves many requests; `req` itself is not
    // passed on, only the job made from it.
    return serveTransfers(obDir, deps, job);
  };
}

}  // namespace flitz::transfer
