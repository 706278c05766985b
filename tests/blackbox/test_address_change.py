"""The phone address follows the LAN address while the program runs.

The program (the test-hook build, which checks the address every 150 ms
instead of every minute) gets its LAN address from a veth pair in the
private namespace; the tests move that address with `ip addr` and then ask
over loopback with the Host header a phone would send.
"""
import json
import subprocess
import time

import pytest

import conftest
from conftest import PORT
from netns import PeerHost, sh
from png_tools import zbar

CHECK_MS = "150"
START = "10.77.0.1"
MOVED = "10.88.0.1"


@pytest.fixture
def peer():
    with PeerHost(local_ip=START) as p:
        yield p


def request(host, method="GET", path="/api/info", headers=None):
    """(status, body) of one request over loopback carrying `Host: host:5757`."""
    status, _, body = conftest.request(method, path, headers={"Host": f"{host}:{PORT}", **(headers or {})},
                                       timeout=10)
    return status, body


def qr_text(tmp_path, path="/qr") -> str:
    status, png = request("127.0.0.1", path=path)
    assert status == 200
    return zbar(png, tmp_path)


def host_page() -> str:
    status, body = request("127.0.0.1", path="/host")
    assert status == 200
    return body.decode()


def move_address(peer, old, new):
    sh("ip", "addr", "add", f"{new}/24", "dev", peer.local_if)
    sh("ip", "addr", "del", f"{old}/24", "dev", peer.local_if)


def wait_checks(n=5):
    """Long enough for the watcher to look at the address several times."""
    time.sleep(n * int(CHECK_MS) / 1000)


def assert_phone_address(tmp_path, ip):
    url = f"http://{ip}:{PORT}"
    assert qr_text(tmp_path) == url
    # The pickup page's address follows the same way.
    assert qr_text(tmp_path, "/qr/abholen") == url + "/abholen"
    page = host_page()
    # The page carries the phone URL once; its pickup card builds the pickup
    # address from it (the browser tests read that card).
    assert url in page
    assert "__PHONEURL__" not in page


def test_new_address_is_allowed_shown_and_encoded(peer, make_flitz, testhooks, tmp_path):
    flitz = make_flitz(env={"FLITZBOX_TEST_ADDRESS_CHECK_MS": CHECK_MS})
    flitz.wait_log(f"Flitzbox läuft – iPhone: http://{START}:{PORT}")
    assert request(MOVED) == (403, "ungültiger Host\n".encode())
    assert_phone_address(tmp_path, START)

    move_address(peer, START, MOVED)
    flitz.wait_log(f"LAN-IP geändert: {START} -> {MOVED}, Bonjour wird neu angemeldet")

    assert request(MOVED)[0] == 200
    assert request(START)[0] == 200, "the start-up address stays allowed"
    for host in ("127.0.0.1", "localhost", "[::1]"):
        assert request(host)[0] == 200, host
    assert request("10.99.0.1") == (403, "ungültiger Host\n".encode())
    # The Origin test reads the same set.
    assert request("localhost", "POST", "/qr", {"Origin": f"http://{MOVED}:{PORT}"})[0] == 200
    assert request("localhost", "POST", "/qr", {"Origin": "http://10.99.0.1:5757"}) == (
        403, "ungültiger Origin\n".encode())
    assert_phone_address(tmp_path, MOVED)
    assert START not in host_page()

    # Losing the network: lanIP falls back to 127.0.0.1, which changes nothing.
    sh("ip", "addr", "del", f"{MOVED}/24", "dev", peer.local_if)
    sh("ip", "route", "del", "default", "dev", peer.local_if, check=False)
    wait_checks()
    assert request(MOVED)[0] == 200
    assert_phone_address(tmp_path, MOVED)

    # No log line beyond the watcher's own, and the start-up line unchanged.
    lines = flitz.log_lines()
    assert sum("LAN-IP geändert" in l for l in lines) == 1, lines
    assert lines.count(f"Flitzbox läuft – iPhone: http://{START}:{PORT}") == 1, lines


def test_an_address_found_after_a_start_without_network_becomes_the_phone_address(
        make_flitz, testhooks, tmp_path):
    flitz = make_flitz(env={"FLITZBOX_TEST_ADDRESS_CHECK_MS": CHECK_MS})
    flitz.wait_log(f"Flitzbox läuft – iPhone: http://127.0.0.1:{PORT}")
    assert_phone_address(tmp_path, "127.0.0.1")

    with PeerHost(local_ip=START):
        flitz.wait_log(f"LAN-IP geändert: 127.0.0.1 -> {START}")
        assert request(START)[0] == 200
        assert_phone_address(tmp_path, START)


# The release build, which looks by itself only once a minute: what follows
# an address within seconds is the kernel's report of the change.

def test_an_address_that_comes_up_is_the_phone_url_within_seconds(make_flitz, tmp_path):
    flitz = make_flitz()
    flitz.wait_log(f"Flitzbox läuft – iPhone: http://127.0.0.1:{PORT}")
    with PeerHost(local_ip=START):
        flitz.wait_log(f"LAN-IP geändert: 127.0.0.1 -> {START}", timeout=3)
        assert_phone_address(tmp_path, START)
        # The host page loaded before reads the new address from here.
        status, body = request("127.0.0.1", path="/api/pruefung")
        assert status == 200
        assert json.loads(body)["handyUrl"] == f"http://{START}:{PORT}"


def test_a_burst_of_twenty_changes_makes_one_decision(peer, make_flitz):
    flitz = make_flitz()
    flitz.wait_log(f"Flitzbox läuft – iPhone: http://{START}:{PORT}")
    # The address moves ten times, each move an add and a delete: twenty
    # changes, fed line by line to one `ip` about 50 ms apart.
    steps, last = [], START
    for n in range(1, 11):
        new = f"10.77.{n}.1"
        steps += [f"addr add {new}/24 dev {peer.local_if}", f"addr del {last}/24 dev {peer.local_if}"]
        last = new
    ip = subprocess.Popen(["ip", "-batch", "-"], stdin=subprocess.PIPE, text=True)
    for step in steps:
        ip.stdin.write(step + "\n")
        ip.stdin.flush()
        time.sleep(0.05)
    ip.stdin.close()
    assert ip.wait(timeout=10) == 0
    flitz.wait_log(f"LAN-IP geändert: {START} -> {last}, Bonjour wird neu angemeldet", timeout=5)
    time.sleep(1.5)  # any later decision would have been made by now
    lines = flitz.log_lines()
    assert sum("LAN-IP geändert" in l for l in lines) == 1, lines
