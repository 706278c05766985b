"""The phone reaches the desktop on real networks: the address the phone is
given, every own address answered, and `flitzbox prüfen`.

Each set-up is built in the test's private namespace: a veth pair to a
"phone" namespace for the LAN, a tun device (held open by a helper so it
has a carrier) with the default route for a full-tunnel VPN, a bridge
without ports for a container bridge, a second veth pair for a second LAN.
"""
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import conftest
from conftest import PORT, require_hooks_binary
from mdns_tools import zeroconf_browse
from netns import PeerHost, sh
from png_tools import zbar

HERE = pathlib.Path(__file__).resolve().parent
LAN = "192.168.77.1"
PHONE = "192.168.77.2"
VPN = "10.8.0.2"
CHECK_MS = "150"
# No system bus: prüfen must not ask the machine's real firewalld.
NO_BUS = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/bus"}


def pruefen(env=None, binary=None):
    """(exit status, standard output) of `flitzbox prüfen`."""
    r = subprocess.run([str(binary or conftest.binary_path()), "prüfen"], capture_output=True, text=True,
                       timeout=30, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                                        **NO_BUS, **(env or {})})
    assert r.stderr == "" or "AddressSanitizer" not in r.stderr, r.stderr
    return r.returncode, r.stdout


def request(host, path="/api/info", method="GET", headers=None):
    status, _, body = conftest.request(method, path, headers={"Host": host, **(headers or {})}, timeout=10)
    return status, body


def qr_text(tmp_path) -> str:
    status, png = request(f"127.0.0.1:{PORT}", "/qr")
    assert status == 200
    return zbar(png, tmp_path)


def assert_phone_url(flitz, tmp_path, ip):
    url = f"http://{ip}:{PORT}"
    flitz.wait_log(f"Flitzbox läuft – iPhone: {url}")
    assert qr_text(tmp_path) == url
    status, page = request(f"127.0.0.1:{PORT}", "/host")
    assert status == 200 and url.encode() in page


class Tun:
    """A tun device with a carrier: a helper process holds it open."""

    HOLD = r"""
import fcntl, os, struct, sys, time
fd = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(fd, 0x400454ca, struct.pack("16sH", sys.argv[1].encode(), 0x0001 | 0x1000))  # TUNSETIFF: IFF_TUN|IFF_NO_PI
print("held", flush=True)
time.sleep(3600)
"""

    def __init__(self, name="tun-vpn", address=VPN):
        self.name, self.address = name, address

    def __enter__(self):
        sh("ip", "tuntap", "add", "mode", "tun", "dev", self.name)
        self.proc = subprocess.Popen([sys.executable, "-c", self.HOLD, self.name], stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "held"
        sh("ip", "addr", "add", f"{self.address}/32", "dev", self.name)
        sh("ip", "link", "set", self.name, "up")
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        sh("ip", "link", "del", self.name, check=False)


def lan_with_default_route(metric=100, **kw):
    """The Wi-Fi: a LAN whose default route has a higher metric than a VPN's."""
    peer = PeerHost(local_ip=LAN, peer_ip=PHONE, default_route=False, **kw)
    peer.__enter__()
    sh("ip", "route", "add", "default", "dev", peer.local_if, "metric", str(metric))
    peer.exec_ok(["ip", "route", "add", "default", "dev", peer.peer_if])
    return peer


@pytest.fixture
def vpn_setup():
    peer = lan_with_default_route()
    try:
        with Tun():
            # Full tunnel: the VPN's default route wins (metric 0).
            sh("ip", "route", "add", "default", "dev", "tun-vpn", "metric", "0")
            yield peer
    finally:
        peer.__exit__(None, None, None)


def source_towards_internet() -> str:
    r = sh("ip", "-4", "route", "get", "8.8.8.8")
    return r.stdout.split(" src ")[1].split()[0]


# ------------------------------------------------------------ full-tunnel VPN

def test_full_tunnel_vpn_leaves_the_phone_on_the_lan(vpn_setup, make_flitz, tmp_path):
    peer = vpn_setup
    assert source_towards_internet() == VPN, "the set-up routes the internet through the tunnel"
    flitz = make_flitz()
    assert_phone_url(flitz, tmp_path, LAN)
    found = zeroconf_browse(peer, timeout=6)
    assert found.get("txt") == ["v=1", f"ip={LAN}"], found

    # A phone on the LAN uploads with the address it was given.
    r = peer.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-F", "files=@-;filename=vpn.txt",
                  f"http://{LAN}:{PORT}/upload"], input=b"through the LAN\n", timeout=20)
    assert r.stdout == b"200", r
    assert (flitz.downloads / "vpn.txt").read_bytes() == b"through the LAN\n"
    # The tunnel's own address is the machine's too.
    assert request(f"{VPN}:{PORT}")[0] == 200
    assert "0.0.0.0" not in flitz.log_text()

    status, out = pruefen()
    assert status == 1, out
    assert "„tun-vpn“" in out and f"{LAN} ({peer.local_if})" in out, out
    assert f"Adresse für das Handy: http://{LAN}:{PORT} ({peer.local_if})" in out, out


def test_a_vpn_that_comes_up_later_does_not_move_the_phone_url(make_flitz, testhooks, tmp_path):
    peer = lan_with_default_route()
    try:
        flitz = make_flitz(env={"FLITZBOX_TEST_ADDRESS_CHECK_MS": CHECK_MS})
        assert_phone_url(flitz, tmp_path, LAN)
        with Tun():
            sh("ip", "route", "add", "default", "dev", "tun-vpn", "metric", "0")
            # The watcher sees the tunnel's address among the machine's own.
            deadline = time.monotonic() + 5
            while request(f"{VPN}:{PORT}")[0] != 200 and time.monotonic() < deadline:
                time.sleep(0.1)
            assert request(f"{VPN}:{PORT}")[0] == 200
            assert "LAN-IP geändert" not in flitz.log_text()
            assert qr_text(tmp_path) == f"http://{LAN}:{PORT}"
    finally:
        peer.__exit__(None, None, None)


# ------------------------------------------- container bridge and a second LAN

@pytest.fixture
def bridge_and_second_lan():
    first = PeerHost(local_ip=LAN, peer_ip=PHONE)
    second = PeerHost(local_ip="10.20.0.1", peer_ip="10.20.0.2", default_route=False)
    with first, second:
        sh("ip", "link", "add", "docker0", "type", "bridge")
        sh("ip", "addr", "add", "172.17.0.1/16", "dev", "docker0")
        sh("ip", "link", "set", "docker0", "up")
        try:
            yield first, second
        finally:
            sh("ip", "link", "del", "docker0", check=False)


def test_every_own_address_is_answered_and_names_stay_refused(bridge_and_second_lan, make_flitz, testhooks,
                                                               tmp_path):
    first, second = bridge_and_second_lan
    flitz = make_flitz(env={"FLITZBOX_TEST_ADDRESS_CHECK_MS": CHECK_MS})
    assert_phone_url(flitz, tmp_path, LAN)
    for host in (LAN, "10.20.0.1", "172.17.0.1", "127.0.0.1", "localhost", "[::1]"):
        assert request(f"{host}:{PORT}")[0] == 200, host
    refused = (403, "ungültiger Host\n".encode())
    for host in ("10.99.0.1:5757", "10.20.0.1", "flitzbox.local:5757", "evil.example:5757", "0.0.0.0:5757",
                 "10.20.0.1:5758"):
        assert request(host) == refused, host

    # A phone on the second LAN is answered with that LAN's address.
    r = second.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", f"http://10.20.0.1:{PORT}/api/info"])
    assert r.stdout == b"200"

    # An address added later is let in by the watcher, one removed is not.
    sh("ip", "addr", "add", "10.30.0.1/24", "dev", second.local_if)
    sh("ip", "addr", "del", "10.20.0.1/24", "dev", second.local_if)
    # The watcher may look between the two commands and see both addresses
    # for one round, so both outcomes are waited for.
    def settled():
        return request(f"10.30.0.1:{PORT}")[0] == 200 and request(f"10.20.0.1:{PORT}") == refused
    deadline = time.monotonic() + 5
    while not settled() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert request(f"10.30.0.1:{PORT}")[0] == 200
    assert request(f"10.20.0.1:{PORT}") == refused
    assert "LAN-IP geändert" not in flitz.log_text()

    status, out = pruefen()
    assert status == 1, out
    assert f"Der QR-Code nutzt {LAN} ({first.local_if})" in out, out
    assert f"10.30.0.1 ({second.local_if})" in out and "docker0" not in out, out


def test_without_a_default_route_the_first_private_lan_is_chosen_over_the_bridge(make_flitz, tmp_path):
    # docker0 comes first in the system's list and has no member: never chosen.
    sh("ip", "link", "add", "docker0", "type", "bridge")
    try:
        sh("ip", "addr", "add", "172.17.0.1/16", "dev", "docker0")
        sh("ip", "link", "set", "docker0", "up")
        with PeerHost(local_ip="141.20.0.1", peer_ip="141.20.0.2", default_route=False), \
                PeerHost(local_ip="10.20.0.1", peer_ip="10.20.0.2", default_route=False):
            flitz = make_flitz()
            assert_phone_url(flitz, tmp_path, "10.20.0.1")
    finally:
        sh("ip", "link", "del", "docker0", check=False)


# ------------------------------------------- the LAN loses its last address

def test_a_lan_without_address_but_with_default_route_never_shows_0_0_0_0(make_flitz, testhooks, tmp_path):
    with PeerHost(local_ip=LAN, peer_ip=PHONE) as peer:
        flitz = make_flitz(env={"FLITZBOX_TEST_ADDRESS_CHECK_MS": CHECK_MS})
        assert_phone_url(flitz, tmp_path, LAN)
        sh("ip", "addr", "del", f"{LAN}/24", "dev", peer.local_if)
        # Losing its last address flushes the link's routes; a network
        # manager (or the user) puts the device route back.
        sh("ip", "route", "add", "default", "dev", peer.local_if, check=False)
        assert "default" in sh("ip", "route", "show", "default").stdout
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.connect(("8.8.8.8", 80))
        assert sock.getsockname()[0] == "0.0.0.0", "the kernel's own answer is the unspecified address"
        sock.close()
        time.sleep(6 * int(CHECK_MS) / 1000)
        assert "0.0.0.0" not in flitz.log_text()
        assert "LAN-IP geändert" not in flitz.log_text()
        assert qr_text(tmp_path) == f"http://{LAN}:{PORT}"
        assert request(f"0.0.0.0:{PORT}") == (403, "ungültiger Host\n".encode())
        flitz.stop()

        # Started in that state: no LAN address, the loopback fallback.
        again = make_flitz()
        assert_phone_url(again, tmp_path, "127.0.0.1")
        assert "0.0.0.0" not in again.log_text()
        assert request(f"0.0.0.0:{PORT}") == (403, "ungültiger Host\n".encode())
        found = zeroconf_browse(peer, timeout=6)
        if "txt" in found:  # reachable over IPv6 link-local only
            assert found["txt"] == ["v=1", "ip=127.0.0.1"], found

        status, out = pruefen()
        assert status == 1 and "keine Adresse im lokalen Netz" in out, out
        assert "0.0.0.0" not in out


# ----------------------------------------------------------------- prüfen

def test_pruefen_finds_nothing_on_a_plain_lan_and_names_a_missing_one():
    status, out = pruefen()
    assert status == 1, out
    assert "Adresse für das Handy: keine (nur 127.0.0.1)" in out
    assert "✗ Dieser Rechner hat keine Adresse im lokalen Netz" in out
    assert "1 Befund." in out
    with PeerHost(local_ip=LAN, peer_ip=PHONE) as peer:
        status, out = pruefen()
        assert status == 0, out
        assert f"Adresse für das Handy: http://{LAN}:{PORT} ({peer.local_if})" in out
        assert "Flitzbox läuft gerade nicht." in out and "Nichts gefunden" in out


def test_pruefen_names_the_program_holding_the_port():
    with PeerHost(local_ip=LAN, peer_ip=PHONE):
        squatter = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("0.0.0.0", PORT))
        squatter.listen()
        try:
            status, out = pruefen()
        finally:
            squatter.close()
        comm = pathlib.Path(f"/proc/{os.getpid()}/comm").read_text().strip()
        assert status == 1, out
        assert f"Port 5757 ist schon belegt, von „{comm}“ (PID {os.getpid()})." in out, out


def test_pruefen_takes_only_its_own_executable_for_flitzbox(flitz, tmp_path):
    # A copy of the program is another executable, whatever it is called:
    # the instance that holds the port is "another program" to it, while
    # the program itself recognises its own instance.
    copy = tmp_path / "flitzbox"
    shutil.copy(conftest.binary_path(), copy)
    comm = pathlib.Path(f"/proc/{flitz.proc.pid}/comm").read_text().strip()
    status, out = pruefen(binary=copy)
    assert status == 1, out
    assert f"Port 5757 ist schon belegt, von „{comm}“ (PID {flitz.proc.pid})." in out, out
    assert "Flitzbox läuft (PID" not in out
    status, out = pruefen()
    assert f"Flitzbox läuft (PID {flitz.proc.pid})." in out, out
    assert "Port 5757 ist schon belegt" not in out


@pytest.fixture
def private_bus(tmp_path):
    """A private message bus; yields its address."""
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                             f"--address=unix:path={tmp_path}/bus"], stdout=subprocess.PIPE, text=True)
    address = proc.stdout.readline().strip()
    assert address, "dbus-daemon gave no address"
    yield address
    proc.terminate()
    proc.wait(timeout=10)


@pytest.fixture
def fake_firewalld(private_bus):
    started = []

    def start(setup):
        proc = subprocess.Popen(["/usr/bin/python3", str(HERE / "fake_firewalld.py"), private_bus, json.dumps(setup)],
                                stdout=subprocess.PIPE, text=True)
        started.append(proc)
        assert proc.stdout.readline().strip() == "ready"
        return {"DBUS_SYSTEM_BUS_ADDRESS": private_bus}

    yield start
    for proc in started:
        proc.kill()
        proc.wait()


KNOWN = {"ssh": [[["22", "tcp"]], []], "mdns": [[["5353", "udp"]], []],
         "flitzbox": [[["5757", "tcp"]], ["mdns"]]}


@pytest.mark.parametrize("zone_rules,finding", [
    ({"services": ["ssh", "dhcpv6-client"]}, "lässt weder Port 5757/tcp noch mDNS (5353/udp) durch."),
    ({"services": ["ssh", "mdns"]}, "lässt Port 5757/tcp nicht durch."),
    ({"services": ["ssh"], "ports": [["5757", "tcp"]]}, "lässt mDNS (5353/udp) nicht durch."),
    ({"services": ["flitzbox"]}, None),
    ({"ports": [["5000-6000", "tcp"], ["5353", "udp"]]}, None),
    ({"target": "ACCEPT"}, None),
], ids=["closed", "mdns-only", "port-only", "service", "port-range", "trusted-zone"])
def test_pruefen_asks_firewalld_over_dbus(fake_firewalld, zone_rules, finding):
    with PeerHost(local_ip=LAN, peer_ip=PHONE) as peer:
        env = fake_firewalld({"zone": "home", "interfaces": [peer.local_if], "known": KNOWN, **zone_rules})
        status, out = pruefen(env)
    if finding is None:
        assert status == 0, out
        assert "✗" not in out, out
        # Only the closing line names it: what was looked at.
        assert "Geprüfte Firewalls: firewalld (läuft, lässt Flitzbox durch), ufw " in out, out
    else:
        assert status == 1, out
        assert f"✗ Die Firewall firewalld (Zone „home“) {finding}" in out, out
        assert ("→ Freigeben mit: sudo firewall-cmd --permanent --zone=home --add-service=flitzbox"
                " && sudo firewall-cmd --reload") in out, out


def test_pruefen_uses_the_default_zone_for_an_interface_without_one(fake_firewalld):
    with PeerHost(local_ip=LAN, peer_ip=PHONE):
        env = fake_firewalld({"zone": "public", "interfaces": [], "services": ["ssh"],
                              "known": {"ssh": [[["22", "tcp"]], []]}})
        status, out = pruefen(env)
    assert status == 1
    # Without the installed service definition: the port and mdns by name.
    assert "(Zone „public“)" in out and "--zone=public --add-port=5757/tcp --add-service=mdns" in out, out


@pytest.mark.parametrize("files,finding", [
    ({"ufw.conf": "ENABLED=no\n"}, None),
    ({"ufw.conf": "ENABLED=yes\n", "user.rules": "### tuple ### allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in\n"},
     "Die Firewall ufw ist aktiv und lässt Port 5757/tcp nicht durch."),
    ({"ufw.conf": "ENABLED=yes\n"}, "darf nur root lesen"),
    ({"ufw.conf": "ENABLED=yes\n",
      "user.rules": "### tuple ### allow any 5757,5353 0.0.0.0/0 any 0.0.0.0/0 Flitzbox - in\n"}, None),
    ({"ufw.conf": "ENABLED=yes\n", "default": 'DEFAULT_INPUT_POLICY="ACCEPT"\n'}, None),
], ids=["disabled", "closed", "unreadable", "allowed", "accepting"])
def test_pruefen_reads_ufw_from_a_test_root(tmp_path, files, finding):
    binary = require_hooks_binary()
    root = tmp_path / "root"
    places = {"ufw.conf": "etc/ufw/ufw.conf", "user.rules": "etc/ufw/user.rules", "default": "etc/default/ufw"}
    for name, text in files.items():
        path = root / places[name]
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (root / "etc/ufw/applications.d").mkdir(parents=True, exist_ok=True)
    (root / "etc/ufw/applications.d/flitzbox").write_text("[Flitzbox]\n")
    with PeerHost(local_ip=LAN, peer_ip=PHONE):
        status, out = pruefen({"FLITZBOX_TEST_UFW_ROOT": str(root)}, binary=binary)
    if finding is None:
        assert status == 0, out
    else:
        assert status == 1, out
        assert finding in out and "→ Freigeben mit: sudo ufw allow Flitzbox" in out, out


def findings_json():
    status, body = request(f"127.0.0.1:{PORT}", "/api/pruefung")
    assert status == 200
    return json.loads(body)


def test_multicast_heard_but_no_request_is_a_finding_until_a_phone_asks(make_flitz, testhooks):
    with PeerHost(local_ip=LAN, peer_ip=PHONE) as peer:
        flitz = make_flitz(env={"FLITZBOX_TEST_QUIET_GRACE_S": "0", **NO_BUS})
        flitz.wait_log("Bonjour aktiv")
        data = findings_json()
        assert data["befunde"] == [] and data["verkehr"]["anfragenAusDemNetz"] == 0, data
        # Loopback requests are the desktop's own, not the LAN's.
        assert request(f"{LAN}:{PORT}")[0] == 200

        zeroconf_browse(peer, timeout=3)  # the phone browses: mDNS queries arrive
        data = findings_json()
        assert data["verkehr"]["mdnsAnfragenAndererGeraete"] > 0, data
        # No phone could have come before a QR code was shown.
        assert data["befunde"] == [] and data["verkehr"]["sekundenSeitQrCode"] is None, data
        assert pruefen({"FLITZBOX_TEST_QUIET_GRACE_S": "0"}, binary=require_hooks_binary())[0] == 0

        assert request(f"127.0.0.1:{PORT}", "/qr")[0] == 200  # the host page shows it
        data = findings_json()
        assert data["verkehr"]["sekundenSeitQrCode"] >= 0, data
        assert [f["art"] for f in data["befunde"]] == ["keine-anfragen"], data
        assert "Client-Isolation" in data["befunde"][0]["rat"]
        status, out = pruefen({"FLITZBOX_TEST_QUIET_GRACE_S": "0"}, binary=require_hooks_binary())
        assert status == 1 and "keine einzige Anfrage aus dem Netz" in out, out
        assert "Flitzbox läuft (PID" in out, out

        # Any request from the LAN counts, even one the guard refuses.
        r = peer.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: evil.example:5757",
                      f"http://{LAN}:{PORT}/api/info"])
        assert r.stdout == b"403"
        data = findings_json()
        assert data["befunde"] == [] and data["verkehr"]["anfragenAusDemNetz"] == 1, data
        status, out = pruefen({"FLITZBOX_TEST_QUIET_GRACE_S": "0"}, binary=require_hooks_binary())
        assert status == 0, out


def test_a_slow_firewalld_holds_up_no_other_request(make_flitz, fake_firewalld):
    # Every firewalld call takes 2 s (the program gives up on each after
    # one). Four local clients (more than the server has loop threads) ask
    # for the findings at once, twice; another asks /api/info meanwhile.
    # Asked on a loop thread, the findings would hold both loop threads for
    # seconds, and most of those answers would wait; on the disk pool, one
    # gathering at a time, /api/info answers as if nothing happened. (The
    # bound is wide for a loaded sanitizer build; its odd hiccup is why it
    # is on the 90th percentile.)
    with PeerHost(local_ip=LAN, peer_ip=PHONE) as peer:
        env = fake_firewalld({"zone": "home", "interfaces": [peer.local_if], "known": KNOWN,
                              "services": ["ssh"], "delay": 2})
        make_flitz(env=env)
        assert request(f"127.0.0.1:{PORT}", "/api/info")[0] == 200
        results, latencies = [], []

        def ask_findings():
            for _ in range(2):
                results.append(request(f"127.0.0.1:{PORT}", "/api/pruefung")[0])

        askers = [threading.Thread(target=ask_findings) for _ in range(4)]
        for t in askers:
            t.start()
        while any(t.is_alive() for t in askers) and len(latencies) < 400:
            began = time.monotonic()
            assert request(f"127.0.0.1:{PORT}", "/api/info")[0] == 200
            latencies.append(time.monotonic() - began)
            time.sleep(0.02)
        for t in askers:
            t.join(timeout=60)
        assert results == [200] * 8, results
        assert len(latencies) > 20, latencies
        latencies.sort()
        assert latencies[int(len(latencies) * 0.9)] < 0.5, latencies


def test_the_findings_route_is_for_the_desktop_user_only(make_flitz):
    with PeerHost(local_ip=LAN, peer_ip=PHONE) as peer:
        make_flitz(env=NO_BUS)
        r = peer.run(["curl", "-s", "-w", "\n%{http_code}", f"http://{LAN}:{PORT}/api/pruefung"])
        assert r.stdout.decode().endswith("nur lokal erlaubt\n\n403"), r.stdout
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s", "-w",
                            "\n%{http_code}", f"http://127.0.0.1:{PORT}/api/pruefung"], capture_output=True, timeout=20)
        assert r.stdout.decode().endswith("\n403"), r.stdout


# ------------------------------------- running containers, blockers first

@pytest.fixture
def running_container():
    """make(bridge name) -> a bridge with 172.17.0.1/16 whose one port is a
    veth to a "container" namespace, both ends up, as with a container
    running."""
    made = []

    def make(bridge):
        sh("ip", "link", "add", bridge, "type", "bridge")
        sh("ip", "addr", "add", "172.17.0.1/16", "dev", bridge)
        sh("ip", "netns", "add", "fbcontainer")
        sh("ip", "link", "add", "vct-host", "type", "veth", "peer", "name", "vct-ct", "netns", "fbcontainer")
        made.append(bridge)
        sh("ip", "link", "set", "vct-host", "master", bridge, "up")
        sh("ip", "netns", "exec", "fbcontainer", "ip", "addr", "add", "172.17.0.2/16", "dev", "vct-ct")
        sh("ip", "netns", "exec", "fbcontainer", "ip", "link", "set", "vct-ct", "up")
        sh("ip", "link", "set", bridge, "up")
        deadline = time.monotonic() + 5
        while "LOWER_UP" not in sh("ip", "link", "show", bridge).stdout and time.monotonic() < deadline:
            time.sleep(0.05)

    yield make
    for bridge in made:
        sh("ip", "link", "del", "vct-host", check=False)
        sh("ip", "link", "del", bridge, check=False)
        sh("ip", "netns", "del", "fbcontainer", check=False)


@pytest.mark.parametrize("bridge", ["docker0", "br-5f2c1a0e", "lxcbr0"])
def test_a_running_containers_bridge_is_no_second_network(running_container, bridge):
    # lxcbr0 is known by its ports alone: a veth, the end of a container.
    with PeerHost(local_ip=LAN, peer_ip=PHONE):
        running_container(bridge)
        assert "state UP" in sh("ip", "link", "show", "vct-host").stdout
        status, out = pruefen()
    assert status == 0, out
    assert "Mehrere Netze" not in out and "172.17.0.1" not in out, out


def test_a_firewall_finding_is_listed_before_any_hint(tmp_path):
    root = tmp_path / "root"
    (root / "etc/ufw").mkdir(parents=True)
    (root / "etc/ufw/ufw.conf").write_text("ENABLED=yes\n")
    (root / "etc/ufw/user.rules").write_text("### tuple ### allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in\n")
    with PeerHost(local_ip=LAN, peer_ip=PHONE), \
            PeerHost(local_ip="10.20.0.1", peer_ip="10.20.0.2", default_route=False):
        status, out = pruefen({"FLITZBOX_TEST_UFW_ROOT": str(root)}, binary=require_hooks_binary())
    assert status == 1, out
    marks = [line for line in out.splitlines() if line.startswith("✗ ")]
    assert len(marks) == 2, out
    assert marks[0].startswith("✗ Die Firewall ufw ist aktiv") and "Mehrere Netze" in marks[1], out
    assert ("Geprüfte Firewalls: firewalld (läuft nicht), ufw (aktiv, sperrt). Andere Firewalls "
            "(eigene nftables- oder iptables-Regeln) sieht diese Prüfung nicht.") in out, out
