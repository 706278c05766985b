// Route handlers for the pages and images.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace flitz::web {

// The phone URL as of now, "http://<LAN address>:5757"; it follows the LAN
// address while the program runs. Called once per request, from any thread.
using PhoneUrlSource = std::function<std::string()>;

http::Handler phonePageHandler();                     // "/": the page for exactly "/", else 404
http::Handler hostPageHandler(PhoneUrlSource phoneUrl);  // "/host", showing the current URL
http::Handler pickupPageHandler();                    // "GET /abholen": the outbox list for phones
http::Handler logoHandler();                          // "GET /logo.png"
http::Handler qrHandler(PhoneUrlSource phoneUrl);     // "/qr": the current URL, image cached per URL
// "/qr/abholen": the same for the pickup page's address (core::pickupUrl of
// the current phone URL), so it follows the LAN address like "/qr".
http::Handler pickupQrHandler(PhoneUrlSource phoneUrl);

// Every reply of `next`, refusals included, forbids being shown in a frame:
// Content-Security-Policy "frame-ancestors 'none'" and, for browsers before
// CSP level 2, X-Frame-Options "DENY" (RFC 7034). A page in the desktop's
// own browser could otherwise load "/host" in a frame and trick clicks on
// its delete buttons or settings.
http::Handler unframeable(http::Handler next);

}  // namespace flitz::web
