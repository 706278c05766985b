// Placeholder until receiving lands.
#include "http/reply.hpp"
#include "transfer/receive.hpp"

namespace flitz::transfer {
// An empty but complete type, which is all make_shared needs.
class ReceivedList {};
namespace {
// Ignores the request, so both handlers below answer 404 whatever was sent.
http::Handler notFound() {
  return [](http::Request&) -> http::net::awaitable<http::Response> {
    co_return http::plainError(http::Status::not_found, "404 page not found");
  };
}
}  // namespace
std::shared_ptr<ReceivedList> makeReceivedList() { return std::make_shared<ReceivedList>(); }
// The list pointer is dropped at once, so nothing is recorded.
http::Handler uploadHandler(std::shared_ptr<ReceivedList>) { return notFound(); }
http::Handler receivedHandler(std::shared_ptr<ReceivedList>) { return notFound(); }
}  // namespace flitz::transfer
