/*
 * Gates a handler by its peer: the address must be loopback, and where this system's check asks
 * for more, the peer's socket must belong to the user running this process.
 */
#include "http/access.hpp"

#include "http/peer_key.hpp"
#include "http/reply.hpp"

namespace flitz::http {

bool isLoopback(const boost::asio::ip::address& peer) {
  // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d.
  return peerKey(peer).is_loopback();
}

bool fromDesktopUser(const Request& req, LocalPeerCheck check, std::uint32_t user,
                     const OwnerLookup& ownerOf) {
  if (!isLoopback(req.peer)) return false;
  if (check == LocalPeerCheck::loopbackPeer) return true;
  const auto owner = ownerOf({{req.peer, req.peerPort}, req.local});
  return owner && *owner == user;
}

Handler onlyDesktopUser(Handler next, std::string refusalText) {
  // The coroutine reads next and text from the closure, so the returned Handler must outlive every
  // call still running.
  return [next = std::move(next), text = std::move(refusalText)](Request& req) -> net::awaitable<Response> {
    static const OwnerLookup lookup = peerOwner;
    if (!fromDesktopUser(req, localPeerCheck(core::kThisOs), thisUser(), lookup)) {
      co_return plainError(Status::forbidden, text);
    }
    co_return co_await next(req);
  };
}

}  // namespace flitz::http
