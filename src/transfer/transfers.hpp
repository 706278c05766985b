// "GET /api/transfers": what is moving right now, for the desktop user.
//
// {"incoming":[{"peer":"192.168.77.3","name":"Foto.heic","files":1,
//   "received":12345678,"total":99999999,"started":"2026-…Z"}],
//  "pickups":[{"name":"Bericht.pdf","count":1,"last":"2026-…Z"}]}
// compact, through the JSON writer. "incoming" lists the running uploads
// oldest first ("total" null without a Content-Length), then the
// unfinished resumable uploads oldest first, with "resumable":true, "last"
// (when bytes last arrived) and "state" ("läuft", or "wartet" after
// kResumableIdle without progress); "pickups" the
// outbox files fetched whole at least once, in their current version, the
// most recent pickup first. The outbox listing ("GET /api/outbox") stays
// as it is; the page joins the two by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/blocking_pool.hpp"
#include "http/message.hpp"
#include "transfer/incoming.hpp"
#include "transfer/pickups.hpp"
#include "transfer/resumable.hpp"

namespace flitz::transfer {

// What the activity views read ("GET /api/transfers" and the hint on "GET
// /api/received"), shared with the upload and outbox routes that fill them.
struct ActivityDeps {
  // Uploads to "/upload" while they run; null: none shown.
  std::shared_ptr<IncomingUploads> incoming;
  // Complete downloads of outbox files; null: none shown.
  std::shared_ptr<PickupLedger> pickups;
  // Where the checks of picked-up files run; null: on the request's own
  // thread, for tests. Outlives every handler.
  core::BlockingPool* disk = nullptr;
  // Unfinished resumable uploads; null: none shown.
  std::shared_ptr<ResumableUploads> resumable;
};

// The running uploads, then the unfinished resumable ones; and how many of
// them move now (for the hint header of "GET /api/received").
std::vector<IncomingUpload> incomingNow(const ActivityDeps& deps);
std::size_t movingNow(const ActivityDeps& deps);

std::string transfersJson(const std::vector<IncomingUpload>& incoming, const std::vector<Pickup>& pickups);

// The ledger's pickups of files that are still in obDir in the version
// that was fetched (a stat per picked-up name); [] without a ledger.
std::vector<Pickup> currentPickups(const std::string& obDir, PickupLedger* ledger);

// Route it behind the desktop-user check, like the settings.
http::Handler transfersHandler(std::string obDir, ActivityDeps deps);

}  // namespace flitz::transfer
