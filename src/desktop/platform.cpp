/*
 * Turns facts about the machine into command lines, a session verdict and a folder path.
 * HostFacts::current() stores the file and program probes as callables, so the disk and PATH are
 * consulted when a chooser asks, while the system kind and the root flag are fixed when the facts
 * are made. The choosers only describe a Command or a path; starting the program or creating the
 * folder is up to the caller. A missing choice is an empty optional or an empty list, not an
 * error.
 */
#include "desktop/platform.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/port.hpp"

namespace flitz::desktop {

namespace {

constexpr std::string_view kChromeApp = "/Applications/Google Chrome.app";
constexpr std::string_view kWindowSize = "--window-size=1060,720";
constexpr std::string_view kFreedesktopComplete =
    "/usr/share/sounds/freedesktop/stereo/complete.oga";

// Treats a variable that is set but empty like an unset one, so DISPLAY="" counts as no display.
bool nonEmpty(const core::EnvLookup& env, std::string_view name) {
  auto v = env(name);
  return v && !v->empty();
}

// Tries the elements from left to right: "/usr/bin::/bin" with "paplay" checks "/usr/bin/paplay",
// "paplay", then "/bin/paplay". Without a colon, substr takes the whole rest, so the last element
// is still checked before the loop gives up.
bool executableOnPath(std::string_view name, const std::string& searchPath) {
  std::string_view rest = searchPath;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty element means the current folder (POSIX execvp rules).
    std::string candidate = dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
    struct stat st {};
    // The regular-file test matters because a directory usually has execute permission too and
    // would pass access() alone.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    // After a trailing colon the rest is empty, which gives one more round for the current folder.
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

HostFacts HostFacts::current() {
  HostFacts facts;
  facts.os = core::kThisOs;
  facts.env = core::processEnv();
  facts.hasProgram = [](std::string_view name) {
    const char* path = std::getenv("PATH");
    // The fallback covers only an unset PATH; an empty one is passed on and searches the current
    // folder.
    return executableOnPath(name, path ? path : "/usr/bin:/bin");
  };
  facts.exists = [](std::string_view path) {
    struct stat st {};
    // A string_view need not end in a null byte, so stat gets a copy that lives until the call
    // returns.
    return ::stat(std::string(path).c_str(), &st) == 0;
  };
  facts.root = ::geteuid() == 0;
  return facts;
}

std::string hostPageUrl() { return "http://127.0.0.1:" + std::to_string(core::kPort) + "/host"; }

std::vector<Command> windowCommands(const HostFacts& host, std::string_view url) {
  std::vector<Command> commands;
  const std::string app = "--app=" + std::string(url);
  if (host.os == core::Os::macos) {
    // Any kind of entry at the fixed path counts (stat, links followed); a
    // Chrome installed elsewhere is not looked for.
    if (host.exists(kChromeApp)) {
      // open hands everything after --args to Chrome, and -n asks for a new instance, since one
      // already running would not receive these arguments.
      commands.push_back({"open", {"-na", "Google Chrome", "--args", app, std::string(kWindowSize)}});
    }
  } else if (host.os == core::Os::linux) {
    for (std::string_view browser :
         {"chromium", "google-chrome", "google-chrome-stable", "chromium-browser"}) {
      if (!host.hasProgram(browser)) continue;
      Command c{std::string(browser), {app, std::string(kWindowSize)}};
      // Chromium refuses to start as root without this ("Running as root
      // without --no-sandbox is not supported"), and Debian's wrapper
      // drops $CHROMIUM_FLAGS, so it has to be on the command line.
      if (host.root) c.args.push_back("--no-sandbox");
      commands.push_back(std::move(c));
      // Only the first browser found is listed: with chromium and google-chrome both present, the
      // result is chromium, then xdg-open.
      break;
    }
  }
  if (auto browser = browserCommand(host.os, url)) commands.push_back(std::move(*browser));
  return commands;
}

std::optional<Command> browserCommand(core::Os os, std::string_view url) {
  switch (os) {
    case core::Os::macos: return Command{"open", {std::string(url)}};
    case core::Os::linux: return Command{"xdg-open", {std::string(url)}};
    case core::Os::windows: break;
  }
  return std::nullopt;
}

std::optional<Command> folderCommand(core::Os os, std::string_view file) {
  switch (os) {
    case core::Os::macos: return Command{"open", {"-R", std::string(file)}};
    case core::Os::linux: {
      const std::size_t slash = file.rfind('/');
      // "/tmp/a.txt" gives "/tmp" and "a.txt" gives "."; "/a.txt" needs its own case, because
      // cutting at position 0 would leave an empty folder name.
      std::string folder = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(file.substr(0, slash));
      return Command{"xdg-open", {std::move(folder)}};
    }
    case core::Os::windows: break;
  }
  return std::nullopt;
}

std::optional<Command> soundCommand(const HostFacts& host) {
  if (host.os == core::Os::macos) {
    return Command{"afplay", {"/System/Library/Sounds/Glass.aiff"}};
  }
  if (host.os != core::Os::linux) return std::nullopt;
  // Both players need this file, so they are looked for only when it exists; with neither
  // installed, the choice falls through to canberra-gtk-play.
  if (host.exists(kFreedesktopComplete)) {
    for (std::string_view player : {"paplay", "pw-play"}) {
      if (host.hasProgram(player)) return Command{std::string(player), {std::string(kFreedesktopComplete)}};
    }
  }
  // libcanberra finds the "complete" event in whichever sound theme is set.
  if (host.hasProgram("canberra-gtk-play")) return Command{"canberra-gtk-play", {"-i", "complete"}};
  return std::nullopt;
}

bool desktopSessionLikely(const HostFacts& host) {
  if (host.os == core::Os::macos) return true;
  if (host.os != core::Os::linux) return false;
  if (!nonEmpty(host.env, "DISPLAY") && !nonEmpty(host.env, "WAYLAND_DISPLAY")) return false;
  if (nonEmpty(host.env, "DBUS_SESSION_BUS_ADDRESS")) return true;
  // systemd user sessions leave the variable unset and offer the bus at
  // $XDG_RUNTIME_DIR/bus, which GLib finds by itself.
  auto runtime = host.env("XDG_RUNTIME_DIR");
  // Checks only that the entry exists, not that a bus answers there; runLoop finds that out when
  // it connects.
  return runtime && !runtime->empty() && (*runtime)[0] == '/' &&
         host.exists(core::joinPath(*runtime, "bus"));
}

std::optional<std::string> trayIconFolder(const HostFacts& host) {
  auto runtime = host.env("XDG_RUNTIME_DIR");
  // An empty or relative value is passed over in favour of the cache folder.
  if (runtime && !runtime->empty() && (*runtime)[0] == '/') return core::joinPath(*runtime, "flitzbox");
  auto cache = core::userCacheBase(host.os, host.env);
  if (!cache) return std::nullopt;
  return core::joinPath(*cache, "flitzbox-tray");
}

}  // namespace flitz::desktop
