"""The tray item, its menu and clicks, the start-up window and the headless run.

Each tray test gets a desktop of its own (Xvfb and a session bus, see
tray_tools.py) and drives the menu over dbusmenu, as a panel would. Browsers
are recording stubs first on PATH.
"""
import os
import pathlib
import signal
import stat
import time

import pytest

from conftest import ROOT, port_open
from tray_tools import DesktopSession, RecordingStubs

URL = "http://127.0.0.1:5757/host"
WINDOW = ["chromium", f"--app={URL}", "--window-size=1060,720"] + (["--no-sandbox"] if os.geteuid() == 0 else [])
NO_TRAY = "Kein Infobereich gefunden – Flitzbox läuft ohne Symbol"
# Anything a toolkit, GLib or the sanitizers print on their own.
NOISE = ("Gtk-", "GLib-", "GLib-GIO", "Gdk-", "dbind-", "libayatana", "CRITICAL", "WARNING **",
         "AddressSanitizer", "LeakSanitizer", "runtime error", "Segmentation", "Aborted")


def assert_quiet(log_text):
    noisy = [line for line in log_text.splitlines() if any(n in line for n in NOISE)]
    assert not noisy, log_text


@pytest.fixture
def desk(tmp_path):
    with DesktopSession(tmp_path / "desk") as d:
        yield d


def start(make_flitz, desk, stubs, leise="1", path_rest=None, wait=True):
    env = dict(desk.env)
    env["PATH"] = stubs.path_first(path_rest)
    env["FLITZBOX_LEISE"] = leise
    f = make_flitz(env=env, wait=False)
    if wait:
        # GTK start-up (fonts, theme) takes seconds on a loaded CI machine.
        f.wait_listening(timeout=30)
    return f


def stub_children(pid, stub_dir):
    """Processes started by `pid` that run one of our stubs."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            cmdline = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if int(fields[1]) == pid and any(str(stub_dir).encode() in part for part in cmdline):
            found.append(int(entry.name))
    return found


def test_tray_exports_icon_title_and_menu(desk, make_flitz, tmp_path):
    stubs = RecordingStubs(tmp_path, ["chromium"])
    f = start(make_flitz, desk, stubs)
    name = desk.item_of(f.proc.pid)

    props = desk.item_properties(name)
    assert props["Id"] == "flitzbox"
    assert props["Title"] == "Flitzbox"
    assert props["Status"] == "Active"
    # The icon is the embedded artwork, in a file only this user can read,
    # named through the item's own icon theme folder.
    icon = pathlib.Path(props["IconThemePath"]) / (props["IconName"] + ".png")
    assert icon.read_bytes() == (ROOT / "assets" / "tray.png").read_bytes()
    assert stat.S_IMODE(icon.stat().st_mode) == 0o600
    assert stat.S_IMODE(icon.parent.stat().st_mode) == 0o700

    assert [label for _, label in desk.menu(name)] == ["Flitzbox öffnen", "-", "Beenden"]
    entries = desk.layout(name)
    assert all(props.get("enabled", True) for _, props in entries)
    assert not any("toggle-type" in props or "shortcut" in props for _, props in entries)

    assert f.stop() == 0
    assert NO_TRAY not in f.log_text()
    assert_quiet(f.log_text())


def test_each_open_click_starts_a_new_app_window(desk, make_flitz, tmp_path):
    stubs = RecordingStubs(tmp_path, ["chromium", "xdg-open"])
    f = start(make_flitz, desk, stubs)
    name = desk.item_of(f.proc.pid)
    # The click loop listens before anything is served, so the first click
    # always lands.
    desk.click(name, "Flitzbox öffnen")
    assert stubs.wait_calls(1) == [WINDOW]
    # A click while the loop is still busy starting the last window is
    # dropped by design; on a loaded machine that window can outlast the
    # stub's own log line, so click again until one lands.
    for _ in range(5):
        desk.click(name, "Flitzbox öffnen")
        try:
            stubs.wait_calls(2, timeout=4)
            break
        except AssertionError:
            continue
    assert stubs.calls() == [WINDOW, WINDOW]
    assert f.stop() == 0
    assert_quiet(f.log_text())


def test_without_a_chromium_browser_the_click_opens_the_default_browser(desk, make_flitz, tmp_path):
    stubs = RecordingStubs(tmp_path, ["xdg-open", "firefox"])
    # Only the stubs on PATH: no Chromium-family browser anywhere.
    f = start(make_flitz, desk, stubs, path_rest="")
    desk.click(desk.item_of(f.proc.pid), "Flitzbox öffnen")
    assert stubs.wait_calls(1) == [["xdg-open", URL]]
    assert f.stop() == 0


def test_beenden_ends_the_program_with_status_0(desk, make_flitz, tmp_path):
    stubs = RecordingStubs(tmp_path, ["chromium"])
    f = start(make_flitz, desk, stubs)
    desk.click(desk.item_of(f.proc.pid), "Beenden")
    assert f.proc.wait(timeout=10) == 0
    f.stop()
    assert not port_open()
    assert stubs.calls() == []
    assert_quiet(f.log_text())


@pytest.mark.parametrize("leise, windows_at_start", [("1", 0), ("ja", 0), ("", 1)],
                         ids=["leise-1", "leise-text", "leise-empty"])
def test_start_window_follows_flitzbox_leise(desk, make_flitz, tmp_path, leise, windows_at_start):
    # The window step runs before the listener and posix_spawn returns only
    # once the stub runs; a stub that holds until released is therefore
    # still our child when the port opens, whatever the scheduling.
    stubs = RecordingStubs(tmp_path, ["chromium"], hold=True)
    try:
        f = start(make_flitz, desk, stubs, leise=leise)
        assert len(stub_children(f.proc.pid, stubs.dir)) == windows_at_start
        # The menu entry opens a window whatever the variable says.
        desk.click(desk.item_of(f.proc.pid), "Flitzbox öffnen")
        assert stubs.wait_calls(windows_at_start + 1) == [WINDOW] * (windows_at_start + 1)
    finally:
        stubs.release()
    assert f.stop() == 0


def test_menu_is_complete_by_the_time_the_port_opens(desk, make_flitz, tmp_path):
    # The order itself (menu, click loop, then service) is pinned by the
    # unit test of the ready callback; here the real program must show the
    # whole menu at the first moment anything is served.
    stubs = RecordingStubs(tmp_path, ["chromium"])
    f = start(make_flitz, desk, stubs, wait=False)
    deadline = time.monotonic() + 15
    while not port_open():
        assert f.proc.poll() is None, f.log_text()
        assert time.monotonic() < deadline, f.log_text()
    names = [n for n in desk.names_of(f.proc.pid) if desk.exports_item(n)]
    assert names, "port open before the tray item exists"
    assert [label for _, label in desk.menu(names[0])] == ["Flitzbox öffnen", "-", "Beenden"]
    assert f.stop() == 0


def headless_env(desk, variant):
    if variant == "no-display":
        return {"DISPLAY": None, "WAYLAND_DISPLAY": None, "DBUS_SESSION_BUS_ADDRESS": desk.env["DBUS_SESSION_BUS_ADDRESS"]}
    if variant == "no-bus":
        return {"DISPLAY": desk.env["DISPLAY"], "DBUS_SESSION_BUS_ADDRESS": None, "NO_AT_BRIDGE": None}
    if variant == "dead-bus":
        return {"DISPLAY": desk.env["DISPLAY"], "NO_AT_BRIDGE": None,
                "DBUS_SESSION_BUS_ADDRESS": f"unix:path={desk.workdir}/no-such-bus"}
    if variant == "dead-display":
        return {"DISPLAY": ":999", "NO_AT_BRIDGE": None,
                "DBUS_SESSION_BUS_ADDRESS": desk.env["DBUS_SESSION_BUS_ADDRESS"]}
    raise ValueError(variant)


@pytest.mark.parametrize("variant", ["no-display", "no-bus", "dead-bus", "dead-display"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_without_a_desktop_it_serves_without_tray_and_ends_on_signal(desk, make_flitz, tmp_path, variant, sig):
    stubs = RecordingStubs(tmp_path, ["chromium"])
    env = headless_env(desk, variant)
    env["PATH"] = stubs.path_first()
    f = make_flitz(env=env, wait=False)
    f.wait_listening(timeout=30)
    assert desk.names_of(f.proc.pid) == [] or variant == "dead-display"
    assert f.stop(sig) == 0
    assert f.log_lines().count(NO_TRAY) == 1, f.log_text()
    assert_quiet(f.log_text())


COMPLETE_OGA = pathlib.Path("/usr/share/sounds/freedesktop/stereo/complete.oga")


@pytest.mark.parametrize("players", [["paplay", "pw-play", "canberra-gtk-play"], ["pw-play", "canberra-gtk-play"]],
                         ids=["all-players", "no-paplay"])
def test_upload_sounds_the_receipt_through_the_first_player_found(make_flitz, tmp_path, players):
    import requests

    stubs = RecordingStubs(tmp_path, players)
    # Only the stubs on PATH, so no real player on this machine takes part.
    f = make_flitz(env={"PATH": stubs.path_first("")})
    r = requests.post(f.base + "/upload", files={"files": ("a.txt", b"hallo")}, timeout=10)
    assert r.status_code == 200, r.text
    if COMPLETE_OGA.exists():
        want = [players[0], str(COMPLETE_OGA)]
    else:
        want = ["canberra-gtk-play", "-i", "complete"]
    assert stubs.wait_calls(1) == [want]
    assert f.stop() == 0
    assert_quiet(f.log_text())


def test_beenden_sends_the_mdns_goodbye_before_exit(desk, make_flitz, tmp_path):
    from mdns_tools import MdnsCapture, is_goodbye
    from netns import PeerHost

    with PeerHost() as peer, MdnsCapture(peer) as capture:
        stubs = RecordingStubs(tmp_path, ["chromium"])
        f = start(make_flitz, desk, stubs)
        f.wait_log("Bonjour aktiv")
        desk.click(desk.item_of(f.proc.pid), "Beenden")
        assert f.proc.wait(timeout=10) == 0
        exited = time.monotonic()
        f.stop()
        got = capture.wait_for(is_goodbye, timeout=2)
        assert got, capture.items()
        assert got.t <= exited
