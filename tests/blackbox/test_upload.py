"""Receiving files: "/upload" and "GET /api/received", driven over real sockets."""
import concurrent.futures
import os
import re
import shutil
import signal
import socket
import time

import pytest

import conftest
from conftest import PORT, parse_response, player_stubs, wait_until

BOUNDARY = "----flitzTestBoundary7MA4YWxk"
RFC3339_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z$")


def file_part(filename_params: str, data: bytes, extra_headers=()) -> bytes:
    head = f'Content-Disposition: form-data; name="files"; {filename_params}\r\n'
    head += "Content-Type: application/octet-stream\r\n"
    for h in extra_headers:
        head += h + "\r\n"
    return f"--{BOUNDARY}\r\n".encode() + head.encode("utf-8", "surrogateescape") + b"\r\n" + data + b"\r\n"


def named(name: str, data: bytes) -> bytes:
    return file_part(f'filename="{name}"', data)


def field_part(name: str, value: bytes) -> bytes:
    return (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n').encode() + value + b"\r\n"


def closing() -> bytes:
    return f"--{BOUNDARY}--\r\n".encode()


MULTIPART = f"multipart/form-data; boundary={BOUNDARY}"


def request(method, path, body=None, content_type=None, timeout=30):
    return conftest.request(method, path, body, {"Content-Type": content_type} if content_type else None,
                            timeout=timeout)


def upload(body: bytes, content_type=MULTIPART):
    return request("POST", "/upload", body, content_type)


def received():
    return conftest.get_json("/api/received")


def files_in(folder):
    return sorted(p.name for p in folder.iterdir())


@pytest.mark.parametrize(
    "params, stored",
    [
        ('filename="../../etc/passwd"', "passwd"),
        ('filename="C:\\Users\\x\\bild.png"', "C__Users_x_bild.png"),
        ('filename="a:b?.txt"', "a_b_.txt"),
        ('filename="."', "datei"),
        ('filename=".."', "datei"),
        ('filename="///"', "_"),
        ('filename="Grüße.txt"', "Grüße.txt"),
        ("filename*=UTF-8''%C3%9Cber%20%C3%A4rger.pdf", "Über ärger.pdf"),
        ("filename=\"Ueber.pdf\"; filename*=utf-8'de'%C3%9Cber.pdf", "Über.pdf"),
        ("filename=\"plain.txt\"; filename*=iso-8859-1''%FCber.txt", "plain.txt"),
    ],
    ids=["parent-path", "windows-path", "reserved-chars", "dot", "dotdot", "only-slashes",
         "raw-utf8", "rfc2231", "rfc2231-wins", "rfc2231-other-charset"],
)
def test_client_file_name_becomes_safe_base_name(flitz, params, stored):
    status, headers, body = upload(file_part(params, b"content") + closing())
    assert (status, body) == (200, b"1 Datei(en) gespeichert")
    assert files_in(flitz.downloads) == [stored]
    assert (flitz.downloads / stored).read_bytes() == b"content"
    flitz.wait_log("Empfangen: ")
    assert f"Empfangen: {flitz.downloads / stored}" in flitz.log_lines()
    [entry] = received()
    assert list(entry) == ["name", "size", "modified"]
    assert entry["name"] == stored and entry["size"] == 7
    assert RFC3339_UTC.match(entry["modified"]), entry["modified"]


def test_same_name_twice_in_one_request_is_numbered_in_part_order(flitz):
    (flitz.downloads / "Foto.jpg").write_bytes(b"old")
    body = named("Foto.jpg", b"first") + field_part("note", b"x") + named("Foto.jpg", b"second") + closing()
    assert upload(body)[2] == b"2 Datei(en) gespeichert"
    assert (flitz.downloads / "Foto.jpg").read_bytes() == b"old"
    assert (flitz.downloads / "Foto (1).jpg").read_bytes() == b"first"
    assert (flitz.downloads / "Foto (2).jpg").read_bytes() == b"second"
    assert [e["name"] for e in received()] == ["Foto (2).jpg", "Foto (1).jpg"]


def test_concurrent_uploads_of_one_name_never_overwrite(flitz):
    count = 8
    payloads = [bytes([65 + i]) * (200_000 + i) for i in range(count)]
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        results = list(pool.map(lambda p: upload(named("same.txt", p) + closing()), payloads))
    assert all(r[:1] == (200,) and r[2] == b"1 Datei(en) gespeichert" for r in results)
    stored = sorted(p.read_bytes() for p in flitz.downloads.iterdir())
    assert stored == sorted(payloads)
    assert set(files_in(flitz.downloads)) == {"same.txt"} | {f"same ({i}).txt" for i in range(1, count)}
    assert len(received()) == count


@pytest.mark.parametrize(
    "body",
    [field_part("a", b"1") + field_part("b", b"2") + closing(), closing(),
     file_part('filename=""', b"nameless") + closing()],
    ids=["fields-only", "closing-boundary-only", "empty-file-name"],
)
def test_request_without_files_stores_nothing(flitz, body):
    status, headers, reply = upload(body)
    assert (status, reply) == (200, b"0 Datei(en) gespeichert")
    assert files_in(flitz.downloads) == []
    assert received() == []
    assert not any(line.startswith("Empfangen") for line in flitz.log_lines())


@pytest.mark.parametrize(
    "content_type, body, status, text",
    [
        ("application/json", b"{}", 400, b"kein Multipart\n"),
        ("application/x-www-form-urlencoded", b"a=b", 400, b"kein Multipart\n"),
        ("multipart/form-data", b"--x--", 400, b"kein Multipart\n"),
        (MULTIPART, b"", 400, b"Lesefehler\n"),
        (MULTIPART, b"--other--\r\n", 400, b"Lesefehler\n"),
        (MULTIPART, named("a.txt", b"A") + f"--{BOUNDARY}\r\nno colon\r\n\r\nx\r\n".encode() + closing(),
         400, b"Lesefehler\n"),
    ],
    ids=["json", "urlencoded", "no-boundary", "empty-body", "wrong-boundary", "bad-part-header"],
)
def test_failed_upload_replies_plain_text_error_and_creates_folder(flitz, content_type, body, status, text):
    shutil.rmtree(flitz.downloads)
    got_status, headers, reply = upload(body, content_type)
    assert (got_status, reply) == (status, text)
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["x-content-type-options"] == "nosniff"
    assert flitz.downloads.is_dir()
    # Complete files before the failure are kept and listed.
    assert [e["name"] for e in received()] == files_in(flitz.downloads)


@pytest.mark.parametrize("method", ["GET", "HEAD", "PUT", "DELETE", "post"])
def test_other_methods_get_405_and_leave_nothing_behind(flitz, method):
    shutil.rmtree(flitz.downloads)
    status, headers, body = request(method, "/upload", named("a.txt", b"A") + closing(), MULTIPART)
    assert status == 405
    assert body == (b"" if method == "HEAD" else b"nur POST\n")
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["x-content-type-options"] == "nosniff"
    assert "allow" not in headers
    assert not flitz.downloads.exists()
    assert received() == []


def test_success_reply_is_plain_text_count_without_line_feed(flitz):
    status, headers, body = upload(named("a.txt", b"A") + named("b.txt", b"B") + closing())
    assert (status, body) == (200, b"2 Datei(en) gespeichert")
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["content-length"] == str(len(body))


def test_chunked_upload_with_extensions_and_trailer_keeps_the_pipelined_request(flitz):
    # The request behind the body arrives in the same read as the body's
    # end, so it has to go back to the connection, not into the file.
    body = named("chunks.bin", bytes(range(256)) * 40) + closing()
    framed = b""
    for at in range(0, len(body), 3000):
        piece = body[at:at + 3000]
        framed += b"%X;n=%d;q=\"a b\"\r\n" % (len(piece), at) + piece + b"\r\n"
    framed += b"0\r\nX-Pruefsumme: egal\r\n\r\n"
    head = (f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Type: {MULTIPART}\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode()
    info = f"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n\r\n".encode()
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.sendall(head + framed + info)
        raw = conftest.read_until_closed(s)
    first = parse_response(raw)
    assert (first[0], first[2]) == (200, b"1 Datei(en) gespeichert")
    second = raw[raw.index(first[2]) + len(first[2]):]
    assert parse_response(second)[0] == 200
    assert (flitz.downloads / "chunks.bin").read_bytes() == bytes(range(256)) * 40


def test_received_list_is_empty_array_before_any_upload(flitz):
    status, headers, body = request("GET", "/api/received")
    assert (status, headers["content-type"], body) == (200, "application/json", b"[]\n")


def test_quoted_printable_part_is_stored_decoded(flitz):
    part = file_part('filename="qp.txt"', b"Gr=C3=BC=C3=9Fe =3D soft=\r\nbreak  \r\nend",
                     ["Content-Transfer-Encoding: quoted-printable"])
    assert upload(part + closing())[2] == b"1 Datei(en) gespeichert"
    assert (flitz.downloads / "qp.txt").read_bytes() == "Grüße = softbreak\r\nend".encode()
    assert received()[0]["size"] == len("Grüße = softbreak\r\nend".encode())


def test_one_request_with_250_files_keeps_newest_200(flitz):
    body = b"".join(named(f"f{i:03}.txt", str(i).encode()) for i in range(250)) + closing()
    assert upload(body)[2] == b"250 Datei(en) gespeichert"
    assert len(files_in(flitz.downloads)) == 250
    names = [e["name"] for e in received()]
    assert names == [f"f{i:03}.txt" for i in range(249, 49, -1)]


def test_150_then_100_files_keep_the_last_100_of_the_first(flitz):
    assert upload(b"".join(named(f"a{i:03}.txt", b"a") for i in range(1, 151)) + closing())[2] == \
        b"150 Datei(en) gespeichert"
    assert upload(b"".join(named(f"b{i:03}.txt", b"b") for i in range(1, 101)) + closing())[2] == \
        b"100 Datei(en) gespeichert"
    names = [e["name"] for e in received()]
    assert len(names) == 200
    assert names[0] == "b100.txt" and names[99] == "b001.txt"
    assert names[100] == "a150.txt" and names[-1] == "a051.txt"


def upload_head(length: int) -> bytes:
    """The head of a multipart upload of `length` bytes."""
    return (f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Type: {MULTIPART}\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def send_cut_off(body_sent: bytes, announced: int):
    """Announces a longer body than it sends, then closes the connection."""
    head = upload_head(announced)
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        s.sendall(head + body_sent)
        time.sleep(0.3)


@pytest.mark.parametrize(
    "tail",
    [
        named("second.bin", b"x" * 100_000)[:-2000],      # inside the second file's data
        f"--{BOUNDARY}\r\n".encode(),                     # after a complete part
        f"--{BOUNDARY}\r\nContent-Disposition: form".encode(),  # inside the next part's header
    ],
    ids=["inside-second-file", "after-complete-part", "inside-part-header"],
)
def test_cut_off_body_keeps_complete_files_and_removes_partial(flitz, tail):
    sent = named("first.txt", b"complete") + tail
    send_cut_off(sent, len(sent) + 10_000)
    assert wait_until(lambda: [e["name"] for e in received()] == ["first.txt"])
    assert wait_until(lambda: files_in(flitz.downloads) == ["first.txt"])
    assert (flitz.downloads / "first.txt").read_bytes() == b"complete"
    assert f"Empfangen: {flitz.downloads / 'first.txt'}" in flitz.log_lines()


def test_upload_goes_to_configured_target_folder(make_flitz, tmp_path):
    first = tmp_path / "first"
    first.mkdir()
    f = make_flitz(config={"zielordner": str(first), "ton": False, "geraetename": "T", "autostart": False})
    assert upload(named("a.txt", b"A") + closing())[0] == 200
    assert files_in(first) == ["a.txt"]
    assert files_in(f.downloads) == []


def bytes_being_written(flitz, folder) -> int:
    """The size of the largest file in `folder` the program holds open, named
    or not: the data of an upload that no directory listing shows yet."""
    best = 0
    fds = f"/proc/{flitz.proc.pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(f"{fds}/{fd}").startswith(f"{folder}/"):
                best = max(best, os.stat(f"{fds}/{fd}").st_size)
        except OSError:
            pass
    return best


def test_sigterm_during_upload_removes_partial_file_and_exits_0(flitz):
    announced = 512 * 1024 * 1024
    head = upload_head(announced)
    s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    try:
        s.sendall(head + named("done.txt", b"ok") + file_part('filename="big.bin"', b"")[:-2])
        chunk = b"z" * 65536
        for _ in range(64):
            s.sendall(chunk)
        assert wait_until(lambda: bytes_being_written(flitz, flitz.downloads) > 0)
        assert flitz.stop(signal.SIGTERM) == 0
    finally:
        s.close()
    assert files_in(flitz.downloads) == ["done.txt"]


@pytest.mark.parametrize(
    "ton, body, plays",
    [
        (True, named("a.txt", b"A") + named("b.txt", b"B") + closing(), 1),
        (False, named("a.txt", b"A") + closing(), 0),
        (True, field_part("note", b"x") + closing(), 0),
        (True, named("a.txt", b"A") + f"--{BOUNDARY}\r\nno colon\r\n\r\n".encode(), 1),
    ],
    ids=["two-files-one-sound", "ton-off", "no-files", "failure-after-a-file"],
)
def test_receipt_sound_once_per_request_that_stored_files(make_flitz, tmp_path, ton, body, plays):
    stubs = player_stubs(tmp_path)
    f = make_flitz(config={"ton": ton}, env={"PATH": f"{stubs}:/usr/bin:/bin"})
    upload(body)
    played = stubs / "played"
    if plays:
        assert wait_until(played.exists)
    time.sleep(0.5)
    count = len(played.read_text().splitlines()) if played.exists() else 0
    assert count == plays
    f.stop()


# --- names and files from the network ---------------------------------------

NUL_NAMES = [
    pytest.param('filename="vor.txt\0.exe"', id="raw-nul"),
    pytest.param("filename*=UTF-8''vor.txt%00.exe", id="rfc2231-nul"),
]


@pytest.mark.parametrize("params", NUL_NAMES)
def test_nul_in_a_name_whose_prefix_exists_is_answered_and_cuts_nothing(flitz, params):
    # The name once reached open(2) as "vor.txt", which exists, so the
    # search for a free number never ended and the thread spun forever.
    body = named("vor.txt", b"first") + file_part(params, b"second") + named("nach.txt", b"x") + closing()
    started = time.monotonic()
    status, _, reply = upload(body)
    assert time.monotonic() - started < 10
    assert (status, reply) == (500, b"Speicherfehler\n")
    assert files_in(flitz.downloads) == ["vor.txt"]
    assert (flitz.downloads / "vor.txt").read_bytes() == b"first"
    assert [e["name"] for e in received()] == ["vor.txt"]
    # Every server thread survives: as many such requests at once as it has
    # threads, then an ordinary upload.
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda _: upload(file_part(params, b"x") + closing()), range(8)))
    assert all(r[0] == 500 for r in results)
    assert upload(named("danach.txt", b"ok") + closing())[:3:2] == (200, b"1 Datei(en) gespeichert")
    assert files_in(flitz.downloads) == ["danach.txt", "vor.txt"]


def test_10000_parts_with_one_name_are_numbered_and_answered(flitz):
    count = 10_000  # the most one request may carry
    part = named("a.txt", b"")
    status, _, reply = request("POST", "/upload", part * count + closing(), MULTIPART, timeout=300)
    assert (status, reply) == (200, f"{count} Datei(en) gespeichert".encode())
    names = set(files_in(flitz.downloads))
    assert names == {"a.txt"} | {f"a ({i}).txt" for i in range(1, count)}
    listed = [e["name"] for e in received()]
    assert listed[0] == f"a ({count - 1}).txt" and listed[-1] == f"a ({count - 200}).txt"
    assert len(listed) == 200


def test_sigkill_mid_upload_leaves_no_partial_data_and_next_start_sweeps(make_flitz, tmp_path):
    f = make_flitz()
    announced = 512 * 1024 * 1024
    head = upload_head(announced)
    s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    try:
        s.sendall(head + named("done.txt", b"ok") + file_part('filename="Video.mov"', b"")[:-2])
        for _ in range(64):
            s.sendall(b"v" * 65536)
        assert wait_until(lambda: bytes_being_written(f, f.downloads) >= 1024 * 1024)
        f.proc.kill()
        f.proc.wait()
    finally:
        s.close()
    f.stop()
    # What a user sees: the complete file, and nothing of the cut one.
    visible = {p.name: p.stat().st_size for p in f.downloads.iterdir() if not p.name.startswith(".")}
    assert visible == {"done.txt": 2}
    # Hidden leftovers (a FAT stick has no unnamed files; planted here, as
    # this disk has them) go at the next start; other hidden files stay.
    (f.downloads / ".flitzbox-teil-00112233aabbccdd").write_bytes(b"v" * 1000)
    f.outbox.mkdir(parents=True, exist_ok=True)
    (f.outbox / ".flitzbox-teil-0000000000000001").write_bytes(b"o" * 10)
    (f.downloads / ".versteckt").write_bytes(b"keep")
    f.start()
    hidden = sorted(p.name for p in f.downloads.iterdir() if p.name.startswith("."))
    assert hidden == [".versteckt"]
    assert not any(p.name.startswith(".flitzbox-teil-") for p in f.outbox.iterdir())


def test_control_characters_in_a_name_are_escaped_in_the_one_log_line(flitz):
    params = "filename*=UTF-8''zeile%0A2025-01-01%2000%3A00%3A00%20Empfangen%3A%20x%1B%5B2J%E2%80%A8.txt"
    assert upload(file_part(params, b"x") + closing())[2] == b"1 Datei(en) gespeichert"
    stored = "zeile\n2025-01-01 00_00_00 Empfangen_ x\x1b[2J\u2028.txt"
    assert files_in(flitz.downloads) == [stored]
    flitz.wait_log("Empfangen: ")
    lines = [line for line in flitz.log_text().splitlines() if "Empfangen" in line]
    assert lines == [lines[0]]
    assert lines[0].endswith(f"Empfangen: {flitz.downloads}/zeile\\x0a2025-01-01 00_00_00 Empfangen_ "
                             "x\\x1b[2J\\u2028.txt")
    assert received()[0]["name"] == stored


def test_many_uploads_in_a_row_start_at_most_one_player_a_second(make_flitz, tmp_path):
    stubs = player_stubs(tmp_path)
    f = make_flitz(config={"ton": True}, env={"PATH": f"{stubs}:/usr/bin:/bin"})
    started = time.monotonic()
    uploads = 0
    while time.monotonic() - started < 2.5 and uploads < 200:
        status, _, reply = upload(named(f"f{uploads}.txt", b"x") + closing())
        assert status == 200
        uploads += 1
    time.sleep(1.5)  # room for the one coalesced sound after the last upload
    elapsed = time.monotonic() - started
    plays = len((stubs / "played").read_text().split())
    # One player per upload would be dozens; one a second is at most a few.
    assert uploads >= 10
    assert 1 <= plays <= int(elapsed) + 1, (plays, uploads, elapsed)
    f.stop()
