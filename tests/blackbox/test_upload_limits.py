"""Files from the network that try to cost the desktop something: a user's
file under an upload's name, names by the thousand, long names, the
program's own temporary names, and a disk filled to the brim."""
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys

import pytest

import conftest
from conftest import PORT, require_hooks_binary, send_while_reading, wait_until
from netns import PeerHost, sh

BOUNDARY = "----flitzLimitsBoundary"
MULTIPART = f"multipart/form-data; boundary={BOUNDARY}"
MiB = 1024 * 1024
TOO_MANY = "Zu viele Dateien auf einmal: höchstens 10000 pro Übertragung.\n".encode()
DISK_FULL = "Zu wenig freier Speicherplatz auf dem Computer.\n".encode()
UNIQUE = r" \(\d{8}-\d{6}-[0-9a-f]{8}\)"


def part_head(name: str) -> bytes:
    return (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="files"; filename="{name}"\r\n'
            "Content-Type: application/octet-stream\r\n\r\n").encode()


def named(name: str, data: bytes = b"") -> bytes:
    return part_head(name) + data + b"\r\n"


def closing() -> bytes:
    return f"--{BOUNDARY}--\r\n".encode()


def upload(body: bytes, path="/upload", timeout=120):
    return conftest.request("POST", path, body, {"Content-Type": MULTIPART}, timeout=timeout)


def received_names():
    status, _, body = conftest.request("GET", "/api/received")
    assert status == 200
    return [e["name"] for e in json.loads(body)]


def visible(folder: pathlib.Path):
    return sorted(p.name for p in folder.iterdir() if not p.name.startswith("."))


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def streaming_post(pieces, path="/upload", content_length=None, timeout=30.0):
    """Sends the pieces from a thread (chunked unless a length is given) while
    reading the answer, so an early answer is seen even when the server stops
    reading; (status, headers, body)."""
    head = f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Type: {MULTIPART}\r\n"
    head += f"Content-Length: {content_length}\r\n" if content_length is not None else \
        "Transfer-Encoding: chunked\r\n"
    if content_length is None:
        pieces = [b"%x\r\n%s\r\n" % (len(p), p) for p in pieces] + [b"0\r\n\r\n"]
    return send_while_reading((head + "\r\n").encode(), pieces, timeout=timeout)


def writing_into(f, folder) -> bool:
    """Whether the program holds a file in `folder` open, named or not."""
    fds = f"/proc/{f.proc.pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(f"{fds}/{fd}").startswith(f"{folder}/"):
                return True
        except OSError:
            pass
    return False


# --- no user file lost -------------------------------------------------------

HOLDER = r"""
import socket, sys
host, boundary, name = sys.argv[1], sys.argv[2], sys.argv[3]
first = (f'--{boundary}\r\nContent-Disposition: form-data; name="files"; filename="{name}"\r\n\r\n').encode()
first += b"u" * 5000
rest = b"U" * 5000 + f"\r\n--{boundary}--\r\n".encode()
head = (f"POST /upload HTTP/1.1\r\nHost: {host}:5757\r\nContent-Type: multipart/form-data; boundary={boundary}\r\n"
        f"Content-Length: {len(first) + len(rest)}\r\nConnection: close\r\n\r\n").encode()
s = socket.create_connection((host, 5757), timeout=20)
s.sendall(head + first)
print("held", flush=True)
sys.stdin.readline()
s.sendall(rest)
out = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    out += b
sys.stdout.write(out.decode("utf-8", "replace"))
"""


def test_a_file_the_user_saves_during_an_upload_is_never_replaced(make_flitz):
    with PeerHost() as peer:
        f = make_flitz()
        holder = peer.popen([sys.executable, "-c", HOLDER, peer.local_ip, BOUNDARY, "Bericht.odt"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert holder.stdout.readline().strip() == "held"
            # The part's data is on its way to disk, and no name shows for
            # it, not even an empty one.
            assert wait_until(lambda: writing_into(f, f.downloads))
            assert visible(f.downloads) == []
            # The user saves their document under that name the way editors
            # do: a temporary file renamed onto it.
            tmp = f.downloads / ".Bericht.odt.swp"
            tmp.write_bytes(b"the user's document")
            tmp.rename(f.downloads / "Bericht.odt")
            out, _ = holder.communicate("go\n", timeout=20)
        finally:
            if holder.poll() is None:
                holder.kill()
        assert out.startswith("HTTP/1.1 200") and out.endswith("1 Datei(en) gespeichert")
    assert (f.downloads / "Bericht.odt").read_bytes() == b"the user's document"
    assert (f.downloads / "Bericht (1).odt").read_bytes() == b"u" * 5000 + b"U" * 5000
    assert received_names() == ["Bericht (1).odt"]
    assert f"Empfangen: {f.downloads / 'Bericht (1).odt'}" in f.log_lines()


def test_sigkill_leaves_no_empty_file_under_a_visible_name(make_flitz):
    f = make_flitz()
    head = (f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Type: {MULTIPART}\r\n"
            f"Content-Length: {512 * MiB}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        s.sendall(head + named("done.txt", b"ok") + part_head("Urlaub.mp4") + b"v" * 300_000)
        assert wait_until(lambda: "done.txt" in f.log_text() and writing_into(f, f.downloads))
        f.proc.kill()
        f.proc.wait()
    f.stop()
    f.start()
    assert visible(f.downloads) == ["done.txt"]
    assert (f.downloads / "done.txt").read_bytes() == b"ok"


# --- no quadratic work, no name blocked -------------------------------------

def test_257_names_in_rounds_cost_linear_time(flitz):
    # 257 names cycled 38 times (9,766 parts, under the part cap), twice:
    # the second request meets every name's first 38 numbers taken.
    names = [f"n{i:03}.bin" for i in range(257)]
    body = b"".join(named(n) for _ in range(38) for n in names) + closing()
    before = cpu_seconds(flitz.proc.pid)
    for _ in range(2):
        status, _, reply = upload(body, timeout=300)
        assert (status, reply) == (200, b"9766 Datei(en) gespeichert")
    spent = cpu_seconds(flitz.proc.pid) - before
    # The sanitizer build spends ~160 µs per stored file (3.1 s here for
    # 19,532 files); the quadratic search cost many times that. The 2 s of
    # the release build are for bench/, not for this test.
    assert spent < 6.0, f"{spent:.2f} s of server CPU"
    stored = set(visible(flitz.downloads))
    assert len(stored) == 2 * 9766
    assert {"n000.bin", "n000 (37).bin", "n256 (75).bin"} <= stored


def test_a_request_past_the_part_cap_blocks_no_name(flitz):
    status, _, reply = upload(named("image.jpg") * 10_001 + closing())
    assert (status, reply) == (413, TOO_MANY)
    stored = set(visible(flitz.downloads))
    assert len(stored) == 10_000
    assert {"image.jpg", "image (9999).jpg"} <= stored
    # The next phone photo of that name is stored all the same.
    status, _, reply = upload(named("image.jpg", b"photo") + closing())
    assert (status, reply) == (200, b"1 Datei(en) gespeichert")
    newest = received_names()[0]
    assert re.fullmatch("image" + UNIQUE + r"\.jpg", newest), newest
    assert (flitz.downloads / newest).read_bytes() == b"photo"


def test_100000_parts_are_refused_past_the_cap(flitz):
    field = f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="x"\r\n\r\n\r\n'.encode()
    status, _, reply = streaming_post([field * 1000] * 100 + [closing()])
    assert (status, reply) == (413, TOO_MANY)
    assert visible(flitz.downloads) == []
    assert upload(named("danach.txt", b"ok") + closing())[::2] == (200, b"1 Datei(en) gespeichert")


# --- names ---------------------------------------------------------------------

def test_long_names_are_shortened_not_refused(flitz):
    cjk = "写" * 86  # 258 bytes
    body = (named("L" * 256) + named("M" * 251 + ".pdf") + named("M" * 251 + ".pdf") +
            named(cjk + ".txt") + closing())
    status, _, reply = upload(body)
    assert (status, reply) == (200, b"4 Datei(en) gespeichert")
    want = ["L" * 255, "M" * 251 + ".pdf", "M" * 247 + " (1).pdf", "写" * 83 + ".txt"]
    assert received_names() == want[::-1]
    assert sorted(visible(flitz.downloads)) == sorted(want)


def test_a_name_in_the_temporary_namespace_survives_a_restart(make_flitz):
    f = make_flitz()
    name = ".flitzbox-teil-0123456789abcdef"
    assert upload(named(name, b"peer data") + closing())[::2] == (200, b"1 Datei(en) gespeichert")
    assert received_names() == ["_" + name]
    f.stop()
    f.start()
    assert (f.downloads / ("_" + name)).read_bytes() == b"peer data"


# --- a floor on disk and inodes ---------------------------------------------

def test_uploads_stop_at_the_floor_of_bytes_and_inodes(make_flitz, small_disk, monkeypatch):
    # The test-hook build lowers the absolute floor from 1 GiB to 16 MiB so a
    # small tmpfs shows it; 5 % of 64 MiB is less, 5 % of the inodes is 100.
    monkeypatch.setenv("FLITZBOX_BIN", str(require_hooks_binary()))
    ziel = small_disk / "ziel"
    ziel.mkdir()
    f = make_flitz(config={"zielordner": str(ziel), "ton": False, "geraetename": "T", "autostart": False},
                   env={"FLITZBOX_TEST_FLOOR_MIB": "16", "XDG_CACHE_HOME": str(small_disk / "cache")})
    free = lambda: os.statvfs(small_disk).f_bavail * os.statvfs(small_disk).f_frsize

    assert upload(named("gross.bin", b"g" * (20 * MiB)) + closing())[::2] == (200, b"1 Datei(en) gespeichert")
    # Announced up front: refused before a byte is written.
    big = named("zu-gross.bin", b"z" * (30 * MiB)) + closing()
    status, _, reply = streaming_post([big[i:i + MiB] for i in range(0, len(big), MiB)], content_length=len(big))
    assert (status, reply) == (507, DISK_FULL)
    # Not announced (chunked): refused while writing, and the part is gone.
    status, _, reply = streaming_post([part_head("strom.bin")] + [b"s" * MiB] * 30 + [b"\r\n" + closing()])
    assert (status, reply) == (507, DISK_FULL)
    assert free() > 40 * MiB
    assert visible(ziel) == ["gross.bin"]
    # A phone upload that fits is stored.
    assert upload(named("foto.jpg", b"f" * MiB) + closing())[::2] == (200, b"1 Datei(en) gespeichert")
    # The outbox lies on the same small disk and keeps the same floor.
    status, _, reply = streaming_post([big[i:i + MiB] for i in range(0, len(big), MiB)], path="/outbox",
                                      content_length=len(big))
    assert (status, reply) == (507, DISK_FULL)
    assert upload(named("klein.txt", b"k") + closing(), path="/outbox")[::2] == \
        (200, b"1 Datei(en) bereitgestellt")

    # Inodes: fill up to a few above 5 % free, then a request of many empty
    # files stores only down to the floor.
    filler = small_disk / "filler"
    filler.mkdir()
    st = os.statvfs(small_disk)
    for i in range(st.f_favail - 110):
        (filler / str(i)).touch()
    status, _, reply = upload(named("leer.txt") * 30 + closing())
    assert (status, reply) == (507, DISK_FULL)
    assert os.statvfs(small_disk).f_favail >= 100
    assert 1 <= len([n for n in visible(ziel) if n.startswith("leer")]) <= 10
    assert "foto.jpg" in visible(ziel)
    f.stop()
