#!/usr/bin/env python3
"""The resumable upload route against "/upload": the same file (default
1 GiB) sent as one multipart request to "/upload" and, in the same run, as
POST /api/uploads and then PATCHes of 8 MiB, each with the Content-Digest a
phone page sends (crc32c; BENCH_DIGEST=sha-256 or none), over one kept-alive
connection. Rounds alternate between the two. Both clients hand the file to
the kernel (sendfile), so the figures are the server's.

    bench/resumable.py                        # 1024 MiB, 3 rounds
    BENCH_MIB=512 BENCH_ROUNDS=5 BENCH_CHUNK_MIB=4 FLITZBOX_BIN=build/flitzbox bench/resumable.py

Runs itself inside a private network namespace (tests/in-netns.sh), with
the program's HOME and XDG folders in a temporary folder (BENCH_TMP picks
its parent: about twice the file size is needed).
"""
import base64
import hashlib
import json
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
PORT = 5757
HOST = f"127.0.0.1:{PORT}"
TICKS = os.sysconf("SC_CLK_TCK")
GiB = 1 << 30


def cpu_ticks(pid):
    """utime + stime of all threads (proc(5)); the name may hold blanks."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
    return int(fields[11]) + int(fields[12])


def peak_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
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


class Conn:
    """One kept-alive HTTP/1.1 connection; bodies from a file go by sendfile."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=300)
        self.reader = self.sock.makefile("rb")

    def request(self, head, before=b"", file=None, offset=0, count=0, after=b""):
        self.sock.sendall(head.encode() + before)
        if count:
            self.sock.sendfile(file, offset, count)
        if after:
            self.sock.sendall(after)
        status = int(self.reader.readline().split()[1])
        headers = {}
        while (line := self.reader.readline()) not in (b"\r\n", b""):
            name, _, value = line.decode().partition(":")
            headers[name.strip().lower()] = value.strip()
        body = self.reader.read(int(headers.get("content-length", "0")))
        return status, headers, body

    def close(self):
        self.reader.close()
        self.sock.close()


def send_multipart(src, size):
    boundary = "benchgrenze7c1f"
    pre = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"bench.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n").encode()
    post = f"\r\n--{boundary}--\r\n".encode()
    head = (f"POST /upload HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {len(pre) + size + len(post)}\r\n\r\n")
    c = Conn()
    with open(src, "rb") as f:
        status, _, body = c.request(head, pre, f, 0, size, post)
    c.close()
    if status != 200:
        sys.exit(f"/upload answered {status}: {body!r}")


def send_resumable(src, size, chunk, digests):
    c = Conn()
    announce = json.dumps({"name": "bench.bin", "size": size, "modified": None}).encode()
    status, headers, body = c.request(
        f"POST /api/uploads HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(announce)}\r\n\r\n", announce)
    if status != 201:
        sys.exit(f"POST /api/uploads answered {status}: {body!r}")
    location = headers["location"]
    with open(src, "rb") as f:
        for i, offset in enumerate(range(0, size, chunk)):
            n = min(chunk, size - offset)
            digest = f"Content-Digest: {digests[i]}\r\n" if digests else ""
            status, _, body = c.request(
                f"PATCH {location} HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/partial-upload\r\n"
                f"Upload-Offset: {offset}\r\n{digest}Content-Length: {n}\r\n\r\n", b"", f, offset, n)
            want = 200 if offset + n == size else 204
            if status != want:
                sys.exit(f"PATCH at {offset} answered {status}: {body!r}")
    c.close()


def chunk_digests(kind, src, size, chunk, work):
    if kind == "none":
        return []
    if kind == "sha-256":
        out = []
        with open(src, "rb") as f:
            while piece := f.read(chunk):
                out.append("sha-256=:" + base64.b64encode(hashlib.sha256(piece).digest()).decode() + ":")
        return out
    tool = work / "crc32c_chunks"
    subprocess.run(["g++", "-O2", "-std=c++20", f"-I{ROOT / 'src'}", str(ROOT / "bench/crc32c_chunks.cpp"),
                    str(ROOT / "src/transfer/crc32c.cpp"), "-o", str(tool)], check=True)
    lines = subprocess.run([str(tool), str(src), str(chunk)], check=True, capture_output=True, text=True).stdout.split()
    return ["crc32c=:" + base64.b64encode(bytes.fromhex(h)).decode() + ":" for h in lines]


def write_source(src, size):
    with open(src, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 24)
            f.write(os.urandom(n))
            left -= n


def main():
    if os.environ.get("FLITZBOX_IN_NETNS") != "1":
        os.execv(str(ROOT / "tests/in-netns.sh"), [str(ROOT / "tests/in-netns.sh"), sys.executable, *sys.argv])
    size = int(os.environ.get("BENCH_MIB", "1024")) << 20
    chunk = int(os.environ.get("BENCH_CHUNK_MIB", "8")) << 20
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    kind = os.environ.get("BENCH_DIGEST", "crc32c")
    binary = os.environ.get("FLITZBOX_BIN", str(ROOT / "build/flitzbox"))
    if kind not in ("crc32c", "sha-256", "none"):
        sys.exit("BENCH_DIGEST: crc32c, sha-256 or none")

    work = pathlib.Path(tempfile.mkdtemp(prefix="flitz-bench-resumable.", dir=os.environ.get("BENCH_TMP")))
    recv = work / "recv"
    for d in ("home", "config/Flitzbox", "cache", "recv"):
        (work / d).mkdir(parents=True)
    (work / "config/Flitzbox/config.json").write_text(json.dumps(
        {"zielordner": str(recv), "ton": False, "geraetename": "bench", "autostart": False}))
    src = work / "source.bin"
    print(f"writing {size >> 20} MiB of random data ...", file=sys.stderr)
    write_source(src, size)
    digests = chunk_digests(kind, src, size, chunk, work)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work / "home"),
           "XDG_CONFIG_HOME": str(work / "config"), "XDG_CACHE_HOME": str(work / "cache"),
           "FLITZBOX_LEISE": "1", "LANG": "C.UTF-8"}
    log = open(work / "flitzbox.log", "wb")
    proc = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_port(proc)
        run_rounds(proc.pid, src, size, chunk, digests, rounds, kind)
    finally:
        proc.terminate()
        proc.wait()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


def run_rounds(pid, src, size, chunk, digests, rounds, kind):
    senders = {
        "upload": lambda: send_multipart(src, size),
        "resum": lambda: send_resumable(src, size, chunk, digests),
    }
    secs = {who: [] for who in senders}
    cpu = {who: [] for who in senders}
    first_peak = None
    for r in range(1, rounds + 1):
        # The resumable upload first: the peak after round 1's is its own.
        for who in ("resum", "upload"):
            os.sync()
            c0, t0 = cpu_ticks(pid), time.monotonic()
            senders[who]()
            t, c = time.monotonic() - t0, cpu_ticks(pid) - c0
            first_peak = first_peak or peak_kib(pid)
            stored = src.parent / "recv/bench.bin"
            if stored.stat().st_size != size:
                sys.exit(f"{who} stored {stored.stat().st_size} of {size} bytes")
            stored.unlink()
            secs[who].append(t)
            cpu[who].append(c)
            print(f"round {r} {who:<6} {size / t / 1e6:8.1f} MB/s  {c / TICKS / (size / GiB):6.3f} CPU s/GiB")
    print(f"\nmedian of {rounds} rounds, {size >> 20} MiB, chunks of {chunk >> 20} MiB, digest {kind}:")
    fig = {}
    for who in ("resum", "upload"):
        t, c = statistics.median(secs[who]), statistics.median(cpu[who])
        fig[who] = (size / t / 1e6, c / TICKS / (size / GiB))
        print(f"{who:<6} {fig[who][0]:8.1f} MB/s  {fig[who][1]:6.3f} CPU s/GiB")
    cpu_ratio = fig["resum"][1] / fig["upload"][1] if fig["upload"][1] > 0 else float("nan")
    print(f"throughput resumable/upload  {fig['resum'][0] / fig['upload'][0]:6.2f}   target >= 0.90")
    print(f"CPU per GiB resumable/upload {cpu_ratio:6.2f}   target <= 1.10")
    print(f"peak RSS after the first resumable upload {first_peak / 1024:6.1f} MiB   target <= 16 MiB")
    print(f"peak RSS after all rounds                 {peak_kib(pid) / 1024:6.1f} MiB   target <= 16 MiB")


if __name__ == "__main__":
    main()
