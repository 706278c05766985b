/*
 * Finds a request's path parameters by name and adds up the bytes of a response body without
 * opening or reading its files.
 */
#include "http/message.hpp"

namespace flitz::http {

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  // An unknown name and an empty value look alike here.
  return {};
}

std::uint64_t Response::bodySize() const {
  std::uint64_t n = 0;
  for (const auto& piece : body) {
    if (auto* s = std::get_if<std::string>(&piece)) n += s->size();
    else if (auto* c = std::get_if<std::span<const unsigned char>>(&piece)) n += c->size();
    else if (auto* b = std::get_if<SharedBytes>(&piece)) n += (*b)->size();
    else n += std::get<FileSlice>(piece).length;
  }
  return n;
}

}  // namespace flitz::http
