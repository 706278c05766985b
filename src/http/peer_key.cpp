/*
 * Reduces a peer address to its key through core::unmapped.
 */
#include "http/peer_key.hpp"

#include "core/unmapped.hpp"

namespace flitz::http {

boost::asio::ip::address peerKey(const boost::asio::ip::address& peer) { return core::unmapped(peer); }

}  // namespace flitz::http
