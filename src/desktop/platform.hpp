// Platform choices of the desktop side, as pure functions.
//
// Which command opens the host page, which player sounds the receipt, whether
// this process sits in a desktop session and where the tray icon file goes:
// each answer depends only on the inputs below, so a test asks it for every
// operating system on any machine. `HostFacts::current()` fills the inputs
// from the running process; nothing else here touches the system.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"

namespace flitz::desktop {

// A program to start and its arguments (argv[1..]). `program` is a bare name
// looked up through the search path, or an absolute path.
struct Command {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const Command&, const Command&) = default;
};

// What the machine offers, as far as the choices below need to know.
struct HostFacts {
  core::Os os = core::kThisOs;
  // True when an executable of that name lies on the search path.
  std::function<bool(std::string_view name)> hasProgram;
  // True when the path names an existing entry, symbolic links followed.
  std::function<bool(std::string_view path)> exists;
  bool root = false;  // effective user id 0
  core::EnvLookup env;

  // The facts of this process: kThisOs, $PATH, stat(2), geteuid(), getenv.
  static HostFacts current();
};

// The local host-page URL, "http://127.0.0.1:5757/host".
std::string hostPageUrl();

// The commands that open `url` as an application window, in the order to
// try them: the first that starts wins, the later ones are fallbacks for a
// failed start. The last entry is always the default-browser form.
//   macOS: `open -na "Google Chrome" --args --app=URL --window-size=1060,720`
//          when "/Applications/Google Chrome.app" exists, then `open URL`.
//   Linux: the first of chromium, google-chrome, google-chrome-stable,
//          chromium-browser on the search path with `--app=URL
//          --window-size=1060,720` (and `--no-sandbox` for root, which
//          these browsers refuse to run without), then `xdg-open URL`.
// Empty for a system without a known opener.
std::vector<Command> windowCommands(const HostFacts& host, std::string_view url);

// The default-browser form alone: `open URL` on macOS, `xdg-open URL` on
// Linux; none elsewhere.
std::optional<Command> browserCommand(core::Os os, std::string_view url);

// Shows a file where it lies when no file manager answers the notification's
// action: `open -R FILE` on macOS (selects it in the Finder), `xdg-open
// FOLDER` with the file's folder on Linux; none elsewhere.
std::optional<Command> folderCommand(core::Os os, std::string_view file);

// The receipt sound. macOS: `afplay /System/Library/Sounds/Glass.aiff`.
// Linux: `paplay` or else `pw-play` with the freedesktop "complete" sound
// when that file exists, else `canberra-gtk-play -i complete`; none when
// no player is installed.
std::optional<Command> soundCommand(const HostFacts& host);

// Whether a status item can be tried at all. Always on macOS. On Linux it
// needs a display (DISPLAY or WAYLAND_DISPLAY non-empty) and a session bus
// address that is given ($DBUS_SESSION_BUS_ADDRESS) or a bus socket at
// $XDG_RUNTIME_DIR/bus. Without either, GLib would autolaunch a private
// bus daemon that outlives the program, so no toolkit may be touched.
bool desktopSessionLikely(const HostFacts& host);

// A folder private to this user for the tray icon file (the Linux status
// item takes an icon path, not bytes): $XDG_RUNTIME_DIR/flitzbox when that
// variable holds an absolute path, else <cache base>/flitzbox-tray; none
// without either.
std::optional<std::string> trayIconFolder(const HostFacts& host);

}  // namespace flitz::desktop
