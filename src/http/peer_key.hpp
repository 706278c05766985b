// The one address a peer is known by, for the connection table and the
// local-peer checks alike.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace flitz::http {

// An IPv4 peer seen on the dual-stack socket as ::ffff:a.b.c.d is the same
// peer as a.b.c.d (core::unmapped); every other address is its own key.
// Pure.
boost::asio::ip::address peerKey(const boost::asio::ip::address& peer);

}  // namespace flitz::http
