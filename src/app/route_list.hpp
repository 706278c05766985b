// The program's routes: which request pattern (http/router.hpp's syntax)
// each of its handlers takes. Only the patterns live here, no handlers, so
// the router's fuzz target and the tests route through exactly the table
// the program serves without linking the program; app/serve.cpp pairs each
// Route with its handler in a switch that the compiler checks for
// completeness.
//
// Order matters only among patterns that match the same request (see
// http/router.hpp); none here do.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace flitz::app {

enum class Route : std::size_t {
  phonePage,
  hostPage,
  logo,
  qr,
  pickupQr,
  upload,
  outboxUpload,
  outboxList,
  received,
  transfers,
  outboxDownload,
  outboxDelete,
  info,
  getSettings,
  postSettings,
  pickupPage,
  findings,
  createUpload,
  uploadResource,
  postText,
  listTexts,
  deleteText,
  count,  // not a route: the number of them
};

struct RouteEntry {
  Route route;
  std::string_view pattern;
};

inline constexpr std::array<RouteEntry, static_cast<std::size_t>(Route::count)> kRoutes{{
    {Route::phonePage, "/"},
    {Route::hostPage, "/host"},
    {Route::logo, "GET /logo.png"},
    {Route::qr, "/qr"},
    {Route::pickupQr, "/qr/abholen"},
    {Route::upload, "/upload"},
    {Route::outboxUpload, "POST /outbox"},
    {Route::outboxList, "GET /api/outbox"},
    {Route::received, "GET /api/received"},
    {Route::transfers, "GET /api/transfers"},
    {Route::outboxDownload, "GET /outbox/{name}"},
    {Route::outboxDelete, "DELETE /outbox/{name}"},
    {Route::info, "GET /api/info"},
    {Route::getSettings, "GET /api/settings"},
    {Route::postSettings, "POST /api/settings"},
    {Route::pickupPage, "GET /abholen"},
    {Route::findings, "GET /api/pruefung"},
    {Route::createUpload, "POST /api/uploads"},
    {Route::uploadResource, "/api/uploads/{id}"},
    {Route::postText, "POST /api/texts"},
    {Route::listTexts, "GET /api/texts"},
    {Route::deleteText, "DELETE /api/texts/{id}"},
}};

// Every Route once, in the enum's order: a route added to the enum but not
// to the list (or listed twice) stops the build here.
constexpr bool listedInOrder() {
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    if (kRoutes[i].route != static_cast<Route>(i) || kRoutes[i].pattern.empty()) return false;
  }
  return true;
}
static_assert(listedInOrder(), "kRoutes must list every Route once, in the enum's order");

}  // namespace flitz::app
