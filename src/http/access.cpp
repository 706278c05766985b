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

bool fromDesktopUser(const Request& req, LocalPeerCheck check, std::uint32_t user,
                     const OwnerLookup& ownerOf) {
  if (!isLoopback(req.peer)) return false;
  if (check == LocalPeerCheck::loopbackPeer) return true;
  const auto owner = ownerOf({{req.peer, req.peerPort}, req.local});
  return owner && *owner == user;
}

Handler onlyDesktopUser(Handler next, std::string refusalText) {
  return [next = std::move(next), text = std::move(refusalText)](Request& req) -> net::awaitable<Response> {
    static const OwnerLookup lookup = peerOwner;
    if (!fromDesktopUser(req, localPeerCheck(core::kThisOs), thisUser(), lookup)) {
      co_return plainError(Status::forbidden, text);
    }
    co_return co_await next(req);
  };
}

}  // namespace flitz::http
