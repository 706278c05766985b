// "GET /api/info", "GET /api/settings", "POST /api/settings".
#pragma once

#include "http/message.hpp"

namespace flitz::api {

http::Handler infoHandler();
http::Handler getSettingsHandler();
http::Handler postSettingsHandler();

}  // namespace flitz::api
