#include "reach/route.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "http/access.hpp"
#include "http/json_writer.hpp"
#include "http/reply.hpp"

namespace flitz::reach {

std::string findingsJson(const std::vector<Finding>& findings, const TrafficFacts& traffic,
                         std::string_view phoneUrl) {
  http::JsonWriter w;
  w.beginObject().key("befunde").beginArray();
  for (const Finding& f : findings) {
    w.beginObject().key("art").value(findingId(f.kind)).key("text").value(f.text).key("rat").value(f.advice).endObject();
  }
  w.endArray().key("verkehr").beginObject();
  w.key("anfragenAusDemNetz").value(static_cast<std::int64_t>(traffic.lanRequests));
  w.key("mdnsAnfragenAndererGeraete").value(static_cast<std::int64_t>(traffic.mdnsQueriesFromPeers));
  w.key("sekundenSeitStart").value(static_cast<std::int64_t>(traffic.running.count()));
  w.key("sekundenSeitQrCode");
  if (traffic.sinceQrShown) {
    w.value(static_cast<std::int64_t>(traffic.sinceQrShown->count()));
  } else {
    w.value(nullptr);
  }
  w.endObject();
  if (!phoneUrl.empty()) w.key("handyUrl").value(phoneUrl);
  w.endObject();
  return std::move(w).finish();
}

std::optional<TrafficFacts> trafficFromJson(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* traffic = v.as_object().if_contains("verkehr");
  if (traffic == nullptr || !traffic->is_object()) return std::nullopt;
  const auto& o = traffic->as_object();
  auto count = [&](const char* key) -> std::optional<std::int64_t> {
    const auto* n = o.if_contains(key);
    if (n == nullptr || !n->is_int64() || n->as_int64() < 0) return std::nullopt;
    return n->as_int64();
  };
  const auto requests = count("anfragenAusDemNetz");
  const auto queries = count("mdnsAnfragenAndererGeraete");
  const auto seconds = count("sekundenSeitStart");
  if (!requests || !queries || !seconds) return std::nullopt;
  // Absent (an older program) or null: no QR code shown that we know of.
  const auto sinceQr = count("sekundenSeitQrCode");
  TrafficFacts t;
  t.known = true;
  t.lanRequests = static_cast<std::uint64_t>(*requests);
  t.mdnsQueriesFromPeers = static_cast<std::uint64_t>(*queries);
  t.running = std::chrono::seconds(*seconds);
  if (sinceQr) t.sinceQrShown = std::chrono::seconds(*sinceQr);
  return t;
}

http::Handler findingsHandler(std::function<CheckInputs()> gather,
                              std::function<std::string()> phoneUrl) {
  return [gather = std::move(gather), phoneUrl = std::move(phoneUrl)](
             http::Request&) -> http::net::awaitable<http::Response> {
    const CheckInputs in = gather();
    co_return http::writeJSON(findingsJson(findFindings(in), in.traffic, phoneUrl ? phoneUrl() : ""));
  };
}

http::Handler countLanRequests(http::Handler next, std::atomic<std::uint64_t>& lanRequests) {
  return [next = std::move(next), &lanRequests](http::Request& req) -> http::net::awaitable<http::Response> {
    if (!http::isLoopback(req.peer) && req.peer != req.local.address()) {
      lanRequests.fetch_add(1, std::memory_order_relaxed);
    }
    co_return co_await next(req);
  };
}

}  // namespace flitz::reach
