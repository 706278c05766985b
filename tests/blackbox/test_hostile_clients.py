"""The server under clients that are broken or hostile: bounded memory,
deadlines and connection caps, seen from outside over real sockets.

Deadline cases run the test-hook build with short deadlines (header 2 s,
idle 3 s, a window of 3 s for the minimum rate of 1 KiB/s) through
FLITZBOX_TEST_DEADLINES_MS; the program itself has 20 s (10 s of them
before the header's minimum rate applies), 30 s and 30 s.
"""
import json
import os
import pathlib
import resource
import selectors
import socket
import stat
import subprocess
import time

import pytest

from conftest import PORT, binary_path, parse_response, read_until_closed, wait_until

HEADER_S, IDLE_S, PROGRESS_S = 2.0, 3.0, 3.0
HOOK_DEADLINES = f"{int(HEADER_S * 1000)},{int(IDLE_S * 1000)},{int(PROGRESS_S * 1000)}"
HOST = f"Host: 127.0.0.1:{PORT}\r\n"
BOUNDARY = "hostileBoundary"
MULTIPART = f"multipart/form-data; boundary={BOUNDARY}"


def raise_own_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def rss_kib(pid) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def wrapped_binary(tmp_path, binary, nofile=None) -> str:
    """A launcher that starts the binary under a lower descriptor limit."""
    script = tmp_path / f"launch-{pathlib.Path(binary).name}"
    lines = ["#!/bin/bash", "set -e"]
    if nofile:
        soft, hard = nofile
        lines += [f"ulimit -Sn {soft}", f"ulimit -Hn {hard}"]
    lines.append(f'exec "{binary}" "$@"')
    script.write_text("\n".join(lines) + "\n")
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return str(script)


@pytest.fixture
def hooked(make_flitz, testhooks):
    """The test-hook build with short deadlines."""
    return make_flitz(env={"FLITZBOX_TEST_DEADLINES_MS": HOOK_DEADLINES})


def connect(src="127.0.0.1", timeout=10.0) -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((src, 0))
    s.connect(("127.0.0.1", PORT))
    return s


def closed_by_server(s: socket.socket, within: float) -> bool:
    """True when the server ends the connection (FIN or reset) within the time."""
    deadline = time.monotonic() + within
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        s.settimeout(left)
        try:
            if s.recv(65536) == b"":
                return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False


def send_until_closed(s: socket.socket, piece: bytes, limit: int) -> int:
    """Sends piece after piece until the server closes or limit bytes went out."""
    sent = 0
    s.settimeout(10)
    try:
        while sent < limit:
            s.sendall(piece)
            sent += len(piece)
    except (BrokenPipeError, ConnectionResetError):
        pass
    return sent


def receiving(name: str) -> bool:
    """True while an upload whose first file is `name` has body bytes in."""
    s = connect()
    with s:
        s.sendall(f"GET /api/transfers HTTP/1.1\r\n{HOST}Connection: close\r\n\r\n".encode())
        status, _, body = parse_response(read_until_closed(s))
    return status == 200 and any(
        u["name"] == name and u["received"] > 0 for u in json.loads(body)["incoming"])


def get_info(src="127.0.0.1", timeout=5.0):
    s = connect(src, timeout)
    with s:
        s.sendall(f"GET /api/info HTTP/1.1\r\n{HOST}Connection: close\r\n\r\n".encode())
        return parse_response(read_until_closed(s))


# --- memory: what a client sends before a handler takes it is bounded ------

FOREIGN_CHUNKED = b"POST /anything HTTP/1.1\r\nHost: evil:1\r\nTransfer-Encoding: chunked\r\n\r\n"
OWN_CHUNKED = f"POST /upload HTTP/1.1\r\n{HOST}Content-Type: {MULTIPART}\r\n" \
              f"Transfer-Encoding: chunked\r\n\r\n".encode()


def stream_until_cut(prefix, endless):
    with connect() as s:
        s.sendall(prefix)
        sent = send_until_closed(s, endless, 64 * 1024 * 1024)
        assert sent < 64 * 1024 * 1024, "the server kept reading"
        assert closed_by_server(s, 5)


@pytest.mark.parametrize("prefix,endless", [
    (FOREIGN_CHUNKED + b"1;", b"a" * 65536),                       # chunk extension without end
    (FOREIGN_CHUNKED + b"1", b";e=v" * 16384),                     # endless list of extensions
    (FOREIGN_CHUNKED + b"0\r\nX-T: ", b"a" * 65536),               # trailer field without end
    (FOREIGN_CHUNKED + b"0\r\n", b"X-T: a\r\n" * 8192),            # endless list of trailers
    (OWN_CHUNKED + b"1;", b"a" * 65536),                           # past the guard, to the handler
    (b"GET / HTTP/1.1\r\nX-Long: ", b"a" * 65536),                 # header line without end
    (b"GET /" , b"a" * 65536),                                     # request line without end
], ids=["chunk-ext", "chunk-ext-list", "trailer", "trailer-list", "own-host-chunk-ext",
        "header-line", "request-line"])
def test_endless_framing_is_cut_without_memory_growth(flitz, prefix, endless):
    # A connection takes turns on every pool thread, and the sanitizer build
    # gives each thread its own allocator cache the first time: one stream
    # first, so what is measured is what a stream costs, not the warm-up.
    stream_until_cut(prefix, endless)
    before = rss_kib(flitz.proc.pid)
    stream_until_cut(prefix, endless)
    grown = rss_kib(flitz.proc.pid) - before
    assert grown < 4 * 1024, f"resident memory grew by {grown} KiB"
    assert get_info()[0] == 200


def test_unread_body_after_refusal_is_drained_only_to_a_bound(flitz):
    endless = b"4000\r\n" + b"z" * 0x4000 + b"\r\n"
    stream_until_cut(FOREIGN_CHUNKED, endless)  # the warm-up, as above
    before = rss_kib(flitz.proc.pid)
    stream_until_cut(FOREIGN_CHUNKED, endless)
    assert rss_kib(flitz.proc.pid) - before < 4 * 1024


# --- framing: a body whose end is unknown ends the connection --------------

SMUGGLED = f"GET /api/info HTTP/1.1\r\n{HOST}\r\n".encode()


@pytest.mark.parametrize("version, coding, status", [
    ("1.1", "identity", 400),
    ("1.1", "xchunked", 400),
    ("1.1", "chunked, identity", 400),
    ("1.1", "gzip, chunked", 501),
    ("1.0", "chunked", 400),
])
def test_a_body_in_another_coding_is_refused_and_the_request_behind_it_never_answered(
        flitz, version, coding, status):
    # A peer that reads this framing otherwise sees the GET as the body (or,
    # behind a chunked form, as the next request): RFC 9112 6.1, 6.3.
    form = part_start("geschmuggelt.txt") + f"inhalt\r\n--{BOUNDARY}--\r\n".encode()
    body = chunk(form) + b"0\r\n\r\n" + SMUGGLED if coding.endswith("chunked") else SMUGGLED
    head = (f"POST /upload HTTP/{version}\r\n{HOST}Content-Type: {MULTIPART}\r\n"
            f"Transfer-Encoding: {coding}\r\n\r\n").encode()
    with connect() as s:
        s.sendall(head + body)
        reply = read_until_closed(s)
    got, headers, _ = parse_response(reply)
    assert got == status, reply
    assert reply.count(b"HTTP/1.") == 1, reply
    assert headers.get("connection", "close").lower() == "close"
    assert list(flitz.downloads.iterdir()) == []
    assert get_info()[0] == 200


# --- deadlines ----------------------------------------------------------------

def test_header_trickled_byte_by_byte_is_cut_at_the_header_deadline(hooked):
    with connect() as s:
        s.sendall(b"G")
        started = time.monotonic()
        cut_at = None
        for b in b"ET / HTTP/1.1\r\nX-Slow: " + b"s" * 100:
            try:
                s.sendall(bytes([b]))
            except (BrokenPipeError, ConnectionResetError):
                cut_at = time.monotonic() - started
                break
            if closed_by_server(s, 0.25):
                cut_at = time.monotonic() - started
                break
        assert cut_at is not None, "a trickled header was never cut"
        assert HEADER_S - 0.5 <= cut_at <= HEADER_S + 2


@pytest.mark.parametrize("first_request", [True, False], ids=["after-a-request", "never-used"])
def test_idle_connection_is_closed_after_the_idle_deadline(hooked, first_request):
    with connect() as s:
        if first_request:
            s.sendall(f"GET /api/info HTTP/1.1\r\n{HOST}\r\n".encode())
            status, _, _ = parse_response(s.recv(65536))
            assert status == 200
        started = time.monotonic()
        assert not closed_by_server(s, IDLE_S - 0.7), "closed before the idle deadline"
        assert closed_by_server(s, 3.0)
        assert IDLE_S - 0.7 <= time.monotonic() - started <= IDLE_S + 3


def multipart_head(length=None, chunked=False) -> bytes:
    framing = "Transfer-Encoding: chunked\r\n" if chunked else f"Content-Length: {length}\r\n"
    return (f"POST /upload HTTP/1.1\r\n{HOST}Content-Type: {MULTIPART}\r\n{framing}\r\n").encode()


def part_start(name: str) -> bytes:
    return (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="files"; filename="{name}"\r\n'
            f"Content-Type: application/octet-stream\r\n\r\n").encode()


def chunk(data: bytes) -> bytes:
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_stalled_upload_is_cut_and_its_partial_file_removed(hooked, chunked):
    data = part_start("halb.bin") + b"x" * 200_000
    with connect() as s:
        s.sendall(multipart_head(10_000_000, chunked) + (chunk(data) if chunked else data))
        # The handler is writing the part; its data stays out of sight until complete.
        assert wait_until(lambda: receiving("halb.bin"), 5)
        started = time.monotonic()
        assert closed_by_server(s, PROGRESS_S + 5), "a stalled body was never cut"
        assert time.monotonic() - started >= PROGRESS_S - 1
    assert wait_until(lambda: not any(hooked.downloads.iterdir()), 3), \
        list(hooked.downloads.iterdir())
    assert get_info()[0] == 200


def test_slow_steady_upload_longer_than_every_deadline_completes(hooked):
    payload = os.urandom(64 * 1024)
    pieces = 10
    body = part_start("langsam.bin") + payload * pieces + f"\r\n--{BOUNDARY}--\r\n".encode()
    head, tail = body[: len(part_start("langsam.bin"))], body[len(part_start("langsam.bin")):]
    started = time.monotonic()
    with connect(timeout=30) as s:
        s.sendall(multipart_head(len(body)) + head)
        step = len(payload)
        for i in range(0, len(tail), step):
            time.sleep(0.6)  # well inside the progress limit, 6 s in all
            s.sendall(tail[i:i + step])
        data = b""
        while b"\r\n\r\n" not in data or not data.endswith(b"gespeichert"):
            b = s.recv(65536)
            if not b:
                break
            data += b
    assert time.monotonic() - started > max(HEADER_S, IDLE_S, PROGRESS_S)
    status, _, reply = parse_response(data)
    assert status == 200 and reply == b"1 Datei(en) gespeichert"
    assert (hooked.downloads / "langsam.bin").read_bytes() == payload * pieces


def test_body_trickled_below_the_minimum_rate_is_cut_though_bytes_keep_coming(hooked):
    with connect() as s:
        s.sendall(multipart_head(10_000_000) + part_start("tropf.bin") + b"x" * 1000)
        assert wait_until(lambda: receiving("tropf.bin"), 5)
        started = time.monotonic()
        cut_at = None
        # Two bytes a second: every one well inside the window, the average far below 1 KiB/s.
        while time.monotonic() - started < PROGRESS_S + 10:
            try:
                s.sendall(b"x")
            except (BrokenPipeError, ConnectionResetError):
                cut_at = time.monotonic() - started
                break
            if closed_by_server(s, 0.5):
                cut_at = time.monotonic() - started
                break
        assert cut_at is not None, "a trickled body was never cut"
        assert PROGRESS_S - 1 <= cut_at <= PROGRESS_S + 5, cut_at
    assert wait_until(lambda: not any(hooked.downloads.iterdir()), 3), \
        list(hooked.downloads.iterdir())


def test_upload_throttled_to_8_kib_a_second_completes(flitz, tmp_path):
    # The program's own deadlines. curl's rate limit sends a full upload
    # buffer at once and then pauses for seconds, as a phone on a poor link
    # stalls now and then: the minimum rate, averaged over its window, must
    # let that through. 160 KiB take twenty seconds.
    data = os.urandom(160 * 1024)
    (tmp_path / "gedrosselt.bin").write_bytes(data)
    started = time.monotonic()
    r = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--limit-rate", "8k",
                        "-H", "Expect:", "-F", f"files=@{tmp_path / 'gedrosselt.bin'}",
                        f"http://127.0.0.1:{PORT}/upload"], capture_output=True, timeout=120)
    took = time.monotonic() - started
    body, _, code = r.stdout.rpartition(b"\n")
    assert code == b"200", r.stdout
    assert body == b"1 Datei(en) gespeichert"
    assert took > 15, took
    assert (flitz.downloads / "gedrosselt.bin").read_bytes() == data


def test_slow_steady_download_longer_than_every_deadline_completes(hooked):
    hooked.outbox.mkdir(parents=True, exist_ok=True)
    content = os.urandom(8 * 1024 * 1024)
    (hooked.outbox / "gross.bin").write_bytes(content)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small receive window keeps the server waiting on the socket, so its
    # progress limit is what is tested, not the kernel's buffers.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
    s.settimeout(10)
    started = time.monotonic()
    with s:
        s.connect(("127.0.0.1", PORT))
        s.sendall(f"GET /outbox/gross.bin HTTP/1.1\r\n{HOST}Connection: close\r\n\r\n".encode())
        got = bytearray()
        while True:
            b = s.recv(64 * 1024)
            if not b:
                break
            got += b
            time.sleep(0.05)
    assert time.monotonic() - started > max(HEADER_S, IDLE_S, PROGRESS_S)
    status, _, body = parse_response(bytes(got))
    assert status == 200
    assert body == content


# --- connection caps ----------------------------------------------------------

def open_many(sources, per_source):
    socks = []
    for src in sources:
        for _ in range(per_source):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((src, 0))
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", PORT))
            except BlockingIOError:
                pass
            socks.append(s)
    return socks


def still_open(socks, settle=1.5):
    """The sockets the server neither closed nor reset within settle seconds."""
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    ended = set()
    deadline = time.monotonic() + settle
    while time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.1):
            sel.unregister(key.fileobj)
            ended.add(key.fileobj)
    sel.close()
    return [s for s in socks if s not in ended]


def test_one_peer_holding_2000_connections_does_not_keep_others_out(make_flitz, monkeypatch, tmp_path):
    assert raise_own_fd_limit() > 2200
    monkeypatch.setenv("FLITZBOX_BIN", wrapped_binary(tmp_path, binary_path(), nofile=(1024, 1024)))
    make_flitz()
    socks = open_many(["127.0.0.2"], 2000)
    try:
        held = still_open(socks)
        # Room for a browser's six and the app's parallel transfers, and
        # far below what would starve the rest.
        assert 6 <= len(held) <= 100, len(held)
        started = time.monotonic()
        status, _, body = get_info("127.0.0.1", timeout=2)
        assert status == 200 and b"flitzbox" in body
        assert time.monotonic() - started < 1.0
    finally:
        for s in socks:
            s.close()


def test_soft_limit_is_raised_and_the_total_cap_refuses_at_once(make_flitz, monkeypatch, tmp_path):
    assert raise_own_fd_limit() > 3600
    # Started under 1024 with room to raise it to 4096: more than 1024
    # connections are then held, up to a cap below the new limit.
    monkeypatch.setenv("FLITZBOX_BIN", wrapped_binary(tmp_path, binary_path(), nofile=(1024, 4096)))
    f = make_flitz()
    sources = [f"127.0.1.{i}" for i in range(1, 141)]
    socks = open_many(sources, 25)  # 3500, within every per-peer cap
    try:
        held = still_open(socks, settle=3)
        assert 1024 < len(held) < 4096 - 64, len(held)
        # The rest were closed at once, not left waiting in the backlog.
        assert len(held) < len(socks), "nothing was refused"
    finally:
        for s in socks:
            s.close()
    # Once they are gone, everyone is served again.
    assert wait_until(lambda: get_info(timeout=2)[0] == 200, 5)
    assert f.proc.poll() is None
