// Restricting routes to the local machine.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

#include "http/message.hpp"

namespace flitz::http {

// 127.0.0.0/8, ::1 and IPv4-mapped loopback (::ffff:127.x.y.z).
bool isLoopback(const boost::asio::ip::address& peer);

// Wraps a handler so that only loopback peers reach it; every other peer
// gets the plain-text error reply 403 with refusalText.
Handler onlyLoopback(Handler next, std::string refusalText);

}  // namespace flitz::http
