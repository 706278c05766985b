// The outbox routes.
#pragma once

#include <string>

#include "http/message.hpp"
#include "transfer/receive.hpp"

namespace flitz::transfer {

// Of `deps` the outbox uses inflight, log and temp. Logged names go through
// core::logSafe.
http::Handler outboxUploadHandler(std::string obDir, TransferDeps deps);  // "POST /outbox"
http::Handler outboxListHandler(std::string obDir);                       // "GET /api/outbox"
http::Handler outboxDownloadHandler(std::string obDir);                   // "GET /outbox/{name}"
http::Handler outboxDeleteHandler(std::string obDir, TransferDeps deps);  // "DELETE /outbox/{name}"

}  // namespace flitz::transfer
