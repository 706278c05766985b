#include "app/serve.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "api/settings.hpp"
#include "app/server_options.hpp"
#include "app/route_list.hpp"
#include "app/shutdown.hpp"
#include "app/test_hooks.hpp"
#include "core/app_state.hpp"
#include "core/blocking_pool.hpp"
#include "core/fs.hpp"
#include "core/lan_address.hpp"
#include "core/network_view.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/phone_address.hpp"
#include "core/port.hpp"
#include "desktop/platform.hpp"
#include "desktop/sound.hpp"
#include "desktop/window.hpp"
#include "http/access.hpp"
#include "http/guard.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "presence/announce.hpp"
#include "reach/gather.hpp"
#include "reach/route.hpp"
#include "transfer/incoming.hpp"
#include "transfer/outbox.hpp"
#include "transfer/pickups.hpp"
#include "transfer/receive.hpp"
#include "transfer/received_list.hpp"
#include "transfer/resumable.hpp"
#include "transfer/resumable_files.hpp"
#include "transfer/resumable_route.hpp"
#include "transfer/temp_file.hpp"
#include "transfer/transfers.hpp"
#include "texts/text_routes.hpp"
#include "web/routes.hpp"
#include "qr/terminal_qr.hpp"

namespace flitz::app {

namespace {

namespace net = boost::asio;

// One io_context that all loop threads run, one thread per core within
// [2, 4] (see serve.hpp for why one and why this many).
unsigned loopThreadsFor(unsigned cores) { return std::clamp(cores, 2u, 4u); }

// The name /proc and debuggers show for a thread that runs the loop.
void nameLoopThread() {
#if defined(__APPLE__)
  pthread_setname_np("flitzbox-loop");
#else
  pthread_setname_np(pthread_self(), "flitzbox-loop");
#endif
}

// Asio 1.26 installs its signal handler without SA_RESTART. Until the
// process has ended, a system call that the signal interrupts on another
// thread (a responder's recvfrom, a file write) must carry on rather than
// fail with EINTR, as it did before the signal arrived.
void keepSyscallsRestarting(std::initializer_list<int> signals) {
  for (int sig : signals) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    action.sa_flags |= SA_RESTART;
    ::sigaction(sig, &action, nullptr);
  }
}

// Where a registration after an address change runs: on the disk pool,
// since it waits for a withdrawal's goodbye and must not hold a thread that
// serves sockets. With the pool's queue full it runs on the loop after all:
// a late announcement is worse than one slow loop step.
presence::OffLoopRunner onDiskPool(net::io_context& loop, core::BlockingPool& disk) {
  return [&loop, &disk](std::function<void()> job) {
    auto fallback = job;
    // The program's own work: ahead of every peer's listings.
    const core::JobInfo info{.cls = core::JobClass::desktop, .what = "Adresswechsel melden"};
    disk.run(info, std::move(job),
             net::bind_executor(loop, [fallback](const Result<void>& ran) {
               if (!ran && ran.error() == core::PoolError::busy) fallback();
             }));
  };
}

constexpr const char* kLocalOnly = "nur lokal erlaubt";

// The disk pool (core/blocking_pool.hpp). Its threads mostly wait on a slow
// device, not on the CPU, so a few more than one per target keep a slow
// stick from holding up writes to the home folder. Every request has at most
// one job in it, so the queue holds one per running upload or listing; a
// thousand waiting is far beyond a LAN's load, and what lies beyond is
// refused as a storage error instead of being held. One peer (admission
// key) has at most kDiskQueuePerPeer jobs of a class waiting: a browser's
// six connections and the app's parallel transfers fit, and a machine that
// pipelines from a thousand connections is refused there instead of
// filling the queue for everyone.
constexpr std::size_t kDiskThreads = 4;
constexpr std::size_t kDiskQueue = 1024;
constexpr std::size_t kDiskQueuePerPeer = 8;
constexpr std::chrono::seconds kDiskIdleEnd{10};

// Routes that act for the desktop user (settings, the outbox's writes, what
// others sent) answer only the desktop user's own processes; the phone side
// keeps uploading, listing and downloading.
http::Handler localOnly(http::Handler h) { return http::onlyDesktopUser(std::move(h), kLocalOnly); }

// What an accepted settings change touches beyond the api layer.
api::CommitEffects settingsEffects() {
  return {
      .setLive = [](const core::Config& cfg) { core::setConfig(cfg); },
      .save = [](const core::Config& cfg) { return core::saveConfig(cfg); },
      .announce = [](const std::string& name) { presence::registerBonjour(name); },
      .log = [](std::string_view line) { core::logLine(line); },
  };
}

// The objects the transfer routes share: the outbox listing, what was
// received, what is being received, what was picked up. Made once per
// service run; the handlers hold them from then on.
struct TransferState {
  explicit TransferState(const std::string& obDir) : listing(std::make_shared<transfer::OutboxListing>(obDir)) {}
  std::shared_ptr<transfer::OutboxListing> listing;
  std::shared_ptr<transfer::ReceivedList> received = std::make_shared<transfer::ReceivedList>();
  std::shared_ptr<transfer::IncomingUploads> incoming = std::make_shared<transfer::IncomingUploads>();
  std::shared_ptr<transfer::PickupLedger> pickups = std::make_shared<transfer::PickupLedger>();
  std::shared_ptr<transfer::ResumableUploads> resumable =
      std::make_shared<transfer::ResumableUploads>(uploadExpiry(), transfer::ResumableCaps{});
};

// The unfinished resumable uploads of earlier runs go on; the sweep removes
// the expired and the inconsistent ones. At start-up, before the listener:
// blocking here holds up no request.
void restoreResumable(transfer::ResumableUploads& uploads, const std::string& recordsDir) {
  const auto now = std::chrono::time_point_cast<transfer::Nanotime::duration>(std::chrono::system_clock::now());
  for (auto& u : transfer::sweepUploads(recordsDir, now, uploads.expiry())) {
    uploads.restore(std::move(u.record), u.offset, u.lastAppend);
  }
}

// What "/upload" touches outside its folder: the program's own state
// record, logger and the one sound worker, whose gap is a timer on the loop.
transfer::UploadDeps uploadDeps(const desktop::DesktopSession& desk, const TransferState& state,
                                desktop::SoundWorker& sound, core::BlockingPool& disk) {
  transfer::UploadDeps deps{
      .config = core::currentConfig,
      .inflight = &core::app().inflight,
      .received = state.received,
      .onReceived = [&sound] { sound.request(); },
      .log = [](std::string_view line) { core::logLine(line); },
      .floor = diskFloor(),
      .incoming = state.incoming,
      .disk = &disk,
      .writeDelay = writeDelay(),
  };
  // Beside the sound, whatever Ton says: the notification is the desktop
  // user's view of what arrived.
  if (desk.filesReceived) {
    deps.onLanded = [files = desk.filesReceived](const std::string& folder, std::span<const std::string> names,
                                                 std::size_t count) { files(folder, names, count); };
  }
  return deps;
}

transfer::OutboxDeps outboxDeps(const desktop::DesktopSession& desk, const std::string& obDir,
                                const TransferState& state, core::BlockingPool& disk) {
  transfer::OutboxDeps deps{
      .inflight = &core::app().inflight,
      .log = [](std::string_view line) { core::logLine(line); },
      .floor = diskFloor(),
      .pickups = state.pickups,
      .disk = &disk,
      .writeDelay = writeDelay(),
      .listing = state.listing,
  };
  if (desk.pickedUp) {
    deps.onPickedUp = [picked = desk.pickedUp, obDir](std::string_view name) { picked(obDir, std::string(name)); };
  }
  return deps;
}

// Read per request: the phone URL follows the LAN address.
std::string currentPhoneURL() { return core::phoneAddress().load()->phoneURL; }

// A QR code fetched is one shown: from then on a phone could have come
// (the quiet-network finding waits for it, reach/findings.hpp).
http::Handler notingQrShown(http::Handler next) {
  return [next = std::move(next)](http::Request& req) -> net::awaitable<http::Response> {
    core::noteQrShown(core::app().traffic);
    co_return co_await next(req);
  };
}

std::shared_ptr<const std::set<std::string>> currentAllowedHosts() {
  auto address = core::phoneAddress().load();
  return {address, &address->allowedHosts};
}

// The uploads running now, as the tray shows them.
std::function<std::vector<desktop::IncomingUpload>()> incomingUploads(
    std::shared_ptr<const transfer::IncomingUploads> registry) {
  return [registry] {
    std::vector<desktop::IncomingUpload> out;
    for (const auto& u : registry->snapshot()) {
      out.push_back({.name = u.name, .files = static_cast<std::size_t>(u.files), .received = u.received, .total = u.total});
    }
    return out;
  };
}

// The running program holds the port itself; its traffic it counts.
reach::FindingSources findingSources() {
  return {
      .system = [] { return reach::gatherSystem(ufwRoot()); },
      .now =
          [](reach::CheckInputs& in) {
            in.traffic = reach::trafficFacts(core::app().traffic);
            in.quietGrace = quietGrace();
          },
      .phoneUrl = currentPhoneURL,
  };
}

// The texts phones sent, as the last run left them (read before the
// listener, so blocking here holds up no request), and the notification
// each new one gets.
texts::TextRouteDeps textDeps(const desktop::DesktopSession& desk, core::BlockingPool& disk) {
  auto log = [](std::string_view line) { core::logLine(core::logSafe(line)); };
  texts::TextRouteDeps deps{.file = texts::textsFile(), .disk = &disk, .log = log};
  deps.store = std::make_shared<texts::TextStore>(deps.file ? texts::loadTexts(*deps.file, log)
                                                            : std::vector<texts::TextEntry>{});
  if (desk.textReceived) {
    deps.onText = [shown = desk.textReceived](const texts::TextEntry& e) { shown(e.text); };
  }
  return deps;
}

// The handler for each entry of kRoutes. The switch names every Route and
// g++ is told to refuse a missing one, so a route listed without a handler
// stops the build.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
// What the transfer routes are given, each family its own.
struct TransferRouteDeps {
  const TransferState& state;
  transfer::UploadDeps upload;
  transfer::OutboxDeps outbox;
  transfer::ActivityDeps activity;
  transfer::ResumableDeps resumable;
  texts::TextRouteDeps texts;
};

http::Handler handlerFor(Route route, const TransferRouteDeps& deps, const std::string& obDir,
                         core::BlockingPool& disk) {
  switch (route) {
    case Route::phonePage: return web::phonePageHandler();
    case Route::hostPage: return web::unframeable(localOnly(web::hostPageHandler(currentPhoneURL)));
    case Route::logo: return web::logoHandler();
    case Route::qr: return notingQrShown(web::qrHandler(currentPhoneURL));
    case Route::pickupQr: return notingQrShown(web::pickupQrHandler(currentPhoneURL));
    case Route::upload: return transfer::uploadHandler(deps.upload);
    case Route::outboxUpload: return localOnly(transfer::outboxUploadHandler(obDir, deps.outbox));
    case Route::outboxList: return transfer::outboxListHandler(deps.state.listing, &disk);
    case Route::received:
      return localOnly(transfer::receivedHandler(deps.state.received, obDir, deps.activity));
    case Route::transfers: return localOnly(transfer::transfersHandler(obDir, deps.activity));
    case Route::outboxDownload: return transfer::outboxDownloadHandler(obDir, deps.outbox);
    case Route::outboxDelete: return localOnly(transfer::outboxDeleteHandler(obDir, deps.outbox));
    case Route::info: return api::infoHandler();
    case Route::getSettings: return localOnly(api::getSettingsHandler());
    case Route::postSettings: return localOnly(api::postSettingsHandler(settingsEffects(), &disk));
    case Route::pickupPage: return web::pickupPageHandler();
    case Route::findings: return localOnly(reach::findingsHandler(findingSources(), &disk));
    case Route::createUpload: return transfer::createUploadHandler(deps.resumable);
    case Route::uploadResource: return transfer::uploadResourceHandler(deps.resumable);
    case Route::postText: return texts::postTextHandler(deps.texts);
    case Route::listTexts: return localOnly(texts::listTextsHandler(deps.texts));
    case Route::deleteText: return localOnly(texts::deleteTextHandler(deps.texts));
    case Route::count: break;
  }
  throw std::logic_error("no handler for route " + std::to_string(static_cast<std::size_t>(route)));
}
#pragma GCC diagnostic pop

std::shared_ptr<http::Router> buildRoutes(const std::string& obDir, const desktop::DesktopSession& desk,
                                          desktop::SoundWorker& sound, core::BlockingPool& disk) {
  auto router = std::make_shared<http::Router>();
  const TransferState state(obDir);
  const std::string recordsDir = core::uploadRecordsDir();
  restoreResumable(*state.resumable, recordsDir);
  const TransferRouteDeps deps{
      .state = state,
      .upload = uploadDeps(desk, state, sound, disk),
      .outbox = outboxDeps(desk, obDir, state, disk),
      .activity = {.incoming = state.incoming, .pickups = state.pickups, .disk = &disk,
                   .resumable = state.resumable},
      .resumable = {.uploads = state.resumable, .recordsDir = recordsDir,
                    .upload = uploadDeps(desk, state, sound, disk)},
      .texts = textDeps(desk, disk),
  };
  if (desk.followIncoming) desk.followIncoming(incomingUploads(state.incoming));
  for (const RouteEntry& entry : kRoutes) {
    router->handle(entry.pattern, handlerFor(entry.route, deps, obDir, disk));
  }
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

// Where no tray or window shows the QR code (a headless box), the
// terminal that started the program can; a log file or pipe gets none.
void showPhoneUrlOnTerminal(const std::string& phoneURL) {
  if (::isatty(STDOUT_FILENO) != 1) return;
  core::noteQrShown(core::app().traffic);
  const std::string shown = qr::urlWithQr("Mit dem Handy scannen: ", phoneURL, true);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fflush(stdout);
}

// What the user sees once the service stands: the log lines, the QR code
// on a terminal, the app window.
void greet(const std::string& phoneURL, const std::string& target, const std::string& obDir) {
  core::logLine("Flitzbox läuft – iPhone: " + phoneURL);
  core::logLine("Ziel-Ordner: " + target);
  core::logLine("Outbox-Ordner: " + obDir);
  showPhoneUrlOnTerminal(phoneURL);

  // The browser may come up before the listener; it retries on its own.
  if (!windowSuppressed()) {
    desktop::openAppWindow(desktop::hostPageUrl());
  }
}

// Runs the loop on `threads` threads, this one among them, until it
// stops (which it does not: the process ends by _Exit).
void runLoop(net::io_context& loop, unsigned threads) {
  // The loop never runs dry (the accept loop and the timers stay), but a
  // guard says so where a reader looks for it.
  auto work = net::make_work_guard(loop);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) {
    pool.emplace_back([&loop] {
      nameLoopThread();
      loop.run();
    });
  }
  nameLoopThread();
  loop.run();
  for (auto& t : pool) t.join();
}

}  // namespace

void serve(const desktop::DesktopSession& desk) {
  const unsigned loopThreads = loopThreadsFor(std::thread::hardware_concurrency());
  net::io_context loop(static_cast<int>(loopThreads));
  // Signals wait on the loop from here on; the first one ends the process
  // on a loop thread, outside the signal handler. Until the loop runs
  // (start-up takes milliseconds) a signal waits for it.
  net::signal_set signals(loop, SIGINT, SIGTERM);
  keepSyscallsRestarting({SIGINT, SIGTERM});
  signals.async_wait([](const boost::system::error_code& ec, int) {
    if (!ec) shutdownAndExit();
  });

  const core::NetworkView network = core::readNetworkView();
  const std::string ip = core::chooseLanAddress(network).address;
  core::phoneAddress().store(core::makePhoneAddress(ip, ip, core::ownIpv4Addresses(network)));
  const std::string phoneURL = currentPhoneURL();
  const std::string obDir = createOutbox();
  // The long-lived objects the routes hand work to: after the loop the
  // sound worker's timer runs on, before the server whose handlers use
  // them, so that an unwinding would end the server first. None is ever
  // destroyed in fact: serve() does not return, and the process ends by
  // _Exit (shutdown.cpp) or logFatal.
  core::BlockingPool disk(kDiskThreads, kDiskQueue, kDiskIdleEnd, kDiskQueuePerPeer,
                          [](std::string_view line) { core::logLine(core::logSafe(line)); });
  desktop::SoundWorker sound(loop.get_executor(), desktop::playSound);
  auto router = buildRoutes(obDir, desk, sound, disk);

  const core::Config snapshot = core::currentConfig();
  // Hidden partial files of a run that was killed mid-upload; those of an
  // upload still running elsewhere are locked and stay.
  transfer::removeLeftovers(snapshot.Zielordner);
  transfer::removeLeftovers(obDir);
  presence::registerBonjour(snapshot.Geraetename);
  // The start-up address stays allowed beside the current one: phones and
  // apps that learnt it keep working while they catch up.
  // The code printed at start is dead once the address moves: the new one
  // follows its log line.
  presence::startAddressWatcher(loop.get_executor(), addressCheckInterval(), ip, onDiskPool(loop, disk),
                                [](const std::string&) { showPhoneUrlOnTerminal(currentPhoneURL()); });

  greet(phoneURL, snapshot.Zielordner, obDir);

  http::Handler routes = [router](http::Request& req) { return (*router)(req); };
  http::Server server(loop, serverOptions(static_cast<unsigned short>(core::kPort)),
                      reach::countLanRequests(http::guardRequests(std::move(routes), currentAllowedHosts,
                                                                   {"ungültiger Host", "ungültiger Origin"}),
                                              core::app().traffic.lanRequests));
  if (auto ec = server.listen()) {
    core::logFatal("listen tcp :" + std::to_string(core::kPort) + ": " + ec.message());
  }

  runLoop(loop, loopThreads);
  // run() returns only when the loop is stopped, and nothing stops it: the
  // process ends through shutdownAndExit.
  std::abort();
}

}  // namespace flitz::app
