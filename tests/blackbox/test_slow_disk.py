"""A slow target disk holds up only the uploads that write to it.

The test-hook build pauses before every write of upload data
(FLITZBOX_TEST_WRITE_DELAY_MS), as a USB stick or a network share would;
nothing else gets slower. Eight uploads wait on that disk at once while a
phone on the LAN asks "/api/info" and the desktop loads its host page.
"""
import hashlib
import http.client
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

import pytest

from conftest import PORT, ROOT, request
from netns import PeerHost

LOAD = str(pathlib.Path(__file__).with_name("peer_load.py"))
BOUNDARY = "slowDiskBoundary"
MULTIPART = f"multipart/form-data; boundary={BOUNDARY}"
MiB = 1024 * 1024
WRITE_DELAY_MS = 200
UPLOADS = 8
PROBES = 100  # p99 of 100 leaves one answer to the scheduler of a shared machine
P99_LIMIT_MS = 50


def hooks_binary() -> pathlib.Path:
    path = pathlib.Path(os.environ.get("FLITZBOX_TESTHOOKS_BIN",
                                       ROOT / "build" / "flitzbox-testhooks")).resolve()
    if not path.exists():
        pytest.skip(f"{path} not built")
    return path


def upload_body(name: str, data: bytes) -> bytes:
    return (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="files"; filename="{name}"\r\n'
            "Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{BOUNDARY}--\r\n".encode()


def p99(latencies):
    ordered = sorted(latencies)
    return ordered[max(0, -(-len(ordered) * 99 // 100) - 1)]


def host_page_latencies(count: int):
    """Milliseconds per "GET /host" on one keep-alive connection."""
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    out = []
    try:
        for _ in range(count):
            started = time.monotonic()
            conn.request("GET", "/host")
            res = conn.getresponse()
            res.read()
            assert res.status == 200
            out.append((time.monotonic() - started) * 1000)
            time.sleep(0.01)
    finally:
        conn.close()
    return out


def test_info_and_host_page_stay_quick_while_eight_uploads_wait_for_a_slow_disk(make_flitz, monkeypatch):
    monkeypatch.setenv("FLITZBOX_BIN", str(hooks_binary()))
    # 2 MiB each: at least eight writes of one read window (256 KiB), so
    # every upload waits on the disk for seconds, well past the probes.
    payloads = [os.urandom(2 * MiB + i) for i in range(UPLOADS)]
    results = [None] * UPLOADS
    finished_at = [None] * UPLOADS

    def send(i):
        body = upload_body(f"langsam-{i}.bin", payloads[i])
        results[i] = request("POST", "/upload", body, {"Content-Type": MULTIPART}, timeout=120)
        finished_at[i] = time.monotonic()

    with PeerHost() as phone:
        f = make_flitz(env={"FLITZBOX_TEST_WRITE_DELAY_MS": str(WRITE_DELAY_MS)})
        senders = [threading.Thread(target=send, args=(i,)) for i in range(UPLOADS)]
        for t in senders:
            t.start()
        try:
            # Every upload has written its first window (the delay is past)
            # before the clock starts.
            time.sleep(2 * WRITE_DELAY_MS / 1000)
            started = time.monotonic()
            probe = phone.popen([sys.executable, LOAD, "probe", phone.local_ip, str(PORT), str(PROBES), "10"],
                                stdout=subprocess.PIPE, text=True)
            host = host_page_latencies(PROBES)
            info_lines = probe.communicate(timeout=60)[0].split()
            measured_until = time.monotonic()
        finally:
            for t in senders:
                t.join(timeout=90)

    assert "failed" not in info_lines, info_lines
    info = [float(x) for x in info_lines]
    assert len(info) == PROBES and len(host) == PROBES
    print(f"with {UPLOADS} uploads on a disk of {WRITE_DELAY_MS} ms writes: "
          f"/api/info median {statistics.median(info):.1f} ms, p99 {p99(info):.1f} ms; "
          f"/host median {statistics.median(host):.1f} ms, p99 {p99(host):.1f} ms; "
          f"uploads took {max(finished_at) - started:.1f} s after the probes began")
    # The measurement ran while the uploads were still waiting on the disk.
    assert all(t is not None and t > measured_until for t in finished_at), (started, measured_until, finished_at)
    assert p99(info) <= P99_LIMIT_MS, info
    assert p99(host) <= P99_LIMIT_MS, host

    for i, (status, _, reply) in enumerate(results):
        assert (status, reply) == (200, b"1 Datei(en) gespeichert"), i
        stored = f.downloads / f"langsam-{i}.bin"
        assert hashlib.sha256(stored.read_bytes()).digest() == hashlib.sha256(payloads[i]).digest(), i
