// Route handlers for the pages and images.
#pragma once

#include <string>

#include "http/message.hpp"

namespace flitz::web {

http::Handler phonePageHandler();                   // "/": the page for exactly "/", else 404
http::Handler hostPageHandler(std::string phoneUrl);  // "/host"
http::Handler logoHandler();                        // "GET /logo.png"
http::Handler qrHandler(std::string phoneUrl);      // "/qr"

// Every reply of `next`, refusals included, forbids being shown in a frame:
// Content-Security-Policy "frame-ancestors 'none'" and, for browsers before
// CSP level 2, X-Frame-Options "DENY" (RFC 7034). A page in the desktop's
// own browser could otherwise load "/host" in a frame and trick clicks on
// its delete buttons or settings.
http::Handler unframeable(http::Handler next);

}  // namespace flitz::web
