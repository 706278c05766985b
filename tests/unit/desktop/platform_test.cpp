// Every platform choice of the desktop side, for every system, in tables:
// which command opens the host page, which player sounds the receipt,
// whether a tray may be tried, and where per-user files go.
#include "desktop/platform.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "core/paths.hpp"

namespace flitz::desktop {
namespace {

using core::Os;

// The switch has no default, so a compiler can warn when a system is added to Os; the return after
// it covers values outside the enum.
const char* osName(Os os) {
  switch (os) {
    case Os::macos: return "macos";
    case Os::linux: return "linux";
    case Os::windows: return "windows";
  }
  return "?";
}

// A made-up machine: the programs on its search path, the paths that exist
// and its environment.
struct Machine {
  // The tables fill these fields by position: os, programs, paths, root, env. Reordering them
  // would break or silently change the rows. Fields left off at the end of a row keep their
  // defaults: nothing installed, no paths, not root, empty environment.
  Os os = Os::linux;
  std::set<std::string> programs;
  std::set<std::string> paths;
  bool root = false;
  std::map<std::string, std::string> env;

  // Builds the facts from copies of the sets and the map, so the result stays valid after the
  // Machine is gone.
  HostFacts facts() const {
    HostFacts f;
    f.os = os;
    // The set compares std::string keys only, so the string_view has to be turned into a string
    // for the lookup.
    f.hasProgram = [p = programs](std::string_view n) { return p.count(std::string(n)) > 0; };
    f.exists = [p = paths](std::string_view n) { return p.count(std::string(n)) > 0; };
    f.root = root;
    // An unset variable gives nullopt and an empty one gives "". The two must stay apart here,
    // because some rows set a variable to the empty string on purpose.
    f.env = [e = env](std::string_view n) -> std::optional<std::string> {
      auto it = e.find(std::string(n));
      if (it == e.end()) return std::nullopt;
      return it->second;
    };
    return f;
  }
};

// The platform rows carry no label, so a failure prints the whole machine to show which row it
// was.
std::string describe(const Machine& m) {
  std::ostringstream out;
  out << osName(m.os) << (m.root ? " root" : " user") << " programs{";
  for (auto& p : m.programs) out << p << ' ';
  out << "} paths{";
  for (auto& p : m.paths) out << p << ' ';
  out << "} env{";
  for (auto& [k, v] : m.env) out << k << '=' << v << ' ';
  out << '}';
  return out.str();
}

// Puts quotes around each argument, so an argument with spaces, such as "Google Chrome", can be
// told from two arguments.
std::string show(const std::vector<Command>& commands) {
  std::ostringstream out;
  for (auto& c : commands) {
    out << '[' << c.program;
    for (auto& a : c.args) out << " \"" << a << '"';
    out << "] ";
  }
  return out.str();
}

// The commands below are built from this string. Globals in one source file are initialised from
// top to bottom, so it has to stay above them.
const std::string kUrl = "http://127.0.0.1:5757/host";
const std::string kChromeApp = "/Applications/Google Chrome.app";
const std::string kComplete = "/usr/share/sounds/freedesktop/stereo/complete.oga";
const Command kXdgOpen{"xdg-open", {kUrl}};
const Command kMacOpen{"open", {kUrl}};
// "open" hands everything after --args to the application, so the two window flags must come after
// it; -n asks for a new instance and -a names the application.
const Command kMacChrome{"open", {"-na", "Google Chrome", "--args", "--app=" + kUrl, "--window-size=1060,720"}};

// The expected app window command on Linux: the same two flags as for Chrome on macOS, passed
// straight to the browser.
Command linuxApp(const std::string& browser, bool root) {
  Command c{browser, {"--app=" + kUrl, "--window-size=1060,720"}};
  // Chromium refuses to start as root with its sandbox on, so root needs this flag to get a window
  // at all. It goes last because Command comparisons depend on the order of the arguments.
  if (root) c.args.push_back("--no-sandbox");
  return c;
}

// The expected list is ordered: the app window command comes first if a suitable browser was
// found, and the default browser follows as the fallback.
TEST(WindowCommands, FollowSystemInstalledBrowsersAndUser) {
  struct Case {
    Machine machine;
    std::vector<Command> want;
  };
  // On Linux the order is chromium, google-chrome, google-chrome-stable, chromium-browser: with
  // google-chrome and chromium-browser installed, google-chrome wins. On macOS programs on the
  // search path do not count, nor does a Chrome in a user's own Applications folder. Windows gets
  // an empty list even with chromium present.
  const Case cases[] = {
      // macOS: Chrome only at its fixed path, then the default browser.
      {{Os::macos, {}, {kChromeApp}}, {kMacChrome, kMacOpen}},
      {{Os::macos, {"chromium", "google-chrome"}, {}}, {kMacOpen}},
      {{Os::macos, {}, {"/Users/x/Applications/Google Chrome.app"}}, {kMacOpen}},
      {{Os::macos, {}, {kChromeApp}, true}, {kMacChrome, kMacOpen}},  // no --no-sandbox on macOS
      // Linux: the first Chromium-family browser in a fixed order.
      {{Os::linux, {"chromium"}}, {linuxApp("chromium", false), kXdgOpen}},
      {{Os::linux, {"chromium"}, {}, true}, {linuxApp("chromium", true), kXdgOpen}},
      {{Os::linux, {"google-chrome", "chromium-browser"}}, {linuxApp("google-chrome", false), kXdgOpen}},
      {{Os::linux, {"google-chrome-stable", "chromium-browser"}, {}, true},
       {linuxApp("google-chrome-stable", true), kXdgOpen}},
      {{Os::linux, {"chromium-browser"}}, {linuxApp("chromium-browser", false), kXdgOpen}},
      {{Os::linux, {"chromium", "google-chrome", "google-chrome-stable", "chromium-browser"}},
       {linuxApp("chromium", false), kXdgOpen}},
      // No such browser (a Chrome.app path means nothing on Linux).
      {{Os::linux, {"firefox"}, {kChromeApp}}, {kXdgOpen}},
      {{Os::linux, {}, {}, true}, {kXdgOpen}},
      {{Os::windows, {"chromium"}}, {}},
  };
  for (const Case& c : cases) {
    // The second call only feeds the failure message, which is built just when the comparison
    // fails.
    EXPECT_EQ(windowCommands(c.machine.facts(), kUrl), c.want)
        << describe(c.machine) << "\n got " << show(windowCommands(c.machine.facts(), kUrl));
  }
}

// Windows has no command here, so callers must be ready for nullopt.
TEST(BrowserCommand, IsTheDefaultHandlerPerSystem) {
  EXPECT_EQ(browserCommand(Os::macos, "http://x/"), (Command{"open", {"http://x/"}}));
  EXPECT_EQ(browserCommand(Os::linux, "http://x/"), (Command{"xdg-open", {"http://x/"}}));
  EXPECT_EQ(browserCommand(Os::windows, "http://x/"), std::nullopt);
}

// On macOS "open -R" selects the file itself, while xdg-open is given the folder that holds it.
// Two edge cases keep that folder from being empty: "/x.pdf" gives "/", and a bare "x.pdf" gives
// ".".
TEST(FolderCommand, RevealsTheFileOrOpensItsFolder) {
  EXPECT_EQ(folderCommand(Os::macos, "/Users/a/Downloads/x.pdf"),
            (Command{"open", {"-R", "/Users/a/Downloads/x.pdf"}}));
  EXPECT_EQ(folderCommand(Os::linux, "/home/a/Downloads/x.pdf"), (Command{"xdg-open", {"/home/a/Downloads"}}));
  EXPECT_EQ(folderCommand(Os::linux, "/x.pdf"), (Command{"xdg-open", {"/"}}));
  EXPECT_EQ(folderCommand(Os::linux, "x.pdf"), (Command{"xdg-open", {"."}}));
  EXPECT_EQ(folderCommand(Os::windows, "C:/x.pdf"), std::nullopt);
}

// Ties the real URL to kUrl, the one the window commands above are tested with.
TEST(HostPageUrl, IsLoopbackOnTheServicePort) { EXPECT_EQ(hostPageUrl(), kUrl); }

// On Linux the players are tried in the order paplay, pw-play, canberra-gtk-play. The first two
// need the sound file to exist; the third is given the event id "complete" instead and works
// without it.
TEST(SoundCommand, FollowsSystemAndInstalledPlayers) {
  const Command afplay{"afplay", {"/System/Library/Sounds/Glass.aiff"}};
  const Command paplay{"paplay", {kComplete}};
  const Command pwPlay{"pw-play", {kComplete}};
  const Command canberra{"canberra-gtk-play", {"-i", "complete"}};
  struct Case {
    Machine machine;
    std::optional<Command> want;
  };
  // The second macOS row has paplay and the sound file too, and still expects afplay: the system
  // decides before any installed player does. The row with aplay and afplay on Linux shows that
  // other players are not picked up.
  const Case cases[] = {
      {{Os::macos}, afplay},
      {{Os::macos, {"paplay"}, {kComplete}}, afplay},
      {{Os::linux, {"paplay", "pw-play", "canberra-gtk-play"}, {kComplete}}, paplay},
      {{Os::linux, {"pw-play", "canberra-gtk-play"}, {kComplete}}, pwPlay},
      // Without the sound file the file players have nothing to play.
      {{Os::linux, {"paplay", "pw-play", "canberra-gtk-play"}, {}}, canberra},
      {{Os::linux, {"paplay", "pw-play"}, {}}, std::nullopt},
      {{Os::linux, {"canberra-gtk-play"}, {kComplete}}, canberra},
      {{Os::linux, {"aplay", "afplay"}, {kComplete}}, std::nullopt},
      {{Os::linux, {}, {kComplete}}, std::nullopt},
      {{Os::windows, {"paplay"}, {kComplete}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = soundCommand(c.machine.facts());
    // got is dereferenced only when it holds a command, since nullopt is a valid answer here.
    EXPECT_EQ(got, c.want) << describe(c.machine) << "\n got "
                           << (got ? show({*got}) : std::string("nothing"));
  }
}

// Linux needs both a display, X11 or Wayland, and a session bus, given by its address or by a
// socket named bus in the runtime folder. A variable set to "" counts as unset. macOS is true
// without any variables, and Windows is false even with both set.
TEST(DesktopSession, NeedsDisplayAndBusOnLinux) {
  struct Case {
    Machine machine;
    bool want;
  };
  // In the row with XDG_RUNTIME_DIR "run" the path "run/bus" does exist, and the answer is still
  // false: a relative runtime folder is ignored, not resolved against the working directory.
  const Case cases[] = {
      {{Os::macos}, true},
      {{Os::linux, {}, {}, false, {{"DISPLAY", ":0"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"}}}, true},
      {{Os::linux, {}, {}, false, {{"WAYLAND_DISPLAY", "wayland-0"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"}}},
       true},
      // A server or CI runner: no display at all.
      {{Os::linux, {}, {}, false, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"}}}, false},
      {{Os::linux, {}, {}, false, {{"DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"}}}, false},
      // A display but no bus: GLib would autolaunch a daemon that outlives us.
      {{Os::linux, {}, {}, false, {{"DISPLAY", ":0"}}}, false},
      {{Os::linux, {}, {}, false, {{"DISPLAY", ":0"}, {"DBUS_SESSION_BUS_ADDRESS", ""}}}, false},
      // systemd user session: the bus socket sits in the runtime folder.
      {{Os::linux, {}, {"/run/user/1000/bus"}, false, {{"DISPLAY", ":0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}},
       true},
      {{Os::linux, {}, {}, false, {{"DISPLAY", ":0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}}, false},
      {{Os::linux, {}, {"run/bus"}, false, {{"DISPLAY", ":0"}, {"XDG_RUNTIME_DIR", "run"}}}, false},
      {{Os::windows, {}, {}, false, {{"DISPLAY", ":0"}, {"DBUS_SESSION_BUS_ADDRESS", "x"}}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktopSessionLikely(c.machine.facts()), c.want) << describe(c.machine);
  }
}

// The per-user folders of core and the tray icon's folder, side by side:
// all of them must land under the user's own home or runtime folder.
TEST(UserFolders, PerSystemAndEnvironment) {
  struct Case {
    Machine machine;
    // The three expected folders in the order they are checked; nullopt means that there is no
    // such folder, not an empty path.
    std::optional<std::string> config, cache, trayIcon;
  };
  // The icon folder on Linux is "flitzbox" in the runtime folder if that is set and absolute,
  // otherwise "flitzbox-tray" in the cache folder. So XDG_CACHE_HOME "/c" alone gives
  // "/c/flitzbox-tray", while adding "/run/user/1000" moves it to "/run/user/1000/flitzbox". A
  // trailing slash in HOME must not lead to a double slash.
  const Case cases[] = {
      {{Os::macos, {}, {}, false, {{"HOME", "/Users/ann"}}},
       "/Users/ann/Library/Application Support",
       "/Users/ann/Library/Caches",
       "/Users/ann/Library/Caches/flitzbox-tray"},
      // macOS ignores the XDG variables.
      {{Os::macos, {}, {}, false, {{"HOME", "/Users/ann"}, {"XDG_CONFIG_HOME", "/x"}, {"XDG_CACHE_HOME", "/y"}}},
       "/Users/ann/Library/Application Support",
       "/Users/ann/Library/Caches",
       "/Users/ann/Library/Caches/flitzbox-tray"},
      {{Os::linux, {}, {}, false, {{"HOME", "/home/ann"}}},
       "/home/ann/.config",
       "/home/ann/.cache",
       "/home/ann/.cache/flitzbox-tray"},
      {{Os::linux, {}, {}, false,
        {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}},
       "/cfg",
       "/c",
       "/run/user/1000/flitzbox"},
      // Relative XDG values are invalid and ignored.
      {{Os::linux, {}, {}, false,
        {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_CACHE_HOME", "c"}, {"XDG_RUNTIME_DIR", "run"}}},
       "/home/ann/.config",
       "/home/ann/.cache",
       "/home/ann/.cache/flitzbox-tray"},
      {{Os::linux, {}, {}, false, {{"HOME", "/home/ann/"}, {"XDG_CONFIG_HOME", ""}}},
       "/home/ann/.config",
       "/home/ann/.cache",
       "/home/ann/.cache/flitzbox-tray"},
      // No home folder: no base folders, unless XDG names them.
      {{Os::linux, {}, {}, false, {}}, std::nullopt, std::nullopt, std::nullopt},
      {{Os::linux, {}, {}, false, {{"HOME", ""}, {"XDG_CACHE_HOME", "/c"}}}, std::nullopt, "/c", "/c/flitzbox-tray"},
      {{Os::macos, {}, {}, false, {{"XDG_CACHE_HOME", "/c"}}}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // All three lookups read the same fake environment, so the test does not depend on the home
    // folder or XDG variables of the machine it runs on.
    HostFacts f = c.machine.facts();
    EXPECT_EQ(core::userConfigBase(c.machine.os, f.env), c.config) << describe(c.machine);
    EXPECT_EQ(core::userCacheBase(c.machine.os, f.env), c.cache) << describe(c.machine);
    EXPECT_EQ(trayIconFolder(f), c.trayIcon) << describe(c.machine);
  }
}

}  // namespace
}  // namespace flitz::desktop
