// Handlers from a plain test: a request body from a string, running one
// coroutine to its end (a handler on one request to its reply, or any other
// awaitable the code under test makes) and the reply's text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "http/message.hpp"

namespace flitz::test {

// A request body read from a string, at most `step` bytes a read; `onRead`
// runs before every read, so a test can look at the program's state while
// the body is being read.
class StringBody : public http::BodySource {
 public:
  explicit StringBody(std::string data, std::size_t step = std::numeric_limits<std::size_t>::max(),
                      std::function<void()> onRead = {})
      : data_(std::move(data)), step_(step), onRead_(std::move(onRead)) {}

  http::net::awaitable<boost::system::result<std::size_t>> read(std::span<char> buf) override {
    if (onRead_) onRead_();
    const std::size_t n = std::min({buf.size(), data_.size() - offset_, step_});
    std::memcpy(buf.data(), data_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  bool finished() const override { return offset_ == data_.size(); }

 private:
  std::string data_;
  std::size_t step_;
  std::function<void()> onRead_;
  std::size_t offset_ = 0;
};

// Runs make() on an io_context of its own and returns what the coroutine it
// makes gives; an exception it throws comes out of here.
template <typename MakeCoroutine>
auto runCoroutine(MakeCoroutine make) {
  using T = typename decltype(make())::value_type;
  boost::asio::io_context io;
  std::optional<T> out;
  auto job = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await make()); };
  boost::asio::co_spawn(io, job, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

inline http::Response runHandler(const http::Handler& h, http::Request& req) {
  return runCoroutine([&] { return h(req); });
}

// The body's in-memory pieces joined; a file piece adds nothing.
inline std::string bodyText(const http::Response& r) {
  std::string out;
  for (const auto& p : r.body) {
    if (auto* s = std::get_if<std::string>(&p)) out += *s;
    if (auto* b = std::get_if<http::SharedBytes>(&p)) out += **b;
  }
  return out;
}

}  // namespace flitz::test
