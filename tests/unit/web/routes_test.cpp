/*
 * Calls the web handlers directly with hand-built requests and inspects the replies, without a
 * socket or a router. Two things are checked side by side: what a client receives, and where the
 * body's bytes live, either in the embedded assets or in a buffer shared between replies. Pages
 * and codes that depend on the phone's address take it from a source function, which the tests
 * change between requests to one handler. The expected pages and images are built separately and
 * compared byte for byte.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "assets/assets.hpp"
#include "http/reply.hpp"
#include "qr/qr_code.hpp"
#include "support/run_handler.hpp"
#include "web/routes.hpp"

namespace flitz::web {
namespace {

using http::Field;
using http::Status;
using qr::qrPng;

// The target is copied from req.path because the parameter has been moved from by then. It equals
// the path, so these requests carry no query.
http::Response run(const http::Handler& handler, std::string method, std::string path) {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.target = req.path;
  return test::runHandler(handler, req);
}

// Joins the pieces of a reply whatever their storage, so that tests can compare content alone. A
// file piece is not read; it fails the test, since these routes are expected to answer from
// memory.
std::string bodyText(const http::Response& res) {
  std::string out;
  for (const auto& piece : res.body) {
    if (auto* s = std::get_if<std::string>(&piece)) out += *s;
    else if (auto* c = std::get_if<std::span<const unsigned char>>(&piece)) out += assets::text(*c);
    else if (auto* b = std::get_if<http::SharedBytes>(&piece)) out += **b;
    else ADD_FAILURE() << "unexpected file piece";
  }
  return out;
}

// The constant assets go out as spans over the embedded bytes, not copies.
bool servesEmbedded(const http::Response& res, std::span<const unsigned char> asset) {
  // Start address and length have to match the asset, so a copy with the same content fails.
  if (res.body.size() != 1) return false;
  auto* c = std::get_if<std::span<const unsigned char>>(&res.body[0]);
  return c != nullptr && c->data() == asset.data() && c->size() == asset.size();
}

TEST(PhonePage, OnlyTheRootPathGetsThePage) {
  // The path decides, not the method: POST and a lower-case get receive the page too. A path that
  // merely decodes to slashes, or has one at its end, is not the root.
  const struct {
    const char* method;
    const char* path;
    bool page;
  } cases[] = {
      {"GET", "/", true},
      {"POST", "/", true},
      {"get", "/", true},
      {"GET", "/%2F", false},  // decodes to "//"
      {"GET", "/index.html", false},
      {"GET", "/logo.png/", false},
      {"HEAD", "/x", false},
  };
  const auto handler = phonePageHandler();
  for (const auto& c : cases) {
    const auto res = run(handler, c.method, c.path);
    if (c.page) {
      EXPECT_EQ(res.status, Status::ok) << c.method << " " << c.path;
      EXPECT_EQ(res.headers[Field::content_type], "text/html; charset=utf-8") << c.path;
      EXPECT_TRUE(servesEmbedded(res, assets::phoneHtml)) << c.path;
    } else {
      EXPECT_EQ(res.status, Status::not_found) << c.method << " " << c.path;
      EXPECT_EQ(bodyText(res), "404 page not found\n") << c.path;
      EXPECT_EQ(res.headers[Field::content_type], "text/plain; charset=utf-8") << c.path;
    }
  }
}

std::string hostPageFor(const std::string& url) {
  std::string page(assets::text(assets::hostHtml));
  // The mark is 12 characters long, but the search goes on behind the inserted URL. With a mark at
  // 100 and a URL of 24 characters it resumes at 124, so inserted text is not searched again.
  for (auto at = page.find("__PHONEURL__"); at != std::string::npos;
       at = page.find("__PHONEURL__", at + url.size())) {
    page.replace(at, 12, url);
  }
  return page;
}

// A phone URL that a test moves, as the address watcher does.
struct MovingUrl {
  // The source captures the shared pointer by value. It sees later changes to the string and stays
  // valid after the MovingUrl is gone, which the framing test needs because it takes a source from
  // a temporary.
  std::shared_ptr<std::string> url = std::make_shared<std::string>("http://192.168.1.20:5757");
  PhoneUrlSource source() const {
    return [url = url] { return *url; };
  }
};

TEST(HostPage, EveryMarkCarriesTheCurrentPhoneUrl) {
  // Without a mark in the asset, hostPageFor would return it unchanged and the comparisons below
  // would pass without testing the URL.
  ASSERT_NE(assets::text(assets::hostHtml).find("__PHONEURL__"), std::string::npos);
  MovingUrl phone;
  // Made once, before the address moves, so a handler that asked for the URL only at creation
  // would fail in the second round.
  const auto handler = hostPageHandler(phone.source());
  for (const char* url : {"http://192.168.1.20:5757", "http://10.0.0.7:5757"}) {
    *phone.url = url;
    for (const char* method : {"GET", "POST", "DELETE"}) {
      const auto res = run(handler, method, "/host");
      EXPECT_EQ(res.status, Status::ok) << method;
      EXPECT_EQ(res.headers[Field::content_type], "text/html; charset=utf-8");
      EXPECT_EQ(bodyText(res), hostPageFor(url)) << method << " " << url;
    }
  }
}

TEST(HostPage, EveryReplyForbidsFraming) {
  // The page itself and the refusal a wrapper in front of it gives.
  const http::Handler refusal = [](http::Request&) -> http::net::awaitable<http::Response> {
    co_return http::plainError(Status::forbidden, "nur lokal erlaubt");
  };
  // Both elements have to be http::Handler for the braced list to have one type. The wrapper
  // therefore meets a page and a refusal through the same interface.
  for (const auto& inner : {hostPageHandler(MovingUrl().source()), refusal}) {
    const auto handler = unframeable(inner);
    for (const char* method : {"GET", "HEAD", "POST"}) {
      const auto res = run(handler, method, "/host");
      EXPECT_EQ(res.headers["Content-Security-Policy"], "frame-ancestors 'none'") << method;
      EXPECT_EQ(res.headers[Field::x_frame_options], "DENY") << method;
      // The lookup above yields a single value, so a second copy of the header would show only in
      // the count.
      EXPECT_EQ(res.headers.count(Field::x_frame_options), 1u) << method;
    }
  }
  // What the wrapped handler answered is otherwise unchanged.
  const auto refused = run(unframeable(refusal), "GET", "/host");
  EXPECT_EQ(refused.status, Status::forbidden);
  // The newline is added by plainError, not by the handler's text.
  EXPECT_EQ(bodyText(refused), "nur lokal erlaubt\n");
}

TEST(PickupPage, IsTheEmbeddedPageAsHtml) {
  const auto res = run(pickupPageHandler(), "GET", "/abholen");
  EXPECT_EQ(res.status, Status::ok);
  EXPECT_EQ(res.headers[Field::content_type], "text/html; charset=utf-8");
  EXPECT_TRUE(servesEmbedded(res, assets::pickupHtml));
}

TEST(Logo, IsServedFromTheEmbeddedBytesWithADayOfCaching) {
  const auto res = run(logoHandler(), "GET", "/logo.png");
  EXPECT_EQ(res.status, Status::ok);
  EXPECT_EQ(res.headers[Field::content_type], "image/png");
  // 86400 seconds are 24 * 60 * 60, one day.
  EXPECT_EQ(res.headers[Field::cache_control], "public, max-age=86400");
  EXPECT_TRUE(servesEmbedded(res, assets::logoPNG));
}

TEST(Qr, ServesAPngOfThePhoneUrl) {
  const auto res = run(qrHandler([] { return std::string("http://127.0.0.1:5757"); }), "POST", "/qr");
  EXPECT_EQ(res.status, Status::ok);
  EXPECT_EQ(res.headers[Field::content_type], "image/png");
  // Unlike the logo, the code is sent without Cache-Control; its bytes change with the phone URL.
  EXPECT_EQ(res.headers.count(Field::cache_control), 0u);
  EXPECT_EQ(bodyText(res).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(Qr, EncodesTheUrlOfTheMomentOfTheRequest) {
  MovingUrl phone;
  const auto handler = qrHandler(phone.source());
  // The third address is the first one again, so an image kept from the move in between must not
  // be served. HEAD gets the same full body from the handler as GET.
  for (const char* url : {"http://192.168.1.20:5757", "http://10.0.0.7:5757", "http://192.168.1.20:5757"}) {
    *phone.url = url;
    for (const char* method : {"GET", "HEAD"}) {
      const auto res = run(handler, method, "/qr");
      EXPECT_EQ(res.status, Status::ok) << url;
      EXPECT_EQ(bodyText(res), *qrPng(url)) << method << " " << url;
    }
  }
}

// Replies many clients get at once come from one buffer: a client that
// never reads holds a reference, not a copy.
TEST(SharedReplies, PagesAndCodesOfOneAddressShareTheirBytes) {
  struct Case {
    const char* what;
    http::Handler handler;
  };
  const MovingUrl phone;
  const Case cases[] = {
      {"/host", hostPageHandler(phone.source())},
      {"/qr", qrHandler(phone.source())},
      {"/qr/abholen", pickupQrHandler(phone.source())},
  };
  for (const auto& c : cases) {
    // Both replies stay alive until the comparison. If the first were gone, a new buffer could
    // land at its old address and look shared.
    const auto first = run(c.handler, "GET", c.what);
    const auto second = run(c.handler, "GET", c.what);
    ASSERT_EQ(first.body.size(), 1u) << c.what;
    ASSERT_EQ(second.body.size(), 1u) << c.what;
    const auto* a = std::get_if<http::SharedBytes>(&first.body[0]);
    const auto* b = std::get_if<http::SharedBytes>(&second.body[0]);
    ASSERT_TRUE(a && b) << c.what;
    // Equal content would not be enough here; both replies must point at the same buffer.
    EXPECT_EQ(a->get(), b->get()) << c.what;
    EXPECT_EQ(first.bodySize(), (*a)->size()) << c.what;
  }
}

TEST(Qr, EncoderFailureIsAPlainErrorWithoutImageType) {
  // Both ends of the range fail: an empty text, and 3000 bytes, more than the 2331 that the
  // largest symbol holds in byte mode. The lambda copies the string, so the handler does not
  // depend on the loop variable.
  for (const std::string& url : {std::string(), std::string(3000, 'x')}) {
    const auto res = run(qrHandler([url] { return url; }), "GET", "/qr");
    EXPECT_EQ(res.status, Status::internal_server_error) << url.size();
    // The type must fit the error text; an image type here would make a browser try to draw it.
    EXPECT_EQ(res.headers[Field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(bodyText(res), "QR-Fehler\n");
  }
}

}  // namespace
}  // namespace flitz::web
