// Route handlers for the pages and images.
#pragma once

#include <string>

#include "http/message.hpp"

namespace flitz::web {

http::Handler phonePageHandler();                   // "/": the page for exactly "/", else 404
http::Handler hostPageHandler(std::string phoneUrl);  // "/host"
http::Handler pickupPageHandler();                  // "GET /abholen": the outbox list for phones
http::Handler logoHandler();                        // "GET /logo.png"
http::Handler qrHandler(std::string phoneUrl);      // "/qr"

}  // namespace flitz::web
