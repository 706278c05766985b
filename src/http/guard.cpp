#include "http/guard.hpp"

#include <boost/url/parse.hpp>

#include "core/ascii.hpp"
#include "http/reply.hpp"

namespace flitz::http {

using core::asciiIEquals;

namespace {
bool originAllowed(const std::set<std::string>& allowedHosts, std::string_view origin) {
  // Only "http://" can name an allowed host (the scheme without regard to
  // case, RFC 3986 3.1), and Boost.URL 1.81 trips an assertion on some
  // references without an authority ("http:?"), so nothing else reaches the
  // parser; what passes this prefix has the scheme and an authority.
  constexpr std::string_view kPrefix = "http://";
  if (origin.size() < kPrefix.size() || !asciiIEquals(origin.substr(0, kPrefix.size()), kPrefix)) return false;
  auto url = boost::urls::parse_uri_reference(origin);
  if (!url) return false;
  std::string hostPort(url->encoded_host_and_port());
  return allowedHosts.count(hostPort) > 0;
}
}  // namespace

GuardVerdict judgeRequest(const std::set<std::string>& allowedHosts, std::string_view host,
                          std::string_view method, const Fields& headers) {
  if (allowedHosts.count(std::string(host)) == 0) return GuardVerdict::badHost;
  if (method == "GET" || method == "HEAD") return GuardVerdict::pass;
  auto it = headers.find(Field::origin);
  if (it == headers.end() || it->value().empty()) return GuardVerdict::pass;
  std::string_view origin(it->value().data(), it->value().size());
  return originAllowed(allowedHosts, origin) ? GuardVerdict::pass : GuardVerdict::badOrigin;
}

Handler guardRequests(Handler next, AllowedHostsSource allowedHosts, GuardRefusals refusals) {
  return [next = std::move(next), hosts = std::move(allowedHosts),
          texts = std::move(refusals)](Request& req) -> net::awaitable<Response> {
    const auto allowed = hosts();
    switch (judgeRequest(*allowed, req.host, req.method, req.headers)) {
      case GuardVerdict::badHost:
        co_return plainError(Status::forbidden, texts.badHost);
      case GuardVerdict::badOrigin:
        co_return plainError(Status::forbidden, texts.badOrigin);
      case GuardVerdict::pass:
        break;
    }
    co_return co_await next(req);
  };
}

}  // namespace flitz::http
