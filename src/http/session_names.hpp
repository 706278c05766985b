// The spellings the server's socket code shares (server.cpp, exchange.cpp,
// connection.cpp, socket_body.cpp). Internal to http: no other folder
// includes it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "http/message.hpp"

namespace flitz::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Every socket operation completes with its error as a value: exceptions
// never leave a connection's coroutine, so each read and write looks at
// its error_code instead.
inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);

}  // namespace flitz::http
