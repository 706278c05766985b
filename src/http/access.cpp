#include "http/access.hpp"

#include "http/reply.hpp"

namespace flitz::http {

bool isLoopback(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().is_loopback();
  auto v6 = peer.to_v6();
  if (v6.is_loopback()) return true;
  // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d.
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  }
  return false;
}

Handler onlyLoopback(Handler next, std::string refusalText) {
  return [next = std::move(next), text = std::move(refusalText)](Request& req) -> net::awaitable<Response> {
    if (!isLoopback(req.peer)) co_return plainError(Status::forbidden, text);
    co_return co_await next(req);
  };
}

}  // namespace flitz::http
