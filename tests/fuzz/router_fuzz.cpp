// libFuzzer target for the router: the request target of a request line
// ("METHOD target") is split into path and query by the server's own
// splitTarget, then routed through the program's own route table.
//
// Properties:
// - a target that splits has a rooted path, and a host when absolute (the
//   split judges the shape itself before Boost.URL reads any of it);
// - the path cleaner is idempotent, keeps the path rooted, and never yields
//   an empty, "." or ".." segment (a trailing slash aside) nor a NUL that
//   was not sent;
// - a redirect's Location is itself clean: following it never redirects
//   again (no redirect loop) and keeps the query;
// - a wildcard only ever takes one non-empty segment.
#include <string>
#include <string_view>

#include "app/route_list.hpp"
#include "fuzz_check.hpp"
#include "http/router.hpp"
#include "http/wire.hpp"

namespace {

using flitz::http::RouteTable;
using fuzz::check;

const RouteTable& appTable() {
  static const RouteTable table = [] {
    RouteTable t;
    for (const auto& entry : flitz::app::kRoutes) {
      check(t.add(entry.pattern), "pattern accepted");
    }
    return t;
  }();
  return table;
}

void checkClean(std::string_view in, const std::string& out) {
  check(!out.empty() && out.front() == '/', "clean path is rooted");
  check(flitz::http::cleanUrlPath(out) == out, "cleaning is idempotent");
  const bool inHadNul = in.find('\0') != std::string_view::npos;
  check(inHadNul || out.find('\0') == std::string::npos, "no NUL made up");
  // Segments between the slashes: none empty (but the one a trailing slash
  // leaves), none "." or "..".
  std::string_view rest = std::string_view(out).substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    check(!seg.empty(), "no empty segment");
    check(seg != "." && seg != "..", "no dot segment");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::asText(data, size);
  const std::size_t space = line.find(' ');
  const std::string_view method = space == std::string_view::npos ? "GET" : line.substr(0, space);
  std::string_view target = space == std::string_view::npos ? line : line.substr(space + 1);

  checkClean(target, flitz::http::cleanUrlPath(target));

  // A target that does not split, and "*", are answered before routing.
  const flitz::http::Target split = flitz::http::splitTarget(target);
  if (!split.ok || split.asterisk) return 0;
  check(!split.path.empty() && split.path.front() == '/', "a split path is rooted");
  check(!split.absolute || !split.host.empty(), "an absolute target names its host");
  const std::string_view path = split.path;
  const std::string_view query = split.query;

  const auto d = appTable().decide(method, path, query);
  check(d.match.has_value() != d.redirect.has_value(), "either a match or a redirect");
  if (d.redirect) {
    const std::string_view loc = *d.redirect;
    const std::size_t lq = loc.find('?');
    const std::string_view lpath = loc.substr(0, lq);
    check(lq == std::string_view::npos ? query.empty() : loc.substr(lq + 1) == query, "query kept");
    const auto again = appTable().decide(method, lpath, query);
    check(!again.redirect.has_value(), "a redirect target is clean");
  } else {
    for (const auto& [name, value] : d.match->params) {
      check(!value.empty(), "a wildcard takes a non-empty segment");
    }
  }
  return 0;
}
