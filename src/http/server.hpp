// The HTTP/1.x server: one coroutine per connection on a small thread pool.
//
// Keep-alive until the client closes; HTTP/1.0 and 1.1; HEAD answered with
// headers only; an HTTP/1.1 request without Host refused with 400 before
// the handler runs. No time-outs.
#pragma once

#include <system_error>

#include "http/message.hpp"

namespace flitz::http {

struct ServerOptions {
  unsigned short port = 0;
  unsigned threads = 4;
};

// Binds [::]:port dual-stack (falling back to 0.0.0.0 where the system has
// no IPv6), then serves until the process ends. Returns only on failure,
// with the error of listening.
std::error_code listenAndServe(const ServerOptions& opts, Handler handler);

}  // namespace flitz::http
