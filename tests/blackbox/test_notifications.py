"""Desktop notifications when files land, against stand-in services.

Each test gets a private desktop (Xvfb and a session bus, tray_tools.py) on
which notify_standin.py plays the notification service and the file
manager and records every call; clicks on a notification go through the
stand-in's control object, which sends ActionInvoked as a daemon would.
"""
import json
import pathlib
import subprocess
import sys
import time
import urllib.parse

import pytest
import requests
from gi.repository import GLib

from tray_tools import DesktopSession, RecordingStubs

HERE = pathlib.Path(__file__).resolve().parent
NO_SERVICE = "Keine Desktop-Benachrichtigungen"


class Standin:
    def __init__(self, desk, workdir, *flags):
        self.desk = desk
        self.log = workdir / "standin-calls.jsonl"
        self.log.touch()
        env = dict(desk.env)
        self.proc = subprocess.Popen([sys.executable, str(HERE / "notify_standin.py"), str(self.log), *flags],
                                     env={**env, "PATH": "/usr/bin:/bin"}, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)

    def calls(self, kind=None):
        out = [json.loads(line) for line in self.log.read_text().splitlines()]
        return [c["args"] for c in out if kind is None or c["call"] == kind]

    def wait(self, kind, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.calls(kind)
            if len(got) >= count:
                return got
            time.sleep(0.02)
        raise AssertionError(f"expected {count} {kind} calls, got {self.calls()}")

    def click(self, ident, action="default"):
        self.desk.call("org.freedesktop.Notifications", "/test", "test.Control", "Invoke",
                       GLib.Variant("(us)", (ident, action)))


@pytest.fixture
def desk(tmp_path):
    with DesktopSession(tmp_path / "desk") as d:
        yield d


def start(make_flitz, desk, stubs, extra=None):
    env = dict(desk.env)
    env["PATH"] = stubs.path_first()
    env.update(extra or {})
    f = make_flitz(env=env, wait=False)
    f.wait_listening(timeout=30)
    desk.item_of(f.proc.pid)  # the tray is up: notifications are wired
    return f


def upload(f, *names):
    files = [("files", (n, b"x" * (i + 1))) for i, n in enumerate(names)]
    r = requests.post(f.base + "/upload", files=files, timeout=10)
    assert r.status_code == 200, r.text


def summary_body(call):
    return call[3], call[4]


def test_landed_files_notify_coalesced_and_the_click_selects_them(desk, make_flitz, tmp_path):
    svc = Standin(desk, tmp_path)
    stubs = RecordingStubs(tmp_path, ["chromium", "xdg-open"])
    try:
        f = start(make_flitz, desk, stubs)
        upload(f, "Foto.heic", "Bericht.pdf", "Notiz.txt", "Plan.png")
        first = svc.wait("Notify", 1)[0]
        app, replaces, icon, summary, body, actions, hints, _timeout, ident = first
        assert (app, replaces) == ("Flitzbox", 0)
        # The program's icon from the theme, as its desktop entry names it.
        assert icon == "de.flitzbox.Flitzbox" and hints.get("desktop-entry") == "de.flitzbox.Flitzbox", (icon, hints)
        assert (summary, body) == ("Flitzbox: 4 Dateien empfangen", "Foto.heic, Bericht.pdf, Notiz.txt, …")
        assert actions == ["default", "Im Ordner zeigen"]

        # Two more requests right away fall into the gap after the first
        # notification: one more notification, for both.
        upload(f, "a.txt")
        upload(f, "b.txt")
        calls = svc.wait("Notify", 2)
        time.sleep(1.5)
        calls = svc.calls("Notify")
        assert [summary_body(c) for c in calls[1:]] == [("Flitzbox: 2 Dateien empfangen", "a.txt, b.txt")]

        # A single file later on: singular, its own notification.
        upload(f, "c.txt")
        calls = svc.wait("Notify", 3)
        assert summary_body(calls[2]) == ("Flitzbox: 1 Datei empfangen", "c.txt")

        # The click on the first one selects its files in the file manager.
        svc.click(ident)
        shown = svc.wait("ShowItems", 1)
        uris, _startup = shown[0]
        paths = [urllib.parse.unquote(urllib.parse.urlparse(u).path) for u in uris]
        assert paths == [str(f.downloads / n) for n in ("Foto.heic", "Bericht.pdf", "Notiz.txt", "Plan.png")]
        assert all(u.startswith("file:///") for u in uris)
        assert stubs.calls() == []  # no fallback while a file manager answers
        assert f.stop() == 0
    finally:
        svc.close()


def test_without_a_file_manager_the_click_opens_the_folder(desk, make_flitz, tmp_path):
    svc = Standin(desk, tmp_path, "--no-file-manager", "--markup")
    stubs = RecordingStubs(tmp_path, ["chromium", "xdg-open"])
    try:
        f = start(make_flitz, desk, stubs)
        upload(f, "Tom & Jerry.txt")
        call = svc.wait("Notify", 1)[0]
        # A server that reads markup gets the name escaped (the file layer
        # already turned any < and > into _).
        assert summary_body(call) == ("Flitzbox: 1 Datei empfangen", "Tom &amp; Jerry.txt")
        svc.click(call[8])
        assert stubs.wait_calls(1) == [["xdg-open", str(f.downloads)]]
        assert f.stop() == 0
    finally:
        svc.close()


def upload_raw_names(f, *encoded):
    """One request whose parts are named by RFC 2231 filename* values."""
    boundary = "grenze"
    body = b"".join(
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; filename*=UTF-8''{e}\r\n\r\n".encode()
        + b"x\r\n" for e in encoded) + f"--{boundary}--\r\n".encode()
    r = requests.post(f.base + "/upload", data=body, timeout=10,
                      headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    assert r.status_code == 200, r.text


def test_a_name_cannot_fake_another_name_or_a_line_of_its_own(desk, make_flitz, tmp_path):
    # "rechnung<RLO>gpj.exe" would read "rechnungexe.jpg"; a line break would
    # start a line the phone wrote. Both arrive escaped, the files keep their
    # names.
    svc = Standin(desk, tmp_path, "--markup")
    stubs = RecordingStubs(tmp_path, ["chromium", "xdg-open"])
    try:
        f = start(make_flitz, desk, stubs)
        upload_raw_names(f, "rechnung%E2%80%AEgpj.exe", "zeile%0Aeins%E2%81%A6.txt")
        call = svc.wait("Notify", 1)[0]
        assert summary_body(call) == ("Flitzbox: 2 Dateien empfangen",
                                      "rechnung\\u202egpj.exe, zeile\\x0aeins\\u2066.txt")
        assert sorted(p.name for p in f.downloads.iterdir()) == ["rechnung\u202egpj.exe", "zeile\neins\u2066.txt"]
        assert f.stop() == 0
    finally:
        svc.close()


# Reads the CLIPBOARD selection of the test display through GTK, as any
# application pasting would; prints nothing while nobody owns it.
CLIPBOARD_READ = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk
text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
sys.stdout.write(text or "")
"""


def clipboard(desk):
    r = subprocess.run([sys.executable, "-c", CLIPBOARD_READ], env=dict(desk.env), capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout


def send_text(f, text):
    r = requests.post(f.base + "/api/texts", json={"text": text}, timeout=10)
    assert r.status_code == 201, r.text


def test_a_text_shows_its_first_line_escaped_and_is_copied_only_on_the_click(desk, make_flitz, tmp_path):
    svc = Standin(desk, tmp_path, "--markup")
    stubs = RecordingStubs(tmp_path, ["chromium", "xdg-open"])
    try:
        f = start(make_flitz, desk, stubs)
        text = "\n  <b>Code</b> 4711 & rechnung\u202egpj.exe\x1b[2J " + "x" * 150 + "\nzweite Zeile"
        send_text(f, text)
        call = svc.wait("Notify", 1)[0]
        # Cut to 120 characters, then escaped; plain text for a server that
        # reads markup.
        first = "<b>Code</b> 4711 & rechnung\u202egpj.exe\x1b[2J " + "x" * 150
        shown = (first[:120].replace("\u202e", "\\u202e").replace("\x1b", "\\x1b") + "…")
        shown = shown.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        assert summary_body(call) == ("Text vom Handy", shown)
        assert call[5] == ["kopieren", "Kopieren"]  # not a link: nothing to open
        # Arrival alone leaves the clipboard as it was.
        time.sleep(1)
        assert clipboard(desk) == ""

        svc.click(call[8], "kopieren")
        deadline = time.monotonic() + 10
        while clipboard(desk) != text and time.monotonic() < deadline:
            time.sleep(0.2)
        assert clipboard(desk) == text
        assert stubs.calls() == []

        send_text(f, "  https://example.org/a?b=1&c=2\n")
        link = svc.wait("Notify", 2)[1]
        assert summary_body(link) == ("Text vom Handy", "https://example.org/a?b=1&amp;c=2")
        assert link[5] == ["kopieren", "Kopieren", "oeffnen", "Öffnen"]
        svc.click(link[8], "oeffnen")
        assert stubs.wait_calls(1) == [["xdg-open", "https://example.org/a?b=1&c=2"]]
        assert clipboard(desk) == text  # opening copies nothing
        assert f.stop() == 0
    finally:
        svc.close()


def test_a_missing_service_is_logged_once_and_changes_nothing_else(desk, make_flitz, tmp_path):
    stubs = RecordingStubs(tmp_path, ["chromium"])
    f = start(make_flitz, desk, stubs)
    upload(f, "a.txt")
    f.wait_log(NO_SERVICE)
    time.sleep(1.2)
    upload(f, "b.txt")
    time.sleep(1.5)
    assert (f.downloads / "a.txt").exists() and (f.downloads / "b.txt").exists()
    assert sum(NO_SERVICE in line for line in f.log_lines()) == 1, f.log_text()
    assert f.stop() == 0


def test_headless_shows_no_notification(desk, make_flitz, tmp_path):
    svc = Standin(desk, tmp_path)
    stubs = RecordingStubs(tmp_path, ["chromium"])
    try:
        env = {"PATH": stubs.path_first(), "DISPLAY": None, "WAYLAND_DISPLAY": None,
               "DBUS_SESSION_BUS_ADDRESS": desk.env["DBUS_SESSION_BUS_ADDRESS"]}
        f = make_flitz(env=env)
        upload(f, "a.txt")
        time.sleep(1.5)
        assert svc.calls() == []
        assert f.stop() == 0
    finally:
        svc.close()
