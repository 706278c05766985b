// Placeholder until the settings API lands.
#include "api/settings.hpp"
#include "http/reply.hpp"

namespace flitz::api {
namespace {
// Reads nothing from the request, body included, so the three factories below can share it:
// whatever is sent, the answer is 404.
http::Handler notFound() {
  return [](http::Request&) -> http::net::awaitable<http::Response> {
    co_return http::plainError(http::Status::not_found, "404 page not found");
  };
}
}  // namespace
http::Handler infoHandler() { return notFound(); }
http::Handler getSettingsHandler() { return notFound(); }
http::Handler postSettingsHandler() { return notFound(); }
}  // namespace flitz::api
