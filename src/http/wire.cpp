#include "http/wire.hpp"

#include <chrono>
#include <ctime>
#include <mutex>

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "http/http_date.hpp"
#include "http/reply.hpp"

namespace flitz::http {

namespace {

std::string httpDate() {
  // One formatted date per second is plenty; the cache keeps strftime off
  // the path of every small reply.
  static std::mutex mu;
  static std::time_t cachedAt = 0;
  static std::string cached;
  std::time_t now = std::time(nullptr);
  std::lock_guard lock(mu);
  if (now != cachedAt) {
    cached = formatHttpDate(std::chrono::sys_seconds(std::chrono::seconds(now)));
    cachedAt = now;
  }
  return cached;
}

}  // namespace

Target splitTarget(std::string_view target) {
  Target t;
  if (!target.empty() && target.front() == '/') {
    std::size_t q = target.find('?');
    t.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
      t.query = std::string(target.substr(q + 1));
    }
    return t;
  }
  // Absolute form (RFC 9112 3.2.2): the URL's host replaces the Host header.
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url || !url->has_authority()) {
    t.ok = false;
    return t;
  }
  t.absolute = true;
  t.host = std::string(url->encoded_host_and_port());
  t.path = std::string(url->encoded_path());
  if (t.path.empty()) t.path = "/";
  t.query = std::string(url->encoded_query());
  return t;
}

std::optional<Response> fillRequest(Request& req, const RequestHead& head,
                                    const net::ip::tcp::endpoint& peer,
                                    const net::ip::tcp::endpoint& local) {
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.version = head.version();
  req.headers = static_cast<const Fields&>(head);
  req.peer = peer.address();
  req.peerPort = peer.port();
  req.local = local;
  Target t = splitTarget(req.target);
  const std::size_t hostCount = head.count(Field::host);
  std::optional<Response> refusal;
  if (!t.ok) {
    refusal = plainError(Status::bad_request, "400 Bad Request");
  } else if ((req.version >= 11 && hostCount == 0 && !t.absolute) || hostCount > 1) {
    refusal = plainError(Status::bad_request, hostCount > 1 ? "400 Bad Request: too many Host headers"
                                              : "400 Bad Request: missing required Host header");
  }
  req.path = std::move(t.path);
  req.query = std::move(t.query);
  if (t.absolute) {
    req.host = std::move(t.host);
  } else if (hostCount == 1) {
    auto h = head[Field::host];
    req.host = std::string(h.data(), h.size());
  }
  return refusal;
}

bool expectsContinue(const RequestHead& head) {
  return head.version() >= 11 && boost::beast::iequals(head[Field::expect], "100-continue");
}

bool bodyForbidden(Status s) {
  unsigned code = static_cast<unsigned>(s);
  return (code >= 100 && code < 200) || code == 204 || code == 304;
}

std::string serializeHead(const Response& res, unsigned version, bool keepAlive, bool hasLength) {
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
  return {serializeHead(res, version, keepAlive, !noBody), !headRequest && !noBody};
}

}  // namespace flitz::http
