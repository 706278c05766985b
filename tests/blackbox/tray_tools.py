"""A private desktop session for tray tests, and a remote control for the tray.

    with DesktopSession(tmp) as desk:          # Xvfb + session bus of our own
        env = desk.env                          # DISPLAY, DBUS_SESSION_BUS_ADDRESS, NO_AT_BRIDGE
        name = desk.item_of(pid)                # the program's unique bus name
        desk.menu(name)                         # [(id, label or "-"), ...]
        desk.click(name, "Flitzbox öffnen")     # dbusmenu Event "clicked"

The tray speaks StatusNotifierItem at /org/ayatana/NotificationItem/flitzbox
and com.canonical.dbusmenu at the path its "Menu" property names; clicks go
through the same dbusmenu Event call a panel makes. Nothing here needs a
panel: the item exports itself without a StatusNotifierWatcher.

RecordingStubs puts programs on PATH that log their argv and exit 0, so a
test sees which command the program started without starting a browser.
"""
import os
import pathlib
import select
import subprocess
import time

from gi.repository import Gio, GLib

ITEM_PATH = "/org/ayatana/NotificationItem/flitzbox"
SNI = "org.kde.StatusNotifierItem"
DBUSMENU = "com.canonical.dbusmenu"


def _read_line(fd, timeout):
    deadline = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError(f"no line within {timeout}s (got {data!r})")
        chunk = os.read(fd, 4096)
        if not chunk:
            raise RuntimeError(f"closed before a line (got {data!r})")
        data += chunk
    return data.decode().strip()


class DesktopSession:
    """Xvfb on a free display and a session dbus-daemon, both ours alone."""

    def __init__(self, workdir: pathlib.Path):
        self.workdir = workdir
        self.procs = []
        self.env = {}
        self.bus = None

    def __enter__(self):
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(xvfb)
        try:
            display = ":" + _read_line(r, 10)
        finally:
            os.close(r)
        r, w = os.pipe()
        daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={w}"],
                                  pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(daemon)
        try:
            address = _read_line(r, 10)
        finally:
            os.close(r)
        self.env = {"DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": address, "NO_AT_BRIDGE": "1"}
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        return self

    def __exit__(self, *exc):
        if self.bus is not None:
            self.bus.close_sync(None)
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def call(self, dest, path, iface, method, args=None, reply=None, timeout_ms=3000):
        result = self.bus.call_sync(dest, path, iface, method, args,
                                    GLib.VariantType(reply) if reply else None,
                                    Gio.DBusCallFlags.NONE, timeout_ms, None)
        return result.unpack() if result is not None else None

    def names_of(self, pid):
        names = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "ListNames", None, "(as)")[0]
        owned = []
        for n in names:
            if not n.startswith(":"):
                continue
            try:
                p = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID", GLib.Variant("(s)", (n,)), "(u)")[0]
            except GLib.Error:
                continue  # gone meanwhile
            if p == pid:
                owned.append(n)
        return owned

    def exports_item(self, name):
        try:
            self.item_properties(name)
            return True
        except GLib.Error:
            return False

    def item_of(self, pid, timeout=15.0):
        """The unique bus name under which process `pid` exports the tray item."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for n in self.names_of(pid):
                if self.exports_item(n):
                    return n
            time.sleep(0.05)
        raise AssertionError(f"process {pid} exports no tray item")

    def item_properties(self, name):
        return self.call(name, ITEM_PATH, "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", (SNI,)), "(a{sv})")[0]

    def menu_path(self, name):
        return self.item_properties(name)["Menu"]

    def layout(self, name):
        """Top-level entries as (id, properties) in menu order."""
        _rev, (_root, _props, children) = self.call(
            name, self.menu_path(name), DBUSMENU, "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return [(ident, props) for ident, props, _sub in children]

    def menu(self, name):
        """[(id, label)] with "-" for a separator."""
        out = []
        for ident, props in self.layout(name):
            out.append((ident, "-" if props.get("type") == "separator" else props.get("label")))
        return out

    def click(self, name, label):
        for ident, text in self.menu(name):
            if text == label:
                self.call(name, self.menu_path(name), DBUSMENU, "Event",
                          GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)))
                return ident
        raise AssertionError(f"no entry {label!r} in {self.menu(name)}")


class RecordingStubs:
    """Executables that append one line per call to a log: name, then each
    argument, separated by US (0x1f). One write per call, so concurrent calls
    never interleave. With hold=True each stub then stays alive until
    release() (at most 30 s), so a test can see it as a running child."""

    def __init__(self, workdir: pathlib.Path, names, hold=False):
        self.dir = workdir / "stub-bin"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.log = workdir / "stub-calls.log"
        self.log.touch()
        self.release_file = workdir / "stub-release"
        for n in names:
            p = self.dir / n
            script = ("#!/bin/sh\n"
                      f"line='{n}'\n"
                      "for a in \"$@\"; do line=\"$line$(printf '\\037')$a\"; done\n"
                      f"printf '%s\\n' \"$line\" >> '{self.log}'\n")
            if hold:
                script += (f"i=0; while [ ! -e '{self.release_file}' ] && [ $i -lt 300 ]; do\n"
                           "  sleep 0.1; i=$((i+1)); done\n")
            p.write_text(script)
            p.chmod(0o755)

    def release(self):
        self.release_file.touch()

    def path_first(self, rest=None):
        rest = os.environ.get("PATH", "/usr/bin:/bin") if rest is None else rest
        return f"{self.dir}:{rest}" if rest else str(self.dir)

    def calls(self):
        text = self.log.read_text(encoding="utf-8")
        return [line.split("\x1f") for line in text.splitlines()]

    def wait_calls(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.calls()
            if len(got) >= count:
                return got
            time.sleep(0.02)
        raise AssertionError(f"expected {count} calls, got {self.calls()}")
