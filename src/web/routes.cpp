#include "web/routes.hpp"

#include <memory>
#include <utility>

#include "assets/assets.hpp"
#include "core/published.hpp"
#include "core/phone_address.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "qr/qr_code.hpp"

namespace flitz::web {
namespace {

using http::Field;
using http::Response;
using http::Status;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPng = "image/png";
constexpr std::string_view kPhoneUrlMark = "__PHONEURL__";

Response constantReply(std::string_view contentType, std::span<const unsigned char> bytes) {
  Response res;
  res.headers.set(Field::content_type, contentType);
  res.body.emplace_back(bytes);
  return res;
}

std::string replaceAll(std::string_view text, std::string_view mark, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const auto at = text.find(mark);
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    out.append(with);
    text.remove_prefix(at + mark.size());
  }
}

// The host page as last filled in, for the URL it shows: the same bytes
// for every reply until the address changes.
class HostPageCache {
 public:
  http::SharedBytes pageFor(const std::string& phoneUrl) {
    std::shared_ptr<const Entry> entry = last_.load();
    if (!entry->page || entry->url != phoneUrl) {
      // Two requests at an address change may both fill it in; the later
      // store wins and both pages are right.
      auto page = std::make_shared<const std::string>(
          replaceAll(assets::text(assets::hostHtml), kPhoneUrlMark, phoneUrl));
      entry = std::make_shared<const Entry>(Entry{phoneUrl, std::move(page)});
      last_.store(entry);
    }
    return entry->page;
  }

 private:
  struct Entry {
    std::string url;
    http::SharedBytes page;
  };
  core::Published<Entry> last_{Entry{}};
};

// The handlers are plain lambdas that call these coroutines: the coroutine
// frame then owns copies of what it needs and never refers back into the
// closure stored in the router.
http::net::awaitable<Response> servePhonePage(std::string path) {
  if (http::percentDecode(path) != "/") {
    co_return http::plainError(Status::not_found, "404 page not found");
  }
  co_return constantReply(kHtml, assets::phoneHtml);
}

http::net::awaitable<Response> serveHostPage(std::shared_ptr<HostPageCache> cache, std::string phoneUrl) {
  Response res;
  res.headers.set(Field::content_type, kHtml);
  res.body.emplace_back(cache->pageFor(phoneUrl));
  co_return res;
}

http::net::awaitable<Response> servePickupPage() { co_return constantReply(kHtml, assets::pickupHtml); }

http::net::awaitable<Response> serveLogo() {
  Response res = constantReply(kPng, assets::logoPNG);
  res.headers.set(Field::cache_control, "public, max-age=86400");
  co_return res;
}

http::net::awaitable<Response> serveQr(std::shared_ptr<qr::QrImageCache> cache, std::string phoneUrl) {
  // The image is complete before any header is set, so a failure leaves no
  // image/png type behind on the error reply.
  const auto png = cache->imageFor(phoneUrl);
  if (!*png) co_return http::plainError(Status::internal_server_error, "QR-Fehler");
  Response res;
  res.headers.set(Field::content_type, kPng);
  // The cache's own bytes, held by the reply as long as it is sent.
  res.body.emplace_back(http::SharedBytes(png, &png->value()));
  co_return res;
}

http::net::awaitable<Response> serveUnframed(std::shared_ptr<const http::Handler> next,
                                             http::Request& req) {
  Response res = co_await (*next)(req);
  res.headers.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.headers.set(Field::x_frame_options, "DENY");
  co_return res;
}

}  // namespace

http::Handler phonePageHandler() {
  return [](http::Request& req) { return servePhonePage(req.path); };
}

http::Handler hostPageHandler(PhoneUrlSource phoneUrl) {
  auto cache = std::make_shared<HostPageCache>();
  return [cache, phoneUrl = std::move(phoneUrl)](http::Request&) { return serveHostPage(cache, phoneUrl()); };
}

http::Handler pickupPageHandler() {
  return [](http::Request&) { return servePickupPage(); };
}

http::Handler logoHandler() {
  return [](http::Request&) { return serveLogo(); };
}

http::Handler unframeable(http::Handler next) {
  auto inner = std::make_shared<const http::Handler>(std::move(next));
  return [inner](http::Request& req) { return serveUnframed(inner, req); };
}

http::Handler qrHandler(PhoneUrlSource phoneUrl) {
  auto cache = std::make_shared<qr::QrImageCache>();
  return [cache, phoneUrl = std::move(phoneUrl)](http::Request&) { return serveQr(cache, phoneUrl()); };
}

http::Handler pickupQrHandler(PhoneUrlSource phoneUrl) {
  auto cache = std::make_shared<qr::QrImageCache>();
  return [cache, phoneUrl = std::move(phoneUrl)](http::Request&) { return serveQr(cache, core::pickupUrl(phoneUrl())); };
}

}  // namespace flitz::web
