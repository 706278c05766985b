"""`flitzbox senden DATEI…` against a running instance on this machine."""
import os
import socket
import subprocess
import threading

import pytest

from conftest import PORT, binary_path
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
