// The outbox routes: the desktop user puts files there ("POST /outbox"),
// lists and removes them; phones list and fetch them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/blocking_pool.hpp"
#include "core/inflight.hpp"
#include "http/message.hpp"
#include "transfer/disk_floor.hpp"
#include "transfer/outbox_listing.hpp"
#include "transfer/temp_file.hpp"

namespace flitz::transfer {

class PickupLedger;  // transfer/pickups.hpp

// Everything the outbox routes touch outside their folder, handed in by the
// service run or by a test. Each route says which members it uses; the
// callables may be called from any request task at once.
struct OutboxDeps {
  // Files being written; the shutdown path removes what is left in it.
  // Outlives every handler.
  core::InflightFiles* inflight = nullptr;
  // One log line (core::logLine in the program).
  std::function<void(std::string_view)> log;
  TempKind temp = TempKind::automatic;
  // The free space uploads to the outbox leave on its disk.
  DiskFloor floor{};
  // Complete downloads of outbox files; null: not counted.
  std::shared_ptr<PickupLedger> pickups;
  // A download has just completed a pickup of the named outbox file (the
  // name as listed). May be empty; runs on a connection's thread and must
  // return at once.
  std::function<void(std::string_view)> onPickedUp;
  // Where the file work runs (SaveOptions::disk). Null: on the request's own
  // thread, for tests. Outlives every handler.
  core::BlockingPool* disk = nullptr;
  // SaveOptions::writeDelay, the slow-disk test hook; zero in the program.
  std::chrono::milliseconds writeDelay{0};
  // The cached listing of the folder, told of every change the routes
  // make; null: none kept.
  std::shared_ptr<OutboxListing> listing;
};

// "POST /outbox". Of `deps` it uses inflight, log, temp, floor, disk,
// writeDelay and listing. Logged names go through core::logSafe. Its disk
// work is the desktop user's (the route is local only).
http::Handler outboxUploadHandler(std::string obDir, OutboxDeps deps);
// "GET /api/outbox": the bytes `listing` keeps, shared by every reply;
// when they are stale, built anew on `disk` (when set) as a listing job of
// the peer's key, refused with 503 "Speicherfehler" when the pool is busy.
http::Handler outboxListHandler(std::shared_ptr<OutboxListing> listing, core::BlockingPool* disk = nullptr);
// "GET /outbox/{name}", counting pickups in deps.pickups (when set); for
// each one completed it logs "Abgeholt: <name>" through deps.log (the name
// through core::logSafe) and calls deps.onPickedUp. Of `deps` it uses only
// these three.
http::Handler outboxDownloadHandler(std::string obDir, OutboxDeps deps = {});
// "DELETE /outbox/{name}": tells deps.pickups (when set) that the name
// starts afresh, deps.listing (when set) that the folder changed, and logs
// the removal. Of `deps` it uses these three.
http::Handler outboxDeleteHandler(std::string obDir, OutboxDeps deps);

}  // namespace flitz::transfer
