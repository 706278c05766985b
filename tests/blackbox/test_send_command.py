"""`flitzbox senden DATEI…` against a running instance on this machine."""
import contextlib
import os
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import PORT, binary_path, hooks_binary
from netns import PeerHost
from terminal_tools import DARK_ON_LIGHT, decode_terminal_qr, open_pty, qr_complete, read_until

PICKUP_INTRO = "Abholen auf dem Handy: "
LOOPBACK_PICKUP = "http://127.0.0.1:5757/abholen"
NO_INSTANCE = ("Flitzbox läuft nicht auf diesem Rechner (keine Verbindung zu 127.0.0.1:5757). "
               "Bitte zuerst Flitzbox starten.\n")


def senden(*args, cwd=None, timeout=60):
    return subprocess.run([str(binary_path()), "senden", *map(str, args)], cwd=cwd, capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL,
                          env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"})


def outbox_files(flitz):
    return {p.name: p.read_bytes() for p in flitz.outbox.iterdir()} if flitz.outbox.exists() else {}


@pytest.fixture
def sources(tmp_path):
    d = tmp_path / "quelle"
    d.mkdir()
    files = {
        "notiz.txt": b"Hallo Handy\n",
        "Über uns.pdf": b"%PDF-1.4 " + bytes(range(256)) * 40,
        "leer.bin": b"",
    }
    for name, data in files.items():
        (d / name).write_bytes(data)
    return d, files


def test_sends_every_file_and_prints_the_pickup_url(flitz, sources):
    d, files = sources
    r = senden(*(d / n for n in files))
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode() == f"3 Datei(en) bereitgestellt\n{PICKUP_INTRO}{LOOPBACK_PICKUP}\n"
    # No terminal: no QR code, no progress line.
    assert r.stderr == b""
    assert outbox_files(flitz) == files
    # Through "POST /outbox": the server logged every file.
    for name in files:
        flitz.wait_log(f"Outbox: {flitz.outbox / name}")


def test_relative_paths_and_names_are_taken_as_given(flitz, sources):
    d, files = sources
    r = senden("notiz.txt", "./Über uns.pdf", cwd=d)
    assert r.returncode == 0, r.stderr.decode()
    assert set(outbox_files(flitz)) == {"notiz.txt", "Über uns.pdf"}


def test_unreadable_files_are_named_and_the_others_still_sent(flitz, sources, tmp_path):
    d, files = sources
    fifo = tmp_path / "rohr"
    os.mkfifo(fifo)
    missing = tmp_path / "fehlt.txt"
    r = senden(missing, d / "notiz.txt", tmp_path, fifo, d / "leer.bin", timeout=30)
    assert r.returncode == 1
    assert r.stderr.decode().splitlines() == [
        f"{missing}: Datei nicht gefunden",
        f"{tmp_path}: ist ein Ordner",
        f"{fifo}: keine gewöhnliche Datei",
    ]
    assert r.stdout.decode().startswith(f"2 Datei(en) bereitgestellt\n{PICKUP_INTRO}")
    assert outbox_files(flitz) == {"notiz.txt": files["notiz.txt"], "leer.bin": b""}


def test_nothing_readable_sends_nothing(flitz, tmp_path):
    r = senden(tmp_path / "fehlt.txt")
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == f"{tmp_path / 'fehlt.txt'}: Datei nicht gefunden\nKeine Datei zum Senden.\n"
    assert not any(line.startswith("Outbox: ") for line in flitz.log_lines())


def test_without_a_running_instance_it_says_so(sources):
    d, _ = sources
    r = senden(d / "notiz.txt")
    assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", NO_INSTANCE)


def test_another_program_on_the_port_is_not_taken_for_flitzbox(sources):
    d, _ = sources
    seen = []
    with socket.create_server(("127.0.0.1", PORT)) as server:
        def answer():
            conn, _ = server.accept()
            with conn:
                seen.append(conn.recv(65536))
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: 15\r\nConnection: close\r\n\r\n{\"app\":\"other\"}")

        t = threading.Thread(target=answer, daemon=True)
        t.start()
        r = senden(d / "notiz.txt", timeout=30)
        t.join(10)
    assert r.returncode == 1
    assert r.stderr.decode() == "Auf 127.0.0.1:5757 antwortet kein Flitzbox.\n"
    # It asked who is there and sent no file.
    assert seen and seen[0].startswith(b"GET /api/info HTTP/1.1\r\n")


def test_a_refusal_of_the_server_is_reported(flitz, sources):
    d, _ = sources
    # The outbox folder turns into a file: the server cannot store anything.
    flitz.outbox.rmdir()
    flitz.outbox.write_bytes(b"")
    r = senden(d / "notiz.txt")
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == "Flitzbox hat die Dateien abgelehnt: 500 Speicherfehler\n"


def test_a_call_without_files_shows_the_usage():
    r = senden()
    assert (r.returncode, r.stdout, r.stderr.decode()) == (2, b"", "Aufruf: flitzbox senden DATEI…\n")


def test_on_a_terminal_it_shows_progress_and_a_qr_code_of_the_lan_pickup_url(make_flitz, tmp_path):
    big = tmp_path / "gross.bin"
    big.write_bytes(os.urandom(1 << 20) * 24)  # 24 MiB: many chunks, many percent steps
    with PeerHost() as peer:
        flitz = make_flitz()
        master, slave = open_pty()
        try:
            proc = subprocess.Popen([str(binary_path()), "senden", str(big)], stdin=subprocess.DEVNULL,
                                    stdout=slave, stderr=slave, env={"PATH": os.environ["PATH"]})
            os.close(slave)
            text = read_until(master, qr_complete, timeout=60, proc=proc)
            assert proc.wait(timeout=30) == 0, text
        finally:
            os.close(master)
        url = f"http://{peer.local_ip}:5757/abholen"
        assert f"1 Datei(en) bereitgestellt\n{PICKUP_INTRO}{url}\n" in text
        assert decode_terminal_qr(text, tmp_path) == url
        # The progress line was redrawn in place up to 100 % and then
        # cleared before the result was printed.
        progress = text[:text.index("1 Datei(en)")]
        assert "\rSende … 0 % (" in progress or "\rSende … 1 % (" in progress, progress[:200]
        assert "\rSende … 100 % (24.0 MB von 24.0 MB)\x1b[K" in progress
        assert progress.endswith("\r\x1b[K")
        assert text.index(PICKUP_INTRO) < text.index(DARK_ON_LIGHT)
        assert (flitz.outbox / "gross.bin").read_bytes() == big.read_bytes()


# --- Peers that must not get the files, or must not hold `senden` for ever ---

OTHER_USER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

# A listener that imitates Flitzbox perfectly, run as another user: prints
# "ready", then, for the one connection it takes, how many bytes arrived
# before the client hung up (or 5 s passed).
SQUATTER = r"""
import socket, sys, time
family, host = (socket.AF_INET6, sys.argv[1]) if ":" in sys.argv[1] else (socket.AF_INET, sys.argv[1])
s = socket.socket(family, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # earlier tests' connections may linger
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind((host, %d))
s.listen(8)
print("ready", flush=True)
s.settimeout(20)
conn, _ = s.accept()
conn.settimeout(0.5)
got = b""
end = time.monotonic() + 5
while time.monotonic() < end:
    try:
        b = conn.recv(65536)
    except socket.timeout:
        continue
    if not b:
        break
    got += b
    if got.startswith(b"GET /api/info"):
        conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n{"app":"flitzbox"}')
print(len(got), flush=True)
""" % PORT

SQUATTED = ("Auf 127.0.0.1:5757 lauscht ein Programm eines anderen Benutzers (uid 65534), nicht dein Flitzbox. "
            "Es wurde nichts gesendet.\n")


@pytest.mark.parametrize("bind", ["127.0.0.1", "0.0.0.0", "::"])
def test_a_listener_of_another_user_gets_no_byte(sources, bind):
    d, _ = sources
    squatter = subprocess.Popen([*OTHER_USER, sys.executable, "-c", SQUATTER, bind], stdout=subprocess.PIPE,
                                text=True, cwd="/")
    try:
        assert squatter.stdout.readline() == "ready\n"
        r = senden(d / "notiz.txt", d / "Über uns.pdf", timeout=30)
        received = squatter.communicate(timeout=30)[0]
    finally:
        squatter.kill()
        squatter.wait()
    assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", SQUATTED)
    # Not even the question whether it is Flitzbox went out.
    assert received == "0\n"


def hooked_senden(*args, deadlines="500,1000,1500", timeout=30):
    """`senden` from the test-hook program: connect, info and progress
    deadlines in milliseconds. Returns the result and the seconds it took."""
    binary = hooks_binary()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    if deadlines:
        env["FLITZBOX_TEST_SEND_DEADLINES_MS"] = deadlines
    start = time.monotonic()
    r = subprocess.run([str(binary), "senden", *map(str, args)], capture_output=True, timeout=timeout,
                       stdin=subprocess.DEVNULL, env=env)
    return r, time.monotonic() - start


INFO_REPLY = b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 18\r\n\r\n{"app":"flitzbox"}'


class FakeServer:
    """A listener on 127.0.0.1:5757 (this test's user, so the owner check
    passes) that serves one connection with `behave(conn, stop)` on a
    thread; `stop` is set when the test is done with it."""

    def __init__(self, behave, backlog=8):
        self.server = socket.create_server(("127.0.0.1", PORT), backlog=backlog)
        self.behave = behave
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        self.server.settimeout(20)
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(20)
            try:
                self.behave(conn, self.stop)
            except OSError:
                pass

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.server.close()
        self.thread.join(30)


def read_request(conn):
    """One request head and its Content-Length body."""
    data = b""
    while b"\r\n\r\n" not in data:
        b = conn.recv(65536)
        if not b:
            return data
        data += b
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        b = conn.recv(1 << 20)
        if not b:
            break
        body += b
    return head + b"\r\n\r\n" + body


def silent(conn, stop):
    conn.recv(65536)
    stop.wait(20)


def trickling(conn, stop):
    conn.recv(65536)
    for b in INFO_REPLY:  # a byte each 0.2 s: 17 s for the whole answer
        conn.sendall(bytes([b]))
        if stop.wait(0.2):
            return


def not_reading(conn, stop):
    read_request(conn)
    conn.sendall(INFO_REPLY)
    stop.wait(20)  # the form fills the socket buffers and stops


def slow_answer(conn, stop):
    read_request(conn)
    conn.sendall(INFO_REPLY)
    read_request(conn)
    for b in b"HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\n1 Datei(en) bereitgestellt":
        conn.sendall(bytes([b]))
        if stop.wait(0.2):
            return


INFO_TIMEOUT = ("Zeitüberschreitung: Das Programm auf 127.0.0.1:5757 hat nicht innerhalb von 1 s geantwortet. "
                "Es wurde keine Datei gesendet.\n")


@pytest.mark.parametrize("behave,size,limit,message", [
    pytest.param(silent, 10, 1.0, INFO_TIMEOUT, id="silent"),
    pytest.param(trickling, 10, 1.0, INFO_TIMEOUT, id="answers-a-byte-at-a-time"),
    # More than any socket buffer holds.
    pytest.param(not_reading, 256 << 20, 1.5, "Zeitüberschreitung: Flitzbox hat 1500 ms lang keine Daten "
                                              "angenommen. Senden abgebrochen.\n", id="stops-reading"),
    pytest.param(slow_answer, 10, 1.5, "Zeitüberschreitung: Flitzbox hat nach dem Senden nicht innerhalb von "
                                       "1500 ms geantwortet.\n", id="answers-the-upload-slowly"),
])
def test_a_stalling_server_ends_in_a_time_out(tmp_path, behave, size, limit, message):
    big = tmp_path / "gross.bin"
    with open(big, "wb") as f:
        f.truncate(size)
    with FakeServer(behave):
        r, took = hooked_senden(big)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", message)
    # Waiting for the buffers to fill adds a little to the no-progress time.
    assert limit - 0.1 <= took <= limit + 2.5, took


@contextlib.contextmanager
def listener_with_a_full_queue():
    """Backlog 0 holds one handshake; once that is taken, the kernel drops
    further SYNs and connect(2) waits."""
    with socket.create_server(("127.0.0.1", PORT), backlog=0):
        fillers = []
        try:
            for _ in range(4):
                f = socket.socket()
                f.setblocking(False)
                f.connect_ex(("127.0.0.1", PORT))
                fillers.append(f)
            time.sleep(0.2)
            yield
        finally:
            for f in fillers:
                f.close()


def test_a_listener_that_takes_no_connection_ends_in_a_time_out(sources):
    d, _ = sources
    with listener_with_a_full_queue():
        r, took = hooked_senden(d / "notiz.txt")
    assert (r.returncode, r.stdout, r.stderr.decode()) == (
        1, b"", "Zeitüberschreitung: 127.0.0.1:5757 nimmt innerhalb von 500 ms keine Verbindung an. "
                "Es wurde nichts gesendet.\n")
    assert 0.4 <= took <= 3, took


def test_the_program_waits_the_documented_times(sources):
    """The real deadlines, without test hooks: 5 s to connect, 10 s for the
    info answer."""
    d, _ = sources
    with listener_with_a_full_queue():
        r, took = hooked_senden(d / "notiz.txt", deadlines=None)
    assert r.stderr.decode() == ("Zeitüberschreitung: 127.0.0.1:5757 nimmt innerhalb von 5 s keine Verbindung an. "
                                 "Es wurde nichts gesendet.\n")
    assert (r.returncode, 4.9 <= took <= 7.5) == (1, True), took

    with FakeServer(silent):
        r, took = hooked_senden(d / "notiz.txt", deadlines=None)
    assert r.stderr.decode() == ("Zeitüberschreitung: Das Programm auf 127.0.0.1:5757 hat nicht innerhalb von 10 s "
                                 "geantwortet. Es wurde keine Datei gesendet.\n")
    assert (r.returncode, 9.9 <= took <= 12.5) == (1, True), took


def escaping_server(status, body):
    def behave(conn, _stop):
        read_request(conn)
        conn.sendall(INFO_REPLY)
        read_request(conn)
        conn.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(body)) + body)
    return behave


# OSC (window title), CSI (clear screen, cursor up), a C1 CSI, a bare CR
# that would overwrite the line, and DEL.
HOSTILE = b"\x1b]0;gekapert\x07\x1b[2J\x1b[1A\xc2\x9b31m\rOK\x7f"
HOSTILE_SHOWN = "\\x1b]0;gekapert\\x07\\x1b[2J\\x1b[1A\\u009b31m\\x0dOK\\x7f"


def test_the_servers_texts_are_printed_escaped(sources):
    d, _ = sources
    with FakeServer(escaping_server(200, HOSTILE + b"\n")):
        r = senden(d / "notiz.txt", timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().startswith(HOSTILE_SHOWN + "\n" + PICKUP_INTRO)
    with FakeServer(escaping_server(500, b"Fehler " + HOSTILE + b"\n")):
        r = senden(d / "notiz.txt", timeout=30)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == f"Flitzbox hat die Dateien abgelehnt: 500 Fehler {HOSTILE_SHOWN}\n"


TEXT_NAME = r"Text \d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2}\.txt"


@pytest.mark.parametrize("args,stdin", [
    pytest.param(["--text", "Grüße\nhttps://example.org/ <b>"], None, id="argument"),
    pytest.param(["--text", "-"], "Grüße\nhttps://example.org/ <b>".encode(), id="stdin"),
])
def test_text_becomes_a_dated_text_file_in_the_outbox(flitz, args, stdin):
    r = subprocess.run([str(binary_path()), "senden", *args], capture_output=True, timeout=60, input=stdin,
                       env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                            "TMPDIR": str(flitz.root)})
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode().startswith("1 Datei(en) bereitgestellt\n")
    [(name, data)] = outbox_files(flitz).items()
    assert re.fullmatch(TEXT_NAME, name), name
    assert data == "Grüße\nhttps://example.org/ <b>".encode()
    # The temporary file is gone again.
    assert not list(flitz.root.glob("flitzbox-text-*"))


@pytest.mark.parametrize("args,status,message", [
    (["--text"], 2, "Aufruf: flitzbox senden --text"),
    (["--text", "a", "b"], 2, "Aufruf: flitzbox senden --text"),
    (["--text", " \n "], 1, "Kein Text zum Senden."),
])
def test_text_needs_exactly_one_text_that_is_not_blank(flitz, args, status, message):
    r = senden(*args)
    assert r.returncode == status
    assert r.stderr.decode().startswith(message)
    assert outbox_files(flitz) == {}
