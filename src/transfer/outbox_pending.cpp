// Placeholder until the outbox lands.
#include "http/reply.hpp"
#include "transfer/outbox.hpp"

namespace flitz::transfer {
namespace {
// Builds a handler that answers every request with a plain 404. The lambda captures nothing, so
// copies share no state and a running request depends on nothing the handler owns.
http::Handler notFound() {
  return [](http::Request&) -> http::net::awaitable<http::Response> {
    co_return http::plainError(http::Status::not_found, "404 page not found");
  };
}
}  // namespace
http::Handler outboxUploadHandler(std::string) { return notFound(); }
http::Handler outboxListHandler(std::string) { return notFound(); }
http::Handler outboxDownloadHandler(std::string) { return notFound(); }
http::Handler outboxDeleteHandler(std::string) { return notFound(); }
}  // namespace flitz::transfer
