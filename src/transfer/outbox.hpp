// The outbox routes.
#pragma once

#include <string>

#include "http/message.hpp"
#include "transfer/receive.hpp"

namespace flitz::transfer {

// Of `deps` the outbox uses inflight, log and temp, and the delete tells
// deps.pickups (when set) that the name starts afresh. Logged names go
// through core::logSafe.
http::Handler outboxUploadHandler(std::string obDir, TransferDeps deps);  // "POST /outbox"
http::Handler outboxListHandler(std::string obDir);                       // "GET /api/outbox"
// The same, reading the folder on deps.disk (when set); of `deps` it uses
// only that.
http::Handler outboxListHandler(std::string obDir, TransferDeps deps);
http::Handler outboxDownloadHandler(std::string obDir);                   // "GET /outbox/{name}"
// The same, counting pickups in deps.pickups (when set) and calling
// deps.onPickedUp for each one completed. Of `deps` it uses only these two.
http::Handler outboxDownloadHandler(std::string obDir, TransferDeps deps);
http::Handler outboxDeleteHandler(std::string obDir, TransferDeps deps);  // "DELETE /outbox/{name}"

}  // namespace flitz::transfer
