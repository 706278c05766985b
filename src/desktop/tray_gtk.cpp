// Linux status item: libayatana-appindicator3 on the GTK 3 main loop.
//
// The indicator exports org.kde.StatusNotifierItem and its menu as
// com.canonical.dbusmenu on the session bus, registers with a
// StatusNotifierWatcher when a panel runs one, and falls back to an XEmbed
// tray icon otherwise. dbusmenu carries no per-entry tooltips and the SNI
// item no tooltip either, so entry tooltips reach only the XEmbed fallback's
// GTK menu and the item's tooltip becomes its title.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "desktop/platform.hpp"
#include "desktop/tray.hpp"

namespace flitz::desktop::tray {

namespace {

// Main-thread state, created by runLoop and never destroyed: the process
// ends inside Hooks::terminating, with the loop still running.
struct Indicator {
  Hooks hooks;
  AppIndicator* item = nullptr;
  GtkWidget* menu = nullptr;
  ItemId nextId = 1;
};
Indicator* state = nullptr;

// Runs job on the main loop and waits for it. g_main_context_invoke queues
// an idle source when called from another thread; the packaged task hands
// the result (or exception) back through its future.
template <typename Job>
auto onMainThread(Job job) -> decltype(job()) {
  using Result = decltype(job());
  auto task = std::make_unique<std::packaged_task<Result()>>(std::move(job));
  auto done = task->get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::packaged_task<Result()>> t(static_cast<std::packaged_task<Result()>*>(data));
        (*t)();
        return G_SOURCE_REMOVE;
      },
      task.release());
  return done.get();
}

// Writes bytes to folder/name through a temporary file and a rename, inside a
// folder of mode 0700 that must belong to us and not be a symbolic link. A
// fresh account may not have its cache folder yet, so missing parents are
// made as well.
std::optional<std::string> writePrivateFile(const std::string& folder, const std::string& name,
                                            std::span<const unsigned char> bytes) {
  (void)core::makeDirs(folder.substr(0, folder.rfind('/')), 0755);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  const std::string target = folder + "/" + name;
  // The process id in the temporary name keeps two instances that start
  // together from renaming each other's half-written icon.
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (core::replaceFileAtomically(target, data, 0600, ".tmp-" + std::to_string(::getpid()))) return std::nullopt;
  return target;
}

// libayatana-appindicator 0.5.92 (Debian 12) crashes now and then when its
// XEmbed fallback updates the icon (status_icon_changes, reached from
// app_indicator_set_icon_full or from creating the fallback): it looks for
// the item's icon theme path in GTK's icon search path with a loop that only
// stops early on a match and otherwise reads past the end of the list, so
// the crash depends on whatever memory follows it. With the folder already
// in the search path the loop stops at it and never overruns. What the item
// exports (IconThemePath, IconName) stays the same.
void addToIconSearchPath(const std::string& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(paths[i], folder.c_str()) == 0;
  g_strfreev(paths);
  if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

void onActivate(GtkMenuItem*, gpointer id) {
  if (state->hooks.clicked) state->hooks.clicked(GPOINTER_TO_INT(id));
}

[[noreturn]] void terminateOnMainThread() {
  state->hooks.terminating();
  std::exit(0);
}

}  // namespace

bool runLoop(Hooks hooks) {
  // The bus first: GTK's accessibility bridge would print warnings of its own
  // when the bus is missing, and ayatana needs the bus for everything.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // GTK would otherwise call setlocale(LC_ALL, "") and change number and
  // time formatting for the whole process.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) {
    // Headless after all: a bus daemon that goes away later must not end
    // the process (the shared connection raises SIGTERM on close).
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    return false;
  }
  // Kept: when the session bus closes, the session is over; GDBus then
  // raises SIGTERM and the service's signal set ends the program the usual
  // way.
  g_dbus_connection_set_exit_on_close(bus, TRUE);

  state = new Indicator{std::move(hooks)};
  // Passive until the icon is set, so no panel shows the placeholder.
  // ayatana exports nothing while the icon name is empty, so the item
  // starts with a theme name every icon theme has.
  // Made through its properties: newer ayatana releases mark the
  // convenience constructor deprecated (pointing to a GLib-only successor
  // that Debian 12 lacks), while the object and its properties stay.
  state->item = APP_INDICATOR(g_object_new(APP_INDICATOR_TYPE, "id", "flitzbox", "icon-name", "image-missing",
                                           "category", "ApplicationStatus", nullptr));
  app_indicator_set_status(state->item, APP_INDICATOR_STATUS_PASSIVE);
  state->menu = gtk_menu_new();
  app_indicator_set_menu(state->item, GTK_MENU(state->menu));

  g_idle_add(
      [](gpointer) -> gboolean {
        std::thread(state->hooks.ready).detach();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  terminateOnMainThread();
}

void setTemplateIcon(std::span<const unsigned char> png) {
  auto folder = trayIconFolder(HostFacts::current());
  std::optional<std::string> path;
  if (folder) path = writePrivateFile(*folder, "flitzbox-tray.png", png);
  onMainThread([&] {
    if (path) {
      addToIconSearchPath(*folder);  // before the item learns the folder
      // A theme folder plus an icon name, rather than a file path as the
      // name: SNI hosts and the XEmbed fallback both resolve it that way.
      app_indicator_set_icon_theme_path(state->item, folder->c_str());
      app_indicator_set_icon_full(state->item, "flitzbox-tray", "Flitzbox");
    }
    // Without a file the item still works with the placeholder picture.
    app_indicator_set_status(state->item, APP_INDICATOR_STATUS_ACTIVE);
  });
}

void setTooltip(std::string_view text) {
  std::string title(text);
  onMainThread([&] { app_indicator_set_title(state->item, title.c_str()); });
}

ItemId addItem(std::string_view title, std::string_view tooltip) {
  std::string label(title);
  std::string tip(tooltip);
  return onMainThread([&] {
    ItemId id = state->nextId++;
    GtkWidget* entry = gtk_menu_item_new_with_label(label.c_str());
    gtk_widget_set_tooltip_text(entry, tip.c_str());
    g_signal_connect(entry, "activate", G_CALLBACK(onActivate), GINT_TO_POINTER(id));
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), entry);
    gtk_widget_show(entry);
    return id;
  });
}

void showProgress(std::string_view label, std::string_view title) {
  std::string text(label);
  std::string name(title);
  onMainThread([&] {
    // The guide sizes the label's slot in panels that reserve one; the
    // text itself is the best guess of its own width.
    app_indicator_set_label(state->item, text.c_str(), text.c_str());
    app_indicator_set_title(state->item, name.c_str());
  });
}

void copyToClipboard(std::string_view text) {
  std::string copy(text);
  // g_main_context_invoke runs the job at once when called on the loop's
  // own thread, so a notification's click may copy directly.
  onMainThread([&] {
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(board, copy.data(), static_cast<gint>(copy.size()));
    // A clipboard manager keeps the text after Flitzbox ends; without one
    // this does nothing.
    gtk_clipboard_store(board);
  });
}

void every(std::chrono::milliseconds period, std::function<void()> tick) {
  auto* job = new std::function<void()>(std::move(tick));  // lives as long as the timer: for good
  const auto ms = static_cast<guint>(period.count());
  onMainThread([&] {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_CONTINUE;
        },
        job, nullptr);
  });
}

void addSeparator() {
  onMainThread([] {
    GtkWidget* line = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), line);
    gtk_widget_show(line);
  });
}

void quit() {
  onMainThread([] { terminateOnMainThread(); });
  std::exit(0);  // not reached: the main thread ends the process first
}

}  // namespace flitz::desktop::tray

#if defined(__SANITIZE_ADDRESS__)
// fontconfig keeps its font patterns for the life of the process and never
// frees them (GTK loads it for the menu's text); LeakSanitizer reports that
// at exit and would turn every exit status into 1.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
