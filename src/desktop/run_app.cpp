#include "desktop/run_app.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/log.hpp"
#include "desktop/click_channel.hpp"
#include "desktop/menu.hpp"
#include "desktop/notifier.hpp"
#include "desktop/platform.hpp"
#include "desktop/tray.hpp"
#include "desktop/window.hpp"

namespace flitz::desktop {

namespace {

// At most one quit request per process, whoever asks.
std::atomic<bool> quitRequested{false};

void requestQuit() {
  if (quitRequested.exchange(true)) {
    for (;;) ::pause();  // the first request is ending the process
  }
  tray::quit();
}

[[noreturn]] void runHeadless(const AppCallbacks& callbacks) {
  core::logLine("Kein Infobereich gefunden – Flitzbox läuft ohne Symbol");
  std::thread(callbacks.serve, DesktopSession{}).detach();
  // SIGINT and SIGTERM end the process through the signal set on the
  // service's event loop; this thread only has to stay out of the way.
  for (;;) ::pause();
}

// The session once the item runs: notifications through the desktop's
// service where this build has one, progress on the item.
DesktopSession trayDesktop() {
  DesktopSession desk;
  if (auto show = desktopNotifications()) {
    // Lives as long as the process: the handlers hold the callables.
    auto* notices = new NoticeWorker(std::move(show));
    desk.filesReceived = [notices](std::string_view folder, std::span<const std::string> names,
                                   std::size_t count) { notices->received(folder, names, count); };
    desk.pickedUp = [notices](std::string_view folder, std::string_view name) {
      notices->pickedUp(folder, name);
    };
    desk.textReceived = [notices](std::string_view text) { notices->text(text); };
  }
  desk.followIncoming = [](std::function<std::vector<IncomingUpload>()> snapshot) {
    tray::every(std::chrono::seconds(1), [snapshot = std::move(snapshot), shown = trayProgress({})]() mutable {
      const std::vector<IncomingUpload> now = snapshot();
      TrayProgress next = trayProgress(now);
      // Only changes go out: each one is a signal to every panel.
      if (next == shown) return;
      tray::showProgress(next.label, next.title);
      shown = std::move(next);
    });
  };
  return desk;
}

}  // namespace

void runApp(AppCallbacks callbacks) {
  if (!desktopSessionLikely(HostFacts::current())) runHeadless(callbacks);

  // Shared by the click loop's thread and this frame, neither of which ends
  // before the process does; never a static (see ClickChannel).
  auto clicks = std::make_shared<ClickChannel>();
  tray::Hooks hooks;
  hooks.clicked = [clicks](tray::ItemId id) { clicks->offer(id); };
  hooks.terminating = callbacks.exit;
  hooks.ready = [clicks, serve = callbacks.serve] {
    onReady(
        TrayOps::platform(),
        [clicks](MenuItems items) {
          std::thread([clicks, items] {
            runClickLoop(*clicks, items, [] { openAppWindow(hostPageUrl()); }, requestQuit);
          }).detach();
          // Clicks reach only a waiting loop; once anything is served the
          // menu must answer, so the service waits until the loop listens.
          clicks->waitForWaiter();
        },
        [serve] { std::thread(serve, trayDesktop()).detach(); });
  };
  tray::runLoop(std::move(hooks));
  // runLoop came back: no display or no session bus after all.
  runHeadless(callbacks);
}

}  // namespace flitz::desktop
