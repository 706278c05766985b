// The outbox routes.
#pragma once

#include <string>

#include "http/message.hpp"

namespace flitz::transfer {

http::Handler outboxUploadHandler(std::string obDir);    // "POST /outbox"
http::Handler outboxListHandler(std::string obDir);      // "GET /api/outbox"
http::Handler outboxDownloadHandler(std::string obDir);  // "GET /outbox/{name}"
http::Handler outboxDeleteHandler(std::string obDir);    // "DELETE /outbox/{name}"

}  // namespace flitz::transfer
