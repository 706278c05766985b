/*
 * Turns a parsed request head into a Request, or into the answer that replaces handling it, and
 * turns a Response into the bytes of its head. On the way in, fillRequest copies the head, has
 * splitTarget judge the target and codingRefusal the framing, and picks one refusal by a fixed
 * precedence. On the way out, frameResponse asks bodyForbidden about the status and lets
 * serializeHead write the lines. The only state that outlives a call is the cached date, which a
 * mutex guards.
 */
#include "http/wire.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "http/http_date.hpp"
#include "http/reply.hpp"

namespace flitz::http {

namespace beast = boost::beast;

namespace {

// RFC 3986 path and query characters: pchar, "/" and "?", where "%" starts
// a whole escape. Nothing else may follow an absolute-form authority (a
// fragment "#" never belongs in a request target, RFC 9112 3.2).
bool uriCharacters(std::string_view s) {
  // The cast matters: isxdigit is undefined for a negative char, which a byte above 0x7F can be.
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
      // "%41" has size 3 and goes on to the digit tests.
      if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
      i += 2;
    } else if (!std::isalnum(static_cast<unsigned char>(c)) &&
               std::string_view("-._~!$&'()*+,;=:@/?").find(c) == std::string_view::npos) {
      return false;
    }
  }
  // Empty text passes, so a target that ends after its authority is accepted.
  return true;
}

// Optional white space (SP, HTAB) off both ends (RFC 9110 5.6.3).
std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string httpDate() {
  // One formatted date per second is plenty; the cache keeps strftime off
  // the path of every small reply.
  static std::mutex mu;
  static std::time_t cachedAt = 0;
  static std::string cached;
  std::time_t now = std::time(nullptr);
  std::lock_guard lock(mu);
  // Testing for a different second, not a later one, also refreshes the string after the clock is
  // set back.
  if (now != cachedAt) {
    cached = formatHttpDate(std::chrono::sys_seconds(std::chrono::seconds(now)));
    cachedAt = now;
  }
  // The returned copy is made before the lock is released, so no other thread can rewrite the
  // string during the copy.
  return cached;
}

}  // namespace

Target splitTarget(std::string_view target) {
  Target t;
  if (!target.empty() && target.front() == '/') {
    // Only the first '?' separates: "/a?b?c" gives path "/a" and query "b?c". Without one, substr
    // up to npos takes the whole target.
    std::size_t q = target.find('?');
    t.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
      t.query = std::string(target.substr(q + 1));
    }
    return t;
  }
  if (target == "*") {
    t.asterisk = true;
    return t;
  }
  // Absolute form (RFC 9112 3.2.2): the URL's host replaces the Host header.
  t.ok = false;
  const std::size_t colon = target.find("://");
  if (colon == std::string_view::npos) return t;
  const std::string_view scheme = target.substr(0, colon);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return t;
  const std::string_view rest = target.substr(colon + 3);
  // '#' ends the authority too, which pushes a fragment into pathAndQuery, where uriCharacters
  // refuses it.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string_view pathAndQuery = rest.substr(authority.size());
  if (!uriCharacters(pathAndQuery)) return t;
  // Only now, on text of the right shape, does Boost.URL read the authority.
  auto parsed = boost::urls::parse_authority(authority);
  // User info and an empty host can be valid authority syntax, so a successful parse alone is not
  // enough.
  if (!parsed || parsed->has_userinfo() || parsed->encoded_host().empty()) return t;
  const std::size_t q = pathAndQuery.find('?');
  // Each return between clearing ok and this line reports a refused target with empty parts.
  t.ok = true;
  t.absolute = true;
  t.host = std::string(parsed->encoded_host_and_port());
  t.path = std::string(pathAndQuery.substr(0, q));
  if (t.path.empty()) t.path = "/";
  if (q != std::string_view::npos) t.query = std::string(pathAndQuery.substr(q + 1));
  return t;
}

std::optional<Status> codingRefusal(const RequestHead& head) {
  auto [first, last] = head.equal_range(Field::transfer_encoding);
  if (first == last) return std::nullopt;
  if (head.version() < 11) return Status::bad_request;
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) {
    // The collected codings are views into the head's field values, so nothing is copied and head
    // must stay unchanged while they are in use.
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      // Empty list elements are allowed and count for nothing (RFC 9110 5.6.1).
      if (auto coding = trimOws(list.substr(0, comma)); !coding.empty()) codings.push_back(coding);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  auto chunked = [](std::string_view c) { return beast::iequals(c, "chunked"); };
  // A field holding only "," or blanks leaves no codings and is refused here, unlike an absent
  // field.
  if (codings.empty() || !chunked(codings.back())) return Status::bad_request;
  // With the final "chunked" removed, another one found in the rest is a repeat. That test
  // precedes the 501, so "chunked, gzip, chunked" gives 400 and "gzip, chunked" gives 501.
  codings.pop_back();
  if (std::any_of(codings.begin(), codings.end(), chunked)) return Status::bad_request;
  if (!codings.empty()) return Status::not_implemented;
  return std::nullopt;
}

std::optional<Response> fillRequest(Request& req, const RequestHead& head,
                                    const net::ip::tcp::endpoint& peer,
                                    const net::ip::tcp::endpoint& local) {
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.version = head.version();
  // The cast picks the field container out of the head, so just the header fields are copied.
  req.headers = static_cast<const Fields&>(head);
  req.peer = peer.address();
  req.peerPort = peer.port();
  req.local = local;
  Target t = splitTarget(req.target);
  const std::size_t hostCount = head.count(Field::host);
  std::optional<Response> refusal;
  const std::optional<Status> coding = codingRefusal(head);
  // The order sets which refusal wins: target, Host count, transfer coding, and last the plain 200
  // for "*". An "OPTIONS *" with a bad coding therefore gets the coding's refusal.
  if (!t.ok || (t.asterisk && req.method != "OPTIONS")) {
    refusal = plainError(Status::bad_request, "400 Bad Request");
  } else if ((req.version >= 11 && hostCount == 0 && !t.absolute) || hostCount > 1) {
    refusal = plainError(Status::bad_request, hostCount > 1 ? "400 Bad Request: too many Host headers"
                                              : "400 Bad Request: missing required Host header");
  } else if (coding) {
    refusal = plainError(*coding, *coding == Status::not_implemented
                                      ? "501 Not Implemented: Transfer-Encoding"
                                      : "400 Bad Request: Transfer-Encoding");
  } else if (t.asterisk) {
    refusal = Response{};  // 200, no body: nothing to say about the server as a whole
  }
  req.path = std::move(t.path);
  req.query = std::move(t.query);
  // An absolute target's host wins over the Host field, which still stays in req.headers as sent.
  // With two Host fields and no absolute target, req.host is not set here.
  if (t.absolute) {
    req.host = std::move(t.host);
  } else if (hostCount == 1) {
    auto h = head[Field::host];
    req.host = std::string(h.data(), h.size());
  }
  return refusal;
}

bool expectsContinue(const RequestHead& head) {
  // A missing Expect field reads as empty text and compares unequal, so it needs no test of its
  // own.
  return head.version() >= 11 && boost::beast::iequals(head[Field::expect], "100-continue");
}

bool bodyForbidden(Status s) {
  unsigned code = static_cast<unsigned>(s);
  return (code >= 100 && code < 200) || code == 204 || code == 304;
}

std::string serializeHead(const Response& res, unsigned version, bool keepAlive, bool hasLength) {
  // The version is major times ten plus minor, so 11 means HTTP/1.1. Any value but 10 is answered
  // as HTTP/1.1.
  std::string head = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(static_cast<unsigned>(res.status));
  head.push_back(' ');
  auto reason = boost::beast::http::obsolete_reason(res.status);
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& f : res.headers) {
    head.append(f.name_string().data(), f.name_string().size());
    head += ": ";
    head.append(f.value().data(), f.value().size());
    head += "\r\n";
  }
  if (res.headers.find(Field::date) == res.headers.end()) head += "Date: " + httpDate() + "\r\n";
  if (hasLength) head += "Content-Length: " + std::to_string(res.bodySize()) + "\r\n";
  // HTTP/1.1 is persistent unless told otherwise; HTTP/1.0 only when asked
  // (RFC 9112 9.3).
  if (version == 10 && keepAlive) head += "Connection: keep-alive\r\n";
  if (version != 10 && !keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

ResponseFraming frameResponse(const Response& res, unsigned version, bool keepAlive, bool headRequest) {
  const bool noBody = bodyForbidden(res.status);
  // For a 200 with a 1000-byte body, HEAD gets "Content-Length: 1000" and sendBody false, while
  // GET gets the same head and sendBody true.
  return {serializeHead(res, version, keepAlive, !noBody), !headRequest && !noBody};
}

}  // namespace flitz::http
