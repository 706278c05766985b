// Method-and-path routing.
//
// Patterns: "[METHOD ]/path", where a path element may be "{name}". Rules:
// - a pattern with a method matches exactly that method; GET also takes HEAD;
// - a pattern without a method matches every method, but is tried only when
//   no pattern for the request's method matches the path;
// - paths match exactly (no trailing-slash leniency); "/" matches every path;
// - "{name}" matches one non-empty segment of the encoded path, so "%2F"
//   stays inside it; the handler gets it percent-decoded;
// - a path that is not clean ("//", ".", "..") is redirected (307) to its
//   clean form, query kept, trailing slash kept;
// - nothing is ever answered 405: an unmatched method falls through to "/".
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace flitz::http {

struct RouteMatch {
  std::size_t index = 0;  // position of the pattern in registration order
  std::vector<std::pair<std::string, std::string>> params;
};

struct RouteDecision {
  std::optional<RouteMatch> match;    // set when a pattern takes the request
  std::optional<std::string> redirect;  // set when the path must be cleaned (Location)
};

// The pure half: patterns in, decisions out; no handlers, no sockets.
class RouteTable {
 public:
  // Returns false for a malformed pattern.
  bool add(std::string_view pattern);
  RouteDecision decide(std::string_view method, std::string_view encodedPath,
                       std::string_view rawQuery) const;

 private:
  struct Pattern {
    std::string method;                 // empty: any method
    std::vector<std::string> segments;  // "{x}" marks a wildcard
    bool catchAll = false;              // the pattern "/"
  };
  // A request path split once: each segment as sent and percent-decoded.
  struct Segments {
    std::vector<std::string_view> encoded;
    std::vector<std::string> decoded;
  };
  static bool matches(const Pattern& p, const Segments& segs,
                      std::vector<std::pair<std::string, std::string>>& params);
  std::vector<Pattern> patterns_;
};

// Cleans a URL path the way the router redirects: merges "//", drops ".",
// resolves "..", keeps a trailing slash.
std::string cleanUrlPath(std::string_view path);

// Percent-decodes; invalid escapes are kept as written.
std::string percentDecode(std::string_view s);

// The handler half.
class Router {
 public:
  // Throws std::invalid_argument for a pattern RouteTable::add refuses: a
  // route table is written once, at start, and a route that silently never
  // matches would only show as 404s.
  void handle(std::string_view pattern, Handler h);
  net::awaitable<Response> operator()(Request& req) const;
  const RouteTable& table() const { return table_; }

 private:
  RouteTable table_;
  std::vector<Handler> handlers_;
};

}  // namespace flitz::http
