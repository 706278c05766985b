#include "transfer/transfers.hpp"

#include "core/paths.hpp"
#include "http/disk_job.hpp"
#include "http/json_writer.hpp"
#include "http/reply.hpp"
#include "transfer/http_edge.hpp"

namespace flitz::transfer {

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

std::vector<Pickup> currentPickups(const std::string& obDir, PickupLedger* ledger) {
  if (!ledger) return {};
  return ledger->pickups([&](std::string_view name) { return identityOfPath(core::joinPath(obDir, std::string(name))); });
}

namespace {

// The handler is a thin lambda over this coroutine, so the frame owns its
// copies and never refers back into the router's closure.
http::net::awaitable<http::Response> serveTransfers(std::string obDir, std::shared_ptr<IncomingUploads> incoming,
                                                    std::shared_ptr<PickupLedger> pickups, core::BlockingPool* disk,
                                                    core::JobInfo job) {
  auto check = [&] { return currentPickups(obDir, pickups.get()); };
  auto picked = co_await core::runBlocking(disk, job, check);
  if (!picked) co_return diskRefusedReply();
  const auto uploads = incoming ? incoming->snapshot() : std::vector<IncomingUpload>{};
  co_return http::writeJSON(transfersJson(uploads, *picked));
}

}  // namespace

http::Handler transfersHandler(std::string obDir, ActivityDeps deps) {
  return [obDir = std::move(obDir), incoming = deps.incoming, pickups = deps.pickups,
          disk = deps.disk](http::Request& req) {
    // A local route: the desktop user's page polls it.
    const auto job = http::diskJob(req, core::JobClass::desktop, "Übertragungen");
    return serveTransfers(obDir, incoming, pickups, disk, job);
  };
}

}  // namespace flitz::transfer
