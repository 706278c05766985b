#!/usr/bin/env python3
"""Reply memory held for clients that never read: the program's RSS before
and after COUNT connections each send GET /api/outbox (DEPTH times,
pipelined) of an outbox of FILES empty files and then read nothing.

    bench/nonreaders.py                       # 1000 connections, 3000 files
    BENCH_CONNS=2000 BENCH_FILES=12000 BENCH_DEPTH=4 FLITZBOX_BIN=build/flitzbox bench/nonreaders.py

Runs itself inside a private network namespace (tests/in-netns.sh), with
the program's HOME and XDG folders in a temporary folder. Connections come
from 127.0.1.x, 25 per address, so the per-peer cap refuses none.
"""
import os
import pathlib
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
PORT = 5757
PER_SOURCE = 25


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def wait_port(proc, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            sys.exit(f"flitzbox exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("flitzbox did not start listening")


def listing_size():
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as s:
        s.sendall(f"GET /api/outbox HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(1 << 20):
            data += chunk
    return len(data.partition(b"\r\n\r\n")[2])


def main():
    if os.environ.get("FLITZBOX_IN_NETNS") != "1":
        os.execv(str(ROOT / "tests/in-netns.sh"), [str(ROOT / "tests/in-netns.sh"), sys.executable, *sys.argv])
    conns = int(os.environ.get("BENCH_CONNS", "1000"))
    files = int(os.environ.get("BENCH_FILES", "3000"))
    depth = int(os.environ.get("BENCH_DEPTH", "1"))
    binary = os.environ.get("FLITZBOX_BIN", str(ROOT / "build/flitzbox"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = pathlib.Path(tempfile.mkdtemp(prefix="flitz-bench-nonreaders."))
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work / "home"),
           "XDG_CONFIG_HOME": str(work / "config"), "XDG_CACHE_HOME": str(work / "cache"),
           "FLITZBOX_LEISE": "1", "LANG": "C.UTF-8"}
    (work / "home/Downloads").mkdir(parents=True)
    outbox = work / "cache/Flitzbox"
    outbox.mkdir(parents=True)
    for i in range(files):
        (outbox / f"Urlaubsfoto-{i:05d}-aus-dem-grossen-Ordner.jpg").touch()
    log = open(work / "flitzbox.log", "wb")
    proc = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
    socks = []
    try:
        wait_port(proc)
        size = listing_size()
        time.sleep(1)
        before = rss_kib(proc.pid)
        request = f"GET /api/outbox HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode() * depth
        for i in range(conns):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # reads nothing anyway
            s.bind((f"127.0.{1 + i // (PER_SOURCE * 250)}.{1 + (i // PER_SOURCE) % 250}", 0))
            s.connect(("127.0.0.1", PORT))
            s.sendall(request)
            socks.append(s)
        time.sleep(5)  # every reply is written as far as the socket takes it
        held = rss_kib(proc.pid)
        print(f"{conns} non-reading connections x {depth} GET /api/outbox, {files} files "
              f"({size} bytes per listing): RSS {before} KiB before, {held} KiB with them held, "
              f"{(held - before) / conns:.1f} KiB per connection")
    finally:
        for s in socks:
            s.close()
        proc.terminate()
        proc.wait(timeout=30)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
