"""Admission and fairness seen from other hosts: one machine with many
addresses, a full connection table, senders whose bytes are always ready,
and what a chunked upload costs in file writes.

Peers are network namespaces joined to the test's own by veth pairs
(netns.PeerHost); the load runs there as tests/blackbox/peer_load.py.
"""
import os
import pathlib
import resource
import socket
import statistics
import subprocess
import sys
import time

import pytest

from conftest import PORT, binary_path, parse_response, read_until_closed, request, wait_until
from netns import PeerHost
from test_hostile_clients import closed_by_server, get_info, raise_own_fd_limit, rss_kib, wrapped_binary
from test_send_command import senden

LOAD = str(pathlib.Path(__file__).with_name("peer_load.py"))
HOST = f"Host: 127.0.0.1:{PORT}\r\n"


def info_from(peer: PeerHost, timeout=5):
    return peer.http("GET", "/api/info", timeout=timeout)


def add_addresses(peer: PeerHost, addresses, prefix=64):
    batch = "".join(f"addr add {a}/{prefix} dev {peer.peer_if} nodad\n" for a in addresses)
    r = peer.run(["ip", "-batch", "-"], input=batch.encode(), timeout=60)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("scope", ["global", "link-local"])
def test_one_machine_with_480_addresses_keeps_neither_phone_nor_desktop_out(make_flitz, scope):
    assert raise_own_fd_limit() > 16000
    # The phone's network is the program's LAN (the default route), so the
    # phone is one the program answers; the attacker sits on a second link.
    with PeerHost() as phone, PeerHost("10.78.0.1", "10.78.0.2", default_route=False) as attacker:
        make_flitz()
        if scope == "global":
            subprocess.run(["ip", "addr", "add", "fd77::1/64", "dev", attacker.local_if, "nodad"],
                           check=True)
            server, ifname = "fd77::1", "-"
            sources = [f"fd77::{0x100 + i:x}" for i in range(480)]
        else:
            # Link-local addresses need no router: any machine on the link
            # may take as many as it likes.
            subprocess.run(["ip", "addr", "add", "fe80::1/64", "dev", attacker.local_if, "nodad"],
                           check=True)
            server, ifname = "fe80::1", attacker.peer_if
            sources = [f"fe80::77:{0x100 + i:x}" for i in range(480)]
        add_addresses(attacker, sources)
        holder = attacker.popen([sys.executable, LOAD, "hold", server, str(PORT), "32", ifname,
                                 *sources], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = holder.stdout.readline()
            assert line.startswith("held "), line
            held = int(line.split()[1])
            # The whole machine is one peer: one cap's worth, not 480.
            assert 6 <= held <= 32, held
            status, body = info_from(phone)
            assert status == 200 and b"flitzbox" in body
            status, _, body = get_info("127.0.0.1", timeout=2)
            assert status == 200 and b"flitzbox" in body
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)


def keep_alive_request(s: socket.socket):
    s.sendall(f"GET /api/info HTTP/1.1\r\n{HOST}\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data or not data.rstrip().endswith(b"}"):
        got = s.recv(65536)
        assert got, "closed before the answer"
        data += got
    assert data.startswith(b"HTTP/1.1 200")


def test_full_table_admits_a_phone_by_closing_the_longest_idle_connection(make_flitz, monkeypatch,
                                                                        tmp_path):
    # Under a descriptor limit of 256 the table holds (256 - 64) / 2 = 96
    # descriptors, 8 of them kept for loopback peers: 88 idle connections
    # fill it for everyone else.
    monkeypatch.setenv("FLITZBOX_BIN", wrapped_binary(tmp_path, binary_path(), nofile=(256, 256)))
    phone = PeerHost().__enter__()
    make_flitz()
    socks = []
    try:
        for i in range(88):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(5)
            s.bind((f"127.0.1.{1 + i // 22}", 0))
            s.connect(("127.0.0.1", PORT))
            keep_alive_request(s)
            socks.append(s)
            time.sleep(0.01)  # a clear order of idleness
        status, body = info_from(phone)
        assert status == 200 and b"flitzbox" in body
        assert closed_by_server(socks[0], 3), "the longest-idle connection was kept"
        # Only as many as were needed made room; the rest still serve.
        for s in socks[2:]:
            keep_alive_request(s)
    finally:
        for s in socks:
            s.close()
        phone.__exit__(None, None, None)


def run_load(peer: PeerHost, kind: str, count: int, seconds: float, lan_ip: str):
    return peer.popen([sys.executable, LOAD, "stream", peer.local_ip, str(PORT), kind, str(count),
                       str(seconds), lan_ip], stdout=subprocess.PIPE, text=True)


# Every connection gives the others a turn after each window it reads (for
# a chunked body: a window of raw bytes, whatever share of it is framing),
# so no number of fast senders keeps a phone's answers waiting. Prints its
# figures; the bound catches a connection that holds a thread, not speed.
@pytest.mark.parametrize("chunk_streams", [8, 16])
def test_fast_senders_leave_a_phone_its_answers(make_flitz, chunk_streams):
    seconds = 6
    with PeerHost() as phone, PeerHost("10.78.0.1", "10.78.0.2", default_route=False) as senders:
        make_flitz()
        loads = [run_load(senders, "chunks", chunk_streams, seconds, phone.local_ip),
                 run_load(senders, "length", 8, seconds, phone.local_ip)]
        try:
            time.sleep(1)  # the senders are at full speed
            probe = phone.run([sys.executable, LOAD, "probe", phone.local_ip, str(PORT), "100",
                               "20"], timeout=60)
            lines = probe.stdout.decode().split()
        finally:
            sent = [int(p.communicate(timeout=60)[0].split()[1]) for p in loads]
    assert "failed" not in lines, " ".join(lines)
    latencies = sorted(float(x) for x in lines)
    assert len(latencies) == 100
    p99 = latencies[98]
    print(f"/api/info under {chunk_streams} chunk streams + 8 uploads: "
          f"median {statistics.median(latencies):.1f} ms, p99 {p99:.1f} ms, max {latencies[-1]:.1f} ms; "
          f"sent {sent[0] / 1e6:.1f} MB chunked, {sent[1] / 1e6:.1f} MB with Content-Length")
    assert sent[0] > 0 and sent[1] > 0
    # 100 ms on a quiet machine; the sanitizer build on a shared two-core
    # machine gets a wider bound (the figures are printed above).
    assert p99 < 1000, latencies


def chunked_upload(name: str, data: bytes) -> bytes:
    boundary = "writeCountBoundary"
    part = (f'--{boundary}\r\nContent-Disposition: form-data; name="files"; filename="{name}"\r\n'
            f"Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    head = (f"POST /upload HTTP/1.1\r\n{HOST}Content-Type: multipart/form-data; boundary={boundary}\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n").encode()
    body = b"".join(b"1\r\n" + data[i:i + 1] + b"\r\n" for i in range(len(data)))
    return (head + f"{len(part):x}\r\n".encode() + part + b"\r\n" + body +
            f"{len(tail):x}\r\n".encode() + tail + b"\r\n0\r\n\r\n")


def test_body_in_one_byte_chunks_is_written_in_few_large_writes(flitz, tmp_path):
    data = os.urandom(100_000)
    trace = tmp_path / "writes.txt"
    # -y names each descriptor's file, so only writes into the download
    # folder are counted.
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-y", "-e", "trace=write,writev,pwrite64,pwritev",
                               "-o", str(trace), "-p", str(flitz.proc.pid)],
                              stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while not trace.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1)  # attached to every thread
        s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        with s:
            s.sendall(chunked_upload("einzeln.bin", data))
            status, _, reply = parse_response(read_until_closed(s))
        assert status == 200, reply
    finally:
        tracer.terminate()
        tracer.wait(timeout=10)
    assert (flitz.downloads / "einzeln.bin").read_bytes() == data
    downloads = str(flitz.downloads.resolve())
    writes = [line for line in trace.read_text().splitlines() if downloads in line]
    assert 0 < len(writes) <= 40, f"{len(writes)} writes:\n" + "\n".join(writes[:50])


# --- many addresses of the phones' own /24 --------------------------------------

def share_the_phones_slash24(attacker: PeerHost, count: int):
    """count addresses of the phones' /24 (10.77.0.64 on) that live on the
    attacker's link: any machine of a LAN may answer ARP for unused
    addresses of its /24. The program reaches them by more specific routes."""
    sources = [f"10.77.0.{64 + i}" for i in range(count)]
    add_addresses(attacker, sources, prefix=32)
    attacker.exec_ok(["ip", "route", "add", "10.77.0.1/32", "dev", attacker.peer_if])
    for net in ("10.77.0.64/26", "10.77.0.128/26")[:(count + 63) // 64]:
        subprocess.run(["ip", "route", "add", net, "dev", attacker.local_if], check=True)
    return sources


def open_fds(pid) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def the_desktop_gets_in(f, folder: pathlib.Path, turn: int):
    """The host page, a settings save (a rename) and `flitzbox senden`, each on
    a new loopback connection. The bounds are wide: what is asserted is that
    they get in (the sanitizer build on a loaded two-core machine takes
    seconds where the release build takes milliseconds)."""
    assert request("GET", "/host", timeout=15)[0] == 200
    status, _, reply = request("POST", "/api/settings", body=f'{{"geraetename":"Tisch {turn}"}}'.encode(),
                               headers={"Content-Type": "application/json"}, timeout=15)
    assert status == 200, reply
    note = folder / f"notiz-{turn}.txt"
    note.write_bytes(f"Notiz {turn}".encode())
    r = senden(note, timeout=30)
    assert r.returncode == 0, r.stderr.decode()
    assert (f.outbox / note.name).read_bytes() == note.read_bytes()


def phone_latencies(probe: subprocess.Popen, count: int):
    """The probe's answers in ms, sorted; every request answered."""
    lines = probe.communicate(timeout=120)[0].split()
    assert "failed" not in lines, " ".join(lines)
    assert len(lines) == count
    return sorted(float(x) for x in lines)


class FloodMemory:
    """The program's resident memory during a flood, against its idle figure.

    A flood may make the program spend at most 64 MiB above what it holds
    idle (the release build stays within a few MiB). In the sanitizer build
    every allocation also carries redzones and shadow memory, which g++ 14's
    runtime makes larger than g++ 12's: twice the bound there. Memory that
    build holds back after it was freed (to catch late uses) is not the
    program's: start the program with ENV to keep that small."""

    ENV = {"ASAN_OPTIONS": "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"}

    def __init__(self, pid):
        self.pid = pid
        self.idle = self.peak = rss_kib(pid)
        sanitized = "libasan" in pathlib.Path(f"/proc/{pid}/maps").read_text()
        self.bound = 64 * 1024 * (2 if sanitized else 1)

    def sample(self):
        self.peak = max(self.peak, rss_kib(self.pid))

    def __str__(self):
        return f"RSS {self.idle} KiB idle, {self.peak} KiB at most"

    def check(self):
        assert self.peak - self.idle < self.bound, str(self)


def phone_upload(phone: PeerHost, path: pathlib.Path):
    r = phone.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-m", "30",
                   "-H", f"Host: {phone.local_ip}:{PORT}", "-F", f"files=@{path}",
                   f"http://{phone.local_ip}:{PORT}/upload"], timeout=40)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code or 0), body


# One machine with 64 (or 128) addresses of the phones' /24, 32 connections
# from each: stalled uploads that send a body byte now and then (each holds
# its part file), or headers trickled a byte at a time. Under a descriptor
# limit of 1024 the table holds 472 (and 8 for loopback), so either fills it
# many times over. A phone of the same /24 and the desktop still get in:
# the newcomer closes the slowest connection of the address that holds the
# most; a phone's keep-alive connection between two requests is never
# closed for an address that holds as much as the phone; loopback has its
# reserve, and the backlog is taken in batches, so the desktop's new
# connections are not left waiting behind the attackers' reconnects.
@pytest.mark.parametrize("kind,addresses", [("stall", 64), ("trickle", 128)])
def test_many_addresses_of_the_phones_slash24_keep_neither_phone_nor_desktop_out(
        make_flitz, monkeypatch, tmp_path, kind, addresses):
    assert raise_own_fd_limit() > 8000
    monkeypatch.setenv("FLITZBOX_BIN", wrapped_binary(tmp_path, binary_path(), nofile=(1024, 1024)))
    upload = tmp_path / "vom-handy.bin"
    upload.write_bytes(os.urandom(200_000))
    with PeerHost() as phone, PeerHost("10.79.0.1", "10.79.0.2", default_route=False) as attacker:
        sources = share_the_phones_slash24(attacker, addresses)
        f = make_flitz(env=FloodMemory.ENV)
        idle_fds = open_fds(f.proc.pid)
        memory = FloodMemory(f.proc.pid)
        hostile = attacker.popen([sys.executable, LOAD, "hostile", kind, phone.local_ip, str(PORT), "32",
                                  "5", *sources], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = hostile.stdout.readline()
            assert line.startswith("ready "), line
            # Many are in; how many at this instant depends on how the
            # evictions and the attackers' retries fall (177 to 400 seen on
            # a loaded machine). The log line is what says the table is taken.
            assert int(line.split()[1]) > 100, line
            f.wait_log("belegt); am meisten belegen 10.77.0.0/24", timeout=10)
            probe = phone.popen([sys.executable, LOAD, "probe", phone.local_ip, str(PORT), "100", "50"],
                                stdout=subprocess.PIPE, text=True)
            for turn in range(3):
                status, body = phone_upload(phone, upload)
                assert (status, body) == (200, b"1 Datei(en) gespeichert")
                the_desktop_gets_in(f, tmp_path, turn)
                memory.sample()
            latencies = phone_latencies(probe, 100)
        finally:
            done = hostile.communicate(input="", timeout=60)[0]
        print(f"{kind} x {addresses} addresses ({done.strip()}): /api/info median "
              f"{statistics.median(latencies):.1f} ms, p99 {latencies[98]:.1f} ms; "
              f"{memory}")
        # 1 s for the sanitizer build on a loaded two-core machine.
        assert latencies[98] < 1000, latencies
        memory.check()
        # Nothing is left open once the machine has gone, and no part file stays.
        assert wait_until(lambda: open_fds(f.proc.pid) <= idle_fds + 2, 30), (open_fds(f.proc.pid), idle_fds)
        stored = sorted(p.name for p in f.downloads.iterdir())
        assert stored == ["vom-handy (1).bin", "vom-handy (2).bin", "vom-handy.bin"], stored
        assert f.proc.poll() is None
