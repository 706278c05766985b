"""What moves right now: "GET /api/transfers" with the uploads in progress
and the outbox pickups, for the desktop user only."""
import datetime
import json
import socket
import struct
import subprocess
import sys
import time

import pytest
import requests

from conftest import PORT
from netns import PeerHost
from test_local_user import ask

BOUNDARY = "----flitzHeld"
HEAD = (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="files"; filename="Foto.heic"\r\n'
        "Content-Type: application/octet-stream\r\n\r\n").encode()
DATA = b"x" * 200_000
TAIL = f"\r\n--{BOUNDARY}--\r\n".encode()
FIRST = 50_000  # body bytes sent before the upload is held

# Runs in the peer namespace: sends the request head and the first FIRST
# body bytes, prints "held", waits for a line on stdin, sends the rest and
# prints the status line of the answer.
HELD_CLIENT = r"""
import socket, sys
host, port, first = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body = sys.stdin.buffer.read(int(sys.argv[4]))
s = socket.create_connection((host, port), timeout=20)
s.sendall(("POST /upload HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
           "Content-Length: %d\r\n\r\n" % (host, port, sys.argv[5], len(body))).encode() + body[:first])
print("held", flush=True)
sys.stdin.buffer.readline()
s.sendall(body[first:])
print(s.recv(4096).split(b"\r\n")[0].decode(), flush=True)
"""


def transfers(flitz):
    r = requests.get(flitz.base + "/api/transfers", timeout=10)
    assert r.status_code == 200
    assert r.headers["content-type"].startswith("application/json")
    return r.json()


def wait_for(fn, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def rfc3339(text):
    assert text.endswith("Z"), text
    return datetime.datetime.fromisoformat(text[:-1][:26]).replace(tzinfo=datetime.timezone.utc)


def test_a_held_upload_from_a_phone_is_listed_for_the_desktop_user_only(make_flitz):
    body = HEAD + DATA + TAIL
    with PeerHost() as peer:
        flitz = make_flitz()
        assert transfers(flitz) == {"incoming": [], "pickups": []}
        before = datetime.datetime.now(datetime.timezone.utc)
        client = peer.popen([sys.executable, "-c", HELD_CLIENT, peer.local_ip, str(PORT), str(FIRST),
                             str(len(body)), BOUNDARY],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            client.stdin.write(body)
            client.stdin.flush()
            assert client.stdout.readline() == b"held\n"
            now = wait_for(lambda: [u for u in transfers(flitz)["incoming"] if u["received"] == FIRST],
                           "the held upload's first bytes")
            assert len(now) == 1
            upload = now[0]
            assert list(upload) == ["peer", "name", "files", "received", "total", "started"]
            assert upload["peer"] == peer.peer_ip
            assert upload["name"] == "Foto.heic"
            assert upload["files"] == 1
            assert upload["total"] == len(body)
            started = rfc3339(upload["started"])
            assert before - datetime.timedelta(seconds=1) <= started <= datetime.datetime.now(datetime.timezone.utc)

            # The list hints that something runs, for the page's cheap check.
            hint = requests.get(flitz.base + "/api/received", timeout=10).headers["flitzbox-transfers"]
            assert hint == "incoming=1; pickups=0"

            other = ask(True, "GET", "/api/transfers")
            assert (other["status"], other["body"]) == (403, "nur lokal erlaubt\n")
            assert peer.http("GET", "/api/transfers")[0] == 403

            client.stdin.write(b"go\n")
            client.stdin.flush()
            assert client.stdout.readline().startswith(b"HTTP/1.1 200")
        finally:
            client.kill()
            client.wait()
        assert transfers(flitz)["incoming"] == []
        received = requests.get(flitz.base + "/api/received", timeout=10)
        assert [e["name"] for e in received.json()] == ["Foto.heic"]
        assert received.headers["flitzbox-transfers"] == "incoming=0; pickups=0"
        flitz.stop()


def test_a_broken_off_upload_leaves_no_entry(flitz):
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:5757\r\n"
                  b"Content-Type: multipart/form-data; boundary=" + BOUNDARY.encode() +
                  b"\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  b"%x\r\n" % len(HEAD) + HEAD + b"\r\n")
        # The entry exists from the request's start; its name once the part has begun.
        upload = wait_for(lambda: [u for u in transfers(flitz)["incoming"] if u["name"]], "the chunked upload")[0]
        assert (upload["name"], upload["total"], upload["peer"]) == ("Foto.heic", None, "127.0.0.1")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    wait_for(lambda: transfers(flitz)["incoming"] == [], "the entry to go")


def pickups(flitz):
    return {p["name"]: p["count"] for p in transfers(flitz)["pickups"]}


def settled_pickups(flitz, want, within=3.0):
    """The pickups once they equal want, or as they are after `within`
    seconds: a pickup is written down after the reply's last byte has left,
    and the client may have read that byte before the server resumes."""
    end = time.monotonic() + within
    while (got := pickups(flitz)) != want and time.monotonic() < end:
        time.sleep(0.05)
    return got


def get(flitz, name, headers=None, method="GET"):
    r = requests.request(method, f"{flitz.base}/outbox/{name}", headers=headers or {}, timeout=30)
    assert r.status_code in (200, 206), r.status_code
    return r


def test_whole_gets_and_covering_ranges_count_as_pickups(make_flitz):
    with PeerHost() as peer:
        flitz = make_flitz()
        (flitz.outbox / "Bericht.pdf").write_bytes(bytes(range(256)) * 40)  # 10240 bytes
        (flitz.outbox / "leer.txt").write_bytes(b"")
        get(flitz, "Bericht.pdf", method="HEAD")
        get(flitz, "Bericht.pdf", {"Range": "bytes=0-5119"})
        assert pickups(flitz) == {}
        # The other half from another host does not complete this one's copy.
        assert peer.http("GET", "/outbox/Bericht.pdf", headers={"Range": "bytes=5120-"})[0] == 206
        assert pickups(flitz) == {}
        get(flitz, "Bericht.pdf", {"Range": "bytes=5000-6000,6001-"})
        assert pickups(flitz) == {"Bericht.pdf": 1}
        assert peer.http("GET", "/outbox/Bericht.pdf")[0] == 200
        get(flitz, "leer.txt")
        assert pickups(flitz) == {"Bericht.pdf": 2, "leer.txt": 1}
        everything = transfers(flitz)["pickups"]
        assert [list(p) for p in everything] == [["name", "count", "last"]] * 2
        assert everything[0]["name"] == "leer.txt"  # the most recent first
        assert rfc3339(everything[0]["last"]) >= rfc3339(everything[1]["last"])
        # The outbox listing keeps exactly its three keys.
        listing = requests.get(flitz.base + "/api/outbox", timeout=10).json()
        assert {tuple(e) for e in listing} == {("name", "size", "modified")}
        # One log line per complete pickup, none for the halves.
        flitz.wait_log("Abgeholt: leer.txt")
        assert [l for l in flitz.log_lines() if l.startswith("Abgeholt: ")] == [
            "Abgeholt: Bericht.pdf", "Abgeholt: Bericht.pdf", "Abgeholt: leer.txt"]
        flitz.stop()


def test_a_download_cut_off_by_the_client_is_no_pickup(flitz):
    size = 48 << 20  # far more than both socket buffers hold
    (flitz.outbox / "gross.bin").write_bytes(b"\0" * size)
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.sendall(b"GET /outbox/gross.bin HTTP/1.1\r\nHost: 127.0.0.1:5757\r\n\r\n")
        got = 0
        while got < size // 2:
            chunk = s.recv(1 << 20)
            assert chunk
            got += len(chunk)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    time.sleep(0.5)
    assert pickups(flitz) == {}
    assert len(get(flitz, "gross.bin").content) == size
    assert pickups(flitz) == {"gross.bin": 1}


def test_a_file_replaced_or_deleted_under_its_name_starts_afresh(flitz):
    path = flitz.outbox / "a.txt"
    path.write_bytes(b"erste Fassung")
    get(flitz, "a.txt")
    get(flitz, "a.txt")
    assert settled_pickups(flitz, {"a.txt": 2}) == {"a.txt": 2}
    hint = requests.get(flitz.base + "/api/received", timeout=10).headers["flitzbox-transfers"]

    replacement = flitz.outbox / "a.txt.neu"
    replacement.write_bytes(b"zweite Fassung, anders lang")
    replacement.rename(path)
    assert pickups(flitz) == {}
    assert requests.get(flitz.base + "/api/received", timeout=10).headers["flitzbox-transfers"] != hint
    get(flitz, "a.txt")
    assert settled_pickups(flitz, {"a.txt": 1}) == {"a.txt": 1}

    assert requests.delete(flitz.base + "/outbox/a.txt", timeout=10).status_code == 200
    assert pickups(flitz) == {}
    path.write_bytes(b"erste Fassung")
    assert pickups(flitz) == {}
