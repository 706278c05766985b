#include "app/serve.hpp"

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "api/settings.hpp"
#include "app/server_options.hpp"
#include "app/shutdown.hpp"
#include "app/test_hooks.hpp"
#include "core/app_state.hpp"
#include "core/fs.hpp"
#include "core/lan_ip.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/port.hpp"
#include "desktop/window.hpp"
#include "http/access.hpp"
#include "http/guard.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "presence/announce.hpp"
#include "transfer/outbox.hpp"
#include "transfer/receive.hpp"
#include "web/routes.hpp"

namespace flitz::app {

namespace {

constexpr const char* kLocalOnly = "nur lokal erlaubt";

std::string hostPort(const std::string& host) { return host + ":" + std::to_string(core::kPort); }

// Routes that act for the desktop user (settings, the outbox's writes, what
// others sent) answer only the machine itself; the phone side keeps
// uploading, listing and downloading.
http::Handler localOnly(http::Handler h) { return http::onlyLoopback(std::move(h), kLocalOnly); }

// What an accepted settings change touches beyond the api layer.
api::CommitEffects settingsEffects() {
  return {
      .setLive = [](const core::Config& cfg) { core::setConfig(cfg); },
      .save = [](const core::Config& cfg) { return core::saveConfig(cfg); },
      .announce = [](const std::string& name) { presence::registerBonjour(name); },
      .log = [](std::string_view line) { core::logLine(line); },
  };
}

std::shared_ptr<http::Router> buildRoutes(const std::string& phoneURL, const std::string& obDir) {
  auto router = std::make_shared<http::Router>();
  auto received = transfer::makeReceivedList();
  router->handle("/", web::phonePageHandler());
  router->handle("/host", localOnly(web::hostPageHandler(phoneURL)));
  router->handle("GET /logo.png", web::logoHandler());
  router->handle("/qr", web::qrHandler(phoneURL));
  router->handle("/upload", transfer::uploadHandler(received));
  router->handle("POST /outbox", localOnly(transfer::outboxUploadHandler(obDir)));
  router->handle("GET /api/outbox", transfer::outboxListHandler(obDir));
  router->handle("GET /api/received", localOnly(transfer::receivedHandler(received)));
  router->handle("GET /outbox/{name}", transfer::outboxDownloadHandler(obDir));
  router->handle("DELETE /outbox/{name}", localOnly(transfer::outboxDeleteHandler(obDir)));
  router->handle("GET /api/info", api::infoHandler());
  router->handle("GET /api/settings", localOnly(api::getSettingsHandler()));
  router->handle("POST /api/settings", localOnly(api::postSettingsHandler(settingsEffects())));
  return router;
}

std::string createOutbox() {
  std::string dir = core::outboxDir();
  if (!core::makeDirs(dir, 0755)) return dir;
  std::string fallback = "flitzbox-outbox";
  if (auto ec = core::makeDirs(fallback, 0755)) {
    core::logFatal("Outbox-Ordner nicht anlegbar: " + ec.message());
  }
  return fallback;
}

bool windowSuppressed() {
  const char* v = std::getenv("FLITZBOX_LEISE");
  return v != nullptr && *v != '\0';
}

}  // namespace

void serve() {
  const std::string ip = core::lanIP();
  {
    std::lock_guard lock(core::app().mu);
    core::app().ip = ip;
  }
  const std::string phoneURL = "http://" + hostPort(ip);
  const std::string obDir = createOutbox();
  auto router = buildRoutes(phoneURL, obDir);

  const core::Config snapshot = core::currentConfig();
  presence::registerBonjour(snapshot.Geraetename);
  presence::startAddressWatcher(addressCheckInterval());
  startSignalWatcher();

  core::logLine("Flitzbox läuft – iPhone: " + phoneURL);
  core::logLine("Ziel-Ordner: " + snapshot.Zielordner);
  core::logLine("Outbox-Ordner: " + obDir);

  // The browser may come up before the listener; it retries on its own.
  if (!windowSuppressed()) {
    desktop::openAppWindow("http://" + hostPort("127.0.0.1") + "/host");
  }

  std::set<std::string> allowedHosts{hostPort(ip), hostPort("127.0.0.1"), hostPort("localhost"),
                                     hostPort("[::1]")};
  http::Handler routes = [router](http::Request& req) { return (*router)(req); };
  auto ec = http::listenAndServe(serverOptions(static_cast<unsigned short>(core::kPort), 8),
                                 http::guardRequests(std::move(routes), std::move(allowedHosts)));
  core::logFatal("listen tcp :" + std::to_string(core::kPort) + ": " + ec.message());
}

}  // namespace flitz::app
