#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <variant>

#include "assets/assets.hpp"
#include "web/routes.hpp"

namespace flitz::web {
namespace {

namespace net = boost::asio;
using http::Field;
using http::Status;

http::Response run(const http::Handler& handler, std::string method, std::string path) {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.target = req.path;
  net::io_context io;
  auto result = net::co_spawn(io, handler(req), net::use_future);
  io.run();
  return result.get();
}

std::string bodyText(const http::Response& res) {
  std::string out;
  for (const auto& piece : res.body) {
    if (auto* s = std::get_if<std::string>(&piece)) out += *s;
    else if (auto* c = std::get_if<std::span<const unsigned char>>(&piece)) out += assets::text(*c);
    else ADD_FAILURE() << "unexpected file piece";
  }
  return out;
}

// The constant assets go out as spans over the embedded bytes, not copies.
bool servesEmbedded(const http::Response& res, std::span<const unsigned char> asset) {
  if (res.body.size() != 1) return false;
  auto* c = std::get_if<std::span<const unsigned char>>(&res.body[0]);
  return c != nullptr && c->data() == asset.data() && c->size() == asset.size();
}

TEST(PhonePage, OnlyTheRootPathGetsThePage) {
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

TEST(HostPage, EveryMarkCarriesThePhoneUrl) {
  const std::string url = "http://192.168.1.20:5757";
  std::string expected(assets::text(assets::hostHtml));
  ASSERT_NE(expected.find("__PHONEURL__"), std::string::npos);
  for (auto at = expected.find("__PHONEURL__"); at != std::string::npos;
       at = expected.find("__PHONEURL__", at + url.size())) {
    expected.replace(at, 12, url);
  }
  const auto handler = hostPageHandler(url);
  for (const char* method : {"GET", "POST", "DELETE"}) {
    const auto res = run(handler, method, "/host");
    EXPECT_EQ(res.status, Status::ok) << method;
    EXPECT_EQ(res.headers[Field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(bodyText(res), expected) << method;
  }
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
  EXPECT_EQ(res.headers[Field::cache_control], "public, max-age=86400");
  EXPECT_TRUE(servesEmbedded(res, assets::logoPNG));
}

TEST(Qr, ServesAPngOfThePhoneUrl) {
  const auto res = run(qrHandler("http://127.0.0.1:5757"), "POST", "/qr");
  EXPECT_EQ(res.status, Status::ok);
  EXPECT_EQ(res.headers[Field::content_type], "image/png");
  EXPECT_EQ(res.headers.count(Field::cache_control), 0u);
  EXPECT_EQ(bodyText(res).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(Qr, EncoderFailureIsAPlainErrorWithoutImageType) {
  for (const std::string& url : {std::string(), std::string(3000, 'x')}) {
    const auto res = run(qrHandler(url), "GET", "/qr");
    EXPECT_EQ(res.status, Status::internal_server_error) << url.size();
    EXPECT_EQ(res.headers[Field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(bodyText(res), "QR-Fehler\n");
  }
}

}  // namespace
}  // namespace flitz::web
