// Placeholder until the pages land: everything answers like the catch-all.
#include "http/reply.hpp"
#include "web/routes.hpp"

namespace flitz::web {
namespace {
http::Handler notFound() {
  return [](http::Request&) -> http::net::awaitable<http::Response> {
    co_return http::plainError(http::Status::not_found, "404 page not found");
  };
}
}  // namespace
http::Handler phonePageHandler() { return notFound(); }
http::Handler hostPageHandler(std::string) { return notFound(); }
http::Handler logoHandler() { return notFound(); }
http::Handler qrHandler(std::string) { return notFound(); }
}  // namespace flitz::web
