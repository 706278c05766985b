"""Fixtures that start the real binary.

Every test process runs inside a private network namespace (tests/in-netns.sh);
the fixtures refuse to start the program anywhere else, because it announces
itself by multicast on every interface it sees.
"""
import http.client
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PORT = 5757
BASE = f"http://127.0.0.1:{PORT}"

# The helpers both Python suites share (tests/*.py).
sys.path.insert(0, str(ROOT / "tests"))


def binary_path() -> pathlib.Path:
    return pathlib.Path(os.environ.get("FLITZBOX_BIN", ROOT / "build" / "flitzbox")).resolve()


def hooks_binary() -> pathlib.Path:
    """The program built with the test hooks (short deadlines and the like)."""
    return pathlib.Path(os.environ.get("FLITZBOX_TESTHOOKS_BIN",
                                       ROOT / "build" / "flitzbox-testhooks")).resolve()


def require_hooks_binary() -> pathlib.Path:
    """hooks_binary(); the test is skipped where it was not built."""
    path = hooks_binary()
    if not path.exists():
        pytest.skip(f"{path} not built")
    return path


def wait_until(predicate, timeout=5.0) -> bool:
    """Whether predicate() comes true within timeout seconds; asked once
    more at the end, so a slow last step still counts."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


PLAYERS = ("paplay", "pw-play", "canberra-gtk-play", "afplay")


def player_stubs(folder: pathlib.Path) -> pathlib.Path:
    """A folder `stubs` in folder holding every sound player the program may
    pick, each a stub that appends its own path to stubs/played when it
    starts. Put it first on the program's PATH."""
    stubs = folder / "stubs"
    stubs.mkdir()
    for player in PLAYERS:
        stub = stubs / player
        stub.write_text('#!/bin/sh\necho "$0" >> "$(dirname "$0")/played"\n')
        stub.chmod(0o755)
    return stubs


def in_private_netns() -> bool:
    try:
        return os.readlink("/proc/self/ns/net") != os.readlink("/proc/1/ns/net")
    except OSError:
        return False


def pytest_configure(config):
    if not in_private_netns() and os.environ.get("FLITZBOX_IN_NETNS") != "1":
        raise pytest.UsageError("run the black-box tests through tests/in-netns.sh")


def port_open(host="127.0.0.1", port=PORT) -> bool:
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


def read_until_closed(s: socket.socket) -> bytes:
    """Everything the server sends until it closes; the socket's timeout
    bounds each wait."""
    chunks = []
    while True:
        b = s.recv(65536)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def raw_request(data: bytes, host="127.0.0.1", port=PORT, timeout=5.0) -> bytes:
    """Sends bytes as they are and reads until the server closes or goes quiet."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        chunks = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                b = s.recv(65536)
            except socket.timeout:
                break
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)


def request(method, path, body=None, headers=None, host="127.0.0.1", timeout=30):
    """One request on a fresh connection, the path sent as written:
    (status, headers with lower-case names, body)."""
    conn = http.client.HTTPConnection(host, PORT, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=dict(headers or {}))
        res = conn.getresponse()
        data = res.read()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, data
    finally:
        conn.close()


def get_json(path):
    """The JSON document a GET of path answers with 200, one line long."""
    status, headers, body = request("GET", path)
    assert status == 200
    assert headers["content-type"] == "application/json"
    assert body.endswith(b"\n")
    return json.loads(body)


def send_while_reading(head: bytes, pieces, timeout=30.0, total=120.0):
    """Sends head, then pieces, from a thread while reading the answer, so
    an answer that comes before the whole body is seen even when the server
    stops reading: (status, headers, body) of it. `timeout` bounds each
    read, `total` the whole exchange."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)

    def send():
        try:
            s.sendall(head)
            for p in pieces:
                s.sendall(p)
        except OSError:
            pass  # the server answered and closed

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    chunks = []
    deadline = time.monotonic() + total
    try:
        while time.monotonic() < deadline:
            try:
                b = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not b:
                break
            chunks.append(b)
            raw = b"".join(chunks)
            if b"\r\n\r\n" in raw:
                _, headers, body = parse_response(raw)
                if "content-length" in headers and len(body) >= int(headers["content-length"]):
                    break
    finally:
        s.close()
        sender.join(timeout=10)
    return parse_response(b"".join(chunks))


def parse_response(raw: bytes):
    """(status, headers dict with lower-case names, body) of the first response."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    if "content-length" in headers:
        body = body[: int(headers["content-length"])]
    return status, headers, body


class Flitz:
    """One running program with its own HOME and XDG folders."""

    def __init__(self, root: pathlib.Path, env=None, config=None, cwd=None, wait=True):
        self.root = root
        self.home = root / "home"
        self.config_home = root / "xdg-config"
        self.cache_home = root / "xdg-cache"
        for d in (self.home, self.config_home, self.cache_home):
            d.mkdir(parents=True, exist_ok=True)
        (self.home / "Downloads").mkdir(exist_ok=True)
        self.config_dir = self.config_home / "Flitzbox"
        self.config_file = self.config_dir / "config.json"
        self.outbox = self.cache_home / "Flitzbox"
        self.downloads = self.home / "Downloads"
        if config is not None:
            self.config_dir.mkdir(parents=True, exist_ok=True)
            data = config if isinstance(config, (bytes, str)) else json.dumps(config)
            self.config_file.write_bytes(data.encode() if isinstance(data, str) else data)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config_home),
            "XDG_CACHE_HOME": str(self.cache_home),
            "FLITZBOX_LEISE": "1",
            "LANG": "C.UTF-8",
            "TZ": os.environ.get("TZ", "UTC"),
        }
        if env:
            for k, v in env.items():
                if v is None:
                    self.env.pop(k, None)
                else:
                    self.env[k] = v
        self.log_path = root / "flitzbox.log"
        self.cwd = cwd or root
        self.base = BASE
        self.proc = None
        self.returncode = None
        if wait is not None:
            self.start(wait=wait)

    def start(self, wait=True):
        if port_open():
            raise RuntimeError("port 5757 is still taken by an earlier run")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([str(binary_path())], env=self.env, cwd=self.cwd,
                                     stdout=self._log, stderr=subprocess.STDOUT)
        if wait:
            self.wait_listening()
        return self

    def wait_listening(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"flitzbox exited with {self.proc.returncode}: {self.log_text()}")
            if port_open():
                return
            time.sleep(0.02)
        raise RuntimeError("flitzbox did not start listening: " + self.log_text())

    def log_text(self) -> str:
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def log_lines(self):
        """Log lines without their time prefix."""
        return [line[20:] for line in self.log_text().splitlines()]

    def wait_log(self, needle: str, timeout=5.0) -> str:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.log_text()
            if needle in text:
                return text
            time.sleep(0.02)
        raise AssertionError(f"{needle!r} not in log: {self.log_text()}")

    def stop(self, sig=signal.SIGTERM, timeout=10.0) -> int:
        if self.proc is None:
            return self.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.returncode = self.proc.wait()
            raise
        finally:
            self._log.close()
        self.proc = None
        # The port is free again once the process is gone; wait for the
        # kernel to agree before the next test starts its own instance.
        deadline = time.monotonic() + 5
        while port_open() and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.returncode

    def raw(self, data: bytes, timeout=5.0) -> bytes:
        return raw_request(data, timeout=timeout)


@pytest.fixture
def make_flitz(tmp_path):
    """Factory: make_flitz(env=..., config=..., cwd=..., wait=True) -> Flitz."""
    started = []

    def factory(**kw):
        sub = tmp_path / f"run{len(started)}"
        sub.mkdir()
        f = Flitz(sub, **kw)
        started.append(f)
        return f

    yield factory
    for f in started:
        if f.proc is not None:
            f.stop(signal.SIGKILL)


@pytest.fixture
def flitz(make_flitz):
    return make_flitz()


@pytest.fixture
def testhooks(monkeypatch):
    """Programs that make_flitz starts afterwards are the test-hook build."""
    path = require_hooks_binary()
    monkeypatch.setenv("FLITZBOX_BIN", str(path))
    return path


@pytest.fixture
def small_disk(tmp_path):
    """A 64 MiB tmpfs with 2,000 inodes, mounted in this test run's own mount
    namespace (tests/in-netns.sh gives it one): small enough to fill."""
    from netns import sh
    if os.getuid() != 0:
        pytest.skip("mounting a tmpfs needs root in the test's namespace")
    mnt = tmp_path / "klein"
    mnt.mkdir()
    sh("mount", "-t", "tmpfs", "-o", "size=64m,nr_inodes=2000,mode=0755", "tmpfs", str(mnt))
    yield mnt
    sh("umount", "-l", str(mnt), check=False)


@pytest.fixture
def peer():
    """A host on the program's LAN: a namespace of its own (netns.PeerHost)
    joined to the program's by a veth pair."""
    from netns import PeerHost
    with PeerHost() as p:
        yield p


@pytest.fixture
def capture(peer):
    """Every mDNS message the peer sees, from the start of the test."""
    from mdns_tools import MdnsCapture
    with MdnsCapture(peer) as c:
        yield c
