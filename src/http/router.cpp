/*
 * Chooses the handler for a request by method and path. RouteTable::decide first compares the path
 * with its cleaned form and asks for a redirect if they differ; otherwise it splits the path,
 * decodes each segment and tries the patterns in three passes. Router keeps its handlers in the
 * same order as the table's patterns, so the index of a match picks the handler. Routes are added
 * with handle(), which throws on a malformed pattern.
 */
#include "http/router.hpp"

#include "core/ascii.hpp"
#include "core/paths.hpp"
#include "http/reply.hpp"

namespace flitz::http {

using core::hexValue;

namespace {
// The views point into path, which must outlive them. "/a//b" gives "a", "" and "b"; "/a/" gives
// "a" and "".
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  // path starts with '/': segments are what lies between the slashes.
  std::size_t i = 1;
  while (true) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      break;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}
}  // namespace

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is kept as text, so "100%" and "%zz" come out
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string cleanUrlPath(std::string_view p) {
  // Recurses at most once, as the new path starts with '/'.
  if (p.empty() || p.front() != '/') return cleanUrlPath("/" + std::string(p));
  std::string out = core::cleanPath(p);
  // A trailing slash is part of the resource name ("/outbox/" is not
  // "/outbox"), so cleaning keeps it.
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

bool RouteTable::add(std::string_view pattern) {
  Pattern p;
  std::size_t space = pattern.find(' ');
  // "GET /files/{name}" gives the method GET and the segments "files" and "{name}". Without a
  // space the method stays empty, which stands for every method.
  if (space != std::string_view::npos) {
    p.method = std::string(pattern.substr(0, space));
    pattern.remove_prefix(space + 1);
  }
  if (pattern.empty() || pattern.front() != '/') return false;
  if (pattern == "/") {
    p.catchAll = true;
  } else {
    for (auto seg : splitSegments(pattern)) {
      // Refuses doubled and trailing slashes in a pattern.
      if (seg.empty()) return false;
      p.segments.emplace_back(seg);
    }
  }
  patterns_.push_back(std::move(p));
  return true;
}

bool RouteTable::matches(const Pattern& p, const Segments& segs,
                         std::vector<std::pair<std::string, std::string>>& params) {
  if (p.catchAll) return true;
  if (segs.encoded.size() != p.segments.size()) return false;
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t k = 0; k < segs.encoded.size(); ++k) {
    const std::string& want = p.segments[k];
    // A wildcard needs a name: "{}" is compared as literal text.
    if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
      // Split in encoded form so that "%2F" stays inside one segment.
      if (segs.encoded[k].empty()) return false;
      // The value is stored decoded: for "/files/a%2Fb" the wildcard gets "a/b".
      found.emplace_back(want.substr(1, want.size() - 2), segs.decoded[k]);
    } else if (segs.decoded[k] != want) {
      return false;
    }
  }
  // Written only on a full match, so a failed attempt leaves the caller's params untouched.
  params = std::move(found);
  return true;
}

RouteDecision RouteTable::decide(std::string_view method, std::string_view encodedPath,
                                 std::string_view rawQuery) const {
  RouteDecision d;
  std::string path = encodedPath.empty() ? std::string("/") : std::string(encodedPath);
  std::string clean = cleanUrlPath(path);
  // Decided before any pattern is tried, so a path that no route serves is redirected too.
  if (clean != path) {
    if (!rawQuery.empty()) {
      clean.push_back('?');
      clean.append(rawQuery);
    }
    d.redirect = std::move(clean);
    return d;
  }
  Segments segs;
  for (auto seg : splitSegments(path)) {
    segs.encoded.push_back(seg);
    segs.decoded.push_back(percentDecode(seg));
  }
  auto methodFits = [&](const Pattern& p) {
    // GET patterns also serve HEAD. Both fit in the same pass, so a HEAD pattern of its own must
    // be added before a GET pattern for the same path.
    return p.method == method || (method == "HEAD" && p.method == "GET");
  };
  // Method patterns first; then patterns for every method, where a precise
  // path beats the catch-all "/".
  for (int pass = 0; pass < 3; ++pass) {
    // Within a pass the first pattern added wins. "GET /" matches every path in pass 0, so GET
    // patterns added after it are not reached.
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
      const Pattern& p = patterns_[i];
      bool take = pass == 0   ? !p.method.empty() && methodFits(p)
                  : pass == 1 ? p.method.empty() && !p.catchAll
                              : p.method.empty() && p.catchAll;
      if (!take) continue;
      std::vector<std::pair<std::string, std::string>> params;
      if (matches(p, segs, params)) {
        d.match = RouteMatch{i, std::move(params)};
        return d;
      }
    }
  }
  return d;
}

void Router::handle(std::string_view pattern, Handler h) {
  // The table comes first: if it refuses the pattern, nothing has been stored and the indexes of
  // both lists still agree.
  if (!table_.add(pattern)) throw std::invalid_argument("malformed route pattern \"" + std::string(pattern) + "\"");
  handlers_.push_back(std::move(h));
}

namespace {
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}
}  // namespace

net::awaitable<Response> Router::operator()(Request& req) const {
  RouteDecision d = table_.decide(req.method, req.path, req.query);
  if (d.redirect) {
    Response res;
    // 307 makes the client repeat the request with the same method and body.
    res.status = Status::temporary_redirect;
    res.headers.set(Field::location, *d.redirect);
    if (req.method == "GET" || req.method == "HEAD") {
      res.headers.set(Field::content_type, "text/html; charset=utf-8");
      // The target contains text from the request, so it is escaped for both the quoted attribute
      // and the markup around it.
      res.body.emplace_back("<a href=\"" + htmlEscape(*d.redirect) + "\">Temporary Redirect</a>.\n\n");
    }
    co_return res;
  }
  // A path known only under another method ends here as well, unless a catch-all takes it.
  if (!d.match) co_return plainError(Status::not_found, "404 page not found");
  // Must precede the call, since the handler reads its wildcards from req.
  req.params = std::move(d.match->params);
  co_return co_await handlers_[d.match->index](req);
}

}  // namespace flitz::http
