"""The outbox listing under a flood: one machine with 40 addresses pipelines
"GET /api/outbox" of a large outbox from 1,000 connections while the
desktop saves its settings and changes the outbox and a phone uploads.
Every one of them gets through, and the listing follows every change.

The flood runs in a peer namespace as tests/blackbox/peer_load.py; the
phone is the same namespace's own address, a peer of its own.
"""
import json
import os
import pathlib
import subprocess
import sys
import time

from conftest import PORT, request, wait_until
from test_admission import FloodMemory, add_addresses, open_fds, phone_latencies, the_desktop_gets_in
from test_hostile_clients import raise_own_fd_limit
from test_outbox import MULTIPART, multipart
from netns import PeerHost

LOAD = str(pathlib.Path(__file__).with_name("peer_load.py"))
FILES = 3000
SOURCES = 40
PER_SOURCE = 25  # below the per-peer cap of 32: 1,000 connections in all
UPLOAD_BOUNDARY = "phoneBoundary"


def fill_outbox(folder: pathlib.Path, count: int):
    """count empty files with long names: a listing of about 230 KB."""
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        (folder / f"Urlaubsfoto-{i:05d}-aus-dem-grossen-Ordner.jpg").touch()


def listed_names(timeout=60):
    status, headers, body = request("GET", "/api/outbox", timeout=timeout)
    assert status == 200, (status, body[:200])
    assert headers["content-type"] == "application/json"
    return {e["name"] for e in json.loads(body)}


def folder_names(folder: pathlib.Path):
    return {n for n in os.listdir(folder) if not n.startswith(".")}


def phone_upload(phone: PeerHost, name: str, data: bytes):
    body = (f'--{UPLOAD_BOUNDARY}\r\nContent-Disposition: form-data; name="files"; filename="{name}"\r\n'
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + data + \
        f"\r\n--{UPLOAD_BOUNDARY}--\r\n".encode()
    return phone.http("POST", "/upload", body=body, timeout=60,
                      headers={"Content-Type": f"multipart/form-data; boundary={UPLOAD_BOUNDARY}"})


def test_pipelined_listings_from_1000_connections_keep_nobody_out_and_stay_right(make_flitz):
    assert raise_own_fd_limit() > 4000
    with PeerHost() as lan:
        flitz = make_flitz()
        fill_outbox(flitz.outbox, FILES)
        assert len(listed_names()) == FILES
        sources = [f"10.77.0.{100 + i}" for i in range(SOURCES)]
        add_addresses(lan, sources, prefix=24)
        flood = lan.popen([sys.executable, LOAD, "pipeline", lan.local_ip, str(PORT), str(PER_SOURCE), "4",
                           "300", "/api/outbox", *sources],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = flood.stdout.readline()
            assert line.startswith("connected "), line
            assert int(line.split()[1]) >= SOURCES * PER_SOURCE - 10, line
            time.sleep(2)  # every connection has its requests in

            # The desktop's settings save and a phone's upload.
            status, _, body = request("POST", "/api/settings", body=b'{"geraetename":"Lastprobe"}',
                                      headers={"Content-Type": "application/json"}, timeout=60)
            assert status == 200, body
            status, body = phone_upload(lan, "vom-handy.txt", b"Hallo vom Handy")
            assert (status, body) == (200, b"1 Datei(en) gespeichert"), body
            assert (flitz.downloads / "vom-handy.txt").read_bytes() == b"Hallo vom Handy"

            # A file the program puts into the outbox shows in the next listing.
            status, _, body = request("POST", "/outbox", multipart(("neu.txt", b"neu")),
                                      {"Content-Type": MULTIPART}, timeout=60)
            assert (status, body) == (200, b"1 Datei(en) bereitgestellt")
            assert listed_names() == folder_names(flitz.outbox)
            assert "neu.txt" in folder_names(flitz.outbox)

            # A file dropped in by hand changes the folder's times; within the
            # coarse tick of its clock the listing is looked at again shortly.
            (flitz.outbox / "von-hand.txt").write_bytes(b"h")
            assert wait_until(lambda: "von-hand.txt" in listed_names(), timeout=15)
            assert listed_names() == folder_names(flitz.outbox)

            # A removal through the route shows at once.
            status, _, body = request("DELETE", "/outbox/neu.txt", timeout=60)
            assert (status, body) == (200, b"entfernt")
            names = listed_names()
            assert "neu.txt" not in names and names == folder_names(flitz.outbox)
            assert len(names) == FILES + 1
        finally:
            flood.stdin.close()
            out = flood.stdout.read()
            flood.wait(timeout=120)
        answers = dict(kv.split("=") for kv in out.split("answers ")[-1].split())
        print(f"flood answers by status: {answers}")
        # The flood got its listings, and nothing failed but refusals.
        assert int(answers.get("200", 0)) > SOURCES * PER_SOURCE
        assert set(answers) <= {"200", "503", "0"}, answers
        status, _, body = request("GET", "/api/info", timeout=30)
        assert status == 200 and b"Lastprobe" in body


def test_clients_that_never_read_a_large_listing_cost_little_and_keep_nobody_out(make_flitz, tmp_path):
    # 1,280 connections from 64 addresses, four listings of 12,000 files
    # (about 930 KB each) asked on each and never read: one copy per
    # connection would be gigabytes; the shared bytes cost a reference.
    assert raise_own_fd_limit() > 4000
    with PeerHost() as lan:
        flitz = make_flitz(env=FloodMemory.ENV)
        fill_outbox(flitz.outbox, 12_000)
        assert len(listed_names()) == 12_000
        memory, idle_fds = FloodMemory(flitz.proc.pid), open_fds(flitz.proc.pid)
        sources = [f"10.77.0.{100 + i}" for i in range(64)]
        add_addresses(lan, sources, prefix=24)
        holders = lan.popen([sys.executable, LOAD, "nonread", lan.local_ip, str(PORT), "20", "4",
                             "/api/outbox", *sources], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = holders.stdout.readline()
            assert line.startswith("sent ") and int(line.split()[1]) >= 64 * 20 - 10, line
            time.sleep(3)  # every reply has started and stalled
            probe = lan.popen([sys.executable, LOAD, "probe", lan.local_ip, str(PORT), "100", "30"],
                              stdout=subprocess.PIPE, text=True)
            memory.sample()
            for turn in range(2):
                status, body = phone_upload(lan, f"vom-handy-{turn}.txt", b"Hallo vom Handy")
                assert (status, body) == (200, b"1 Datei(en) gespeichert"), body
                the_desktop_gets_in(flitz, tmp_path, turn)
                memory.sample()
            latencies = phone_latencies(probe, 100)
        finally:
            holders.communicate(input="", timeout=60)
        print(f"{memory}; /api/info p99 {latencies[98]:.1f} ms")
        memory.check()
        assert latencies[98] < 1000, latencies
        assert wait_until(lambda: open_fds(flitz.proc.pid) <= idle_fds + 2, 60)
