// desktopNotifications() over GDBus: org.freedesktop.Notifications for the
// notification, org.freedesktop.FileManager1 for its action.
#include <gio/gio.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "desktop/launch.hpp"
#include "desktop/notifier.hpp"
#include "desktop/platform.hpp"
#include "desktop/tray.hpp"

namespace flitz::desktop {

namespace {

constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
// The installed desktop entry's id, which is also its icon's name.
constexpr const char* kDesktopId = "de.flitzbox.Flitzbox";
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// A notification service that takes longer than this is as good as absent;
// the worker waits no longer for it.
constexpr int kCallTimeoutMs = 3000;
// Notifications whose action can still be clicked; older ones are
// forgotten (their click then does nothing) so a long session keeps no list
// that only grows when the service never reports them closed.
constexpr std::size_t kActionsKept = 32;

struct Shown {
  guint32 id;
  std::vector<std::string> select;
  std::optional<std::string> copy;
  std::optional<std::string> open;
};

// The action keys of a text's notification (the labels are what users see).
constexpr const char* kCopyAction = "kopieren";
constexpr const char* kOpenAction = "oeffnen";

// Lives for the process: the signal subscriptions point at it.
struct Service {
  GDBusConnection* bus = nullptr;
  bool capabilitiesKnown = false;
  bool markup = false;
  bool failureLogged = false;
  std::mutex mu;  // guards shown: the worker adds, the main loop takes
  std::deque<Shown> shown;
};

void logOnce(Service& s, const GError* error) {
  if (s.failureLogged) return;
  s.failureLogged = true;
  core::logLine("Keine Desktop-Benachrichtigungen: " + core::logSafe(error != nullptr ? error->message : "?"));
}

void openFolderOf(const std::string& file) {
  if (auto command = folderCommand(core::kThisOs, file)) startDetached(*command);
}

void showItemsDone(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> first(static_cast<std::string*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  g_clear_error(&error);
  // No file manager speaks the interface: the folder opens in whatever
  // the desktop uses for folders.
  openFolderOf(*first);
}

void showItems(GDBusConnection* bus, const std::vector<std::string>& files) {
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const std::string& f : files) {
    gchar* uri = g_filename_to_uri(f.c_str(), nullptr, nullptr);
    if (uri != nullptr) g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  g_dbus_connection_call(bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                         g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                         nullptr, showItemsDone, new std::string(files.front()));
}

// Runs on the main thread's loop (the subscription was made where no other
// loop is the thread's default).
void onNotificationSignal(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* params, gpointer data) {
  auto& s = *static_cast<Service*>(data);
  guint32 id = 0;
  const gchar* action = "";
  const bool invoked = g_strcmp0(signal, "ActionInvoked") == 0;
  if (invoked && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    g_variant_get(params, "(u&s)", &id, &action);
  } else if (!invoked && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    g_variant_get(params, "(uu)", &id, nullptr);
  } else {
    return;
  }
  std::optional<Shown> found;
  {
    std::lock_guard lock(s.mu);
    for (auto it = s.shown.begin(); it != s.shown.end(); ++it) {
      if (it->id != id) continue;
      found = std::move(*it);
      s.shown.erase(it);
      break;
    }
  }
  if (!invoked || !found) return;
  // The service closes a notification once an action is taken; the entry
  // goes with it either way.
  if (g_strcmp0(action, kCopyAction) == 0 && found->copy) {
    tray::copyToClipboard(*found->copy);
  } else if (g_strcmp0(action, kOpenAction) == 0 && found->open) {
    if (auto command = browserCommand(core::kThisOs, *found->open)) startDetached(*command);
  } else if (g_strcmp0(action, "default") == 0 && !found->select.empty()) {
    showItems(bus, found->select);
  }
}

bool connect(Service& s) {
  if (s.bus != nullptr) return true;
  GError* error = nullptr;
  s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (s.bus == nullptr) {
    logOnce(s, error);
    g_clear_error(&error);
    return false;
  }
  for (const char* signal : {"ActionInvoked", "NotificationClosed"}) {
    g_dbus_connection_signal_subscribe(s.bus, kNotifyName, kNotifyName, signal, kNotifyPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, onNotificationSignal, &s, nullptr);
  }
  return true;
}

void learnCapabilities(Service& s) {
  if (s.capabilitiesKnown) return;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(s.bus, kNotifyName, kNotifyPath, kNotifyName, "GetCapabilities",
                                                nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);  // Notify below reports it
    return;
  }
  s.capabilitiesKnown = true;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  const gchar* cap = nullptr;
  while (g_variant_iter_next(caps, "&s", &cap)) {
    if (g_strcmp0(cap, "body-markup") == 0) s.markup = true;
  }
  g_variant_iter_free(caps);
  g_variant_unref(reply);
}

void notify(Service& s, const Notice& notice) {
  if (!connect(s)) return;
  learnCapabilities(s);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (!notice.select.empty()) {
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Im Ordner zeigen");
  }
  if (notice.copy) {
    g_variant_builder_add(&actions, "s", kCopyAction);
    g_variant_builder_add(&actions, "s", "Kopieren");
  }
  if (notice.open) {
    g_variant_builder_add(&actions, "s", kOpenAction);
    g_variant_builder_add(&actions, "s", "Öffnen");
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "category",
                        g_variant_new_string(notice.copy ? "im.received" : "transfer.complete"));
  // The program's icon, by its name in the icon theme (the desktop entry's
  // Icon=); servers that look the entry up take it from there too.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopId));
  const std::string body = bodyForServer(notice.text.body, s.markup);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      s.bus, kNotifyName, kNotifyPath, kNotifyName, "Notify",
      g_variant_new("(susssasa{sv}i)", "Flitzbox", 0u, kDesktopId, notice.text.summary.c_str(), body.c_str(), &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    logOnce(s, error);
    g_clear_error(&error);
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  if (notice.select.empty() && !notice.copy) return;
  std::lock_guard lock(s.mu);
  s.shown.push_back({id, notice.select, notice.copy, notice.open});
  if (s.shown.size() > kActionsKept) s.shown.pop_front();
}

}  // namespace

std::function<void(const Notice&)> desktopNotifications() {
  auto* service = new Service;  // never freed: see Service
  return [service](const Notice& notice) { notify(*service, notice); };
}

}  // namespace flitz::desktop
