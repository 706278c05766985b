// Test helpers for the transfer handlers: run one handler on one request to
// its reply, on an io_context of its own, and read a reply's text body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "http/message.hpp"

namespace flitz::transfer::fixture {

inline http::Response runHandler(const http::Handler& h, http::Request& req) {
  boost::asio::io_context ioc;
  std::optional<http::Response> out;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { out = co_await h(req); }, boost::asio::detached);
  ioc.run();
  return std::move(*out);
}

// The body's in-memory pieces joined; a file piece adds nothing.
inline std::string bodyText(const http::Response& r) {
  std::string out;
  for (const auto& p : r.body) {
    if (auto* s = std::get_if<std::string>(&p)) out += *s;
  }
  return out;
}

}  // namespace flitz::transfer::fixture
