#include "reach/route.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "http/access.hpp"
#include "http/disk_job.hpp"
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

namespace {

// The last system facts and whether a gathering is under way. Shared by the
// handler's copies; the lock is held only to copy a value in or out.
class SystemFacts {
 public:
  // Fresh facts, or nothing: the caller gathers (it is now the one gathering)
  // or, when another one is, waits for it (pending).
  enum class Take { fresh, gather, pending };
  Take take(CheckInputs& out, std::chrono::steady_clock::time_point now, const std::string& url) {
    std::lock_guard lock(mu_);
    if (last_ && now - when_ < kSystemFactsFresh && url == url_) {
      out = *last_;
      return Take::fresh;
    }
    if (gathering_) return Take::pending;
    gathering_ = true;
    return Take::gather;
  }
  void put(std::optional<CheckInputs> facts, std::chrono::steady_clock::time_point now, std::string url) {
    std::lock_guard lock(mu_);
    gathering_ = false;
    if (!facts) return;
    last_ = std::move(facts);
    when_ = now;
    url_ = std::move(url);
  }

 private:
  std::mutex mu_;
  bool gathering_ = false;
  std::optional<CheckInputs> last_;
  std::chrono::steady_clock::time_point when_{};
  std::string url_;  // the phone URL when they were gathered
};

// The system facts: from the cache, gathered on the pool, or after waiting
// for the gathering another request started (polled: it ends within a few
// seconds, and a page asks twice a minute). Nothing when the pool refused.
http::net::awaitable<std::optional<CheckInputs>> systemFacts(SystemFacts& facts, const FindingSources& sources,
                                                             core::BlockingPool* pool, const http::Request& req,
                                                             const std::string& url) {
  for (int turn = 0; turn < 200; ++turn) {
    CheckInputs in;
    switch (facts.take(in, std::chrono::steady_clock::now(), url)) {
      case SystemFacts::Take::fresh:
        co_return in;
      case SystemFacts::Take::gather: {
        auto got = co_await core::runBlocking(pool, http::diskJob(req, core::JobClass::desktop, "Prüfung"),
                                              sources.system);
        std::optional<CheckInputs> result;
        if (got) result = std::move(*got);
        facts.put(result, std::chrono::steady_clock::now(), url);
        co_return result;
      }
      case SystemFacts::Take::pending: {
        http::net::steady_timer wait(co_await http::net::this_coro::executor, std::chrono::milliseconds(50));
        co_await wait.async_wait(http::net::use_awaitable);
        break;
      }
    }
  }
  co_return std::nullopt;
}

}  // namespace

http::Handler findingsHandler(FindingSources sources, core::BlockingPool* pool) {
  auto facts = std::make_shared<SystemFacts>();
  return [sources = std::move(sources), pool, facts](http::Request& req) -> http::net::awaitable<http::Response> {
    const std::string url = sources.phoneUrl ? sources.phoneUrl() : "";
    auto in = co_await systemFacts(*facts, sources, pool, req, url);
    if (!in) co_return http::jsonError(http::Status::service_unavailable, "Prüfung gerade nicht möglich");
    sources.now(*in);
    co_return http::writeJSON(findingsJson(findFindings(*in), in->traffic, url));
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
