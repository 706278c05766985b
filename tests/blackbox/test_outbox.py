"""The outbox: "POST /outbox", "GET /api/outbox", "GET /outbox/{name}" and
"DELETE /outbox/{name}", driven over real sockets."""
import email
import email.policy
import json
import os
import socket
import time

import urllib.parse

import pytest

from conftest import PORT, get_json, parse_response, raw_request, request
from netns import PeerHost

BOUNDARY = "----flitzOutboxBoundary"
MULTIPART = f"multipart/form-data; boundary={BOUNDARY}"
DIGITS = b"0123456789" * 10  # 100 bytes

# A fixed modification time for the files under test and its HTTP forms.
MTIME = 1709528767  # 2024-03-04 05:06:07 UTC
DATE = "Mon, 04 Mar 2024 05:06:07 GMT"
EARLIER = "Mon, 04 Mar 2024 05:06:06 GMT"
LATER = "Mon, 04 Mar 2024 05:06:08 GMT"


def multipart(*files) -> bytes:
    out = b""
    for name, data in files:
        out += (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="files"; '
                f'filename="{name}"\r\nContent-Type: application/octet-stream\r\n\r\n').encode()
        out += data + b"\r\n"
    return out + f"--{BOUNDARY}--\r\n".encode()


def put(flitz, name, data=DIGITS, mtime=MTIME):
    flitz.outbox.mkdir(parents=True, exist_ok=True)
    path = flitz.outbox / name
    path.write_bytes(data)
    os.utime(path, (mtime, mtime))
    return path


def listing():
    return get_json("/api/outbox")


def raw_get(path: str, method="GET", extra=b"") -> bytes:
    return raw_request(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n".encode() + extra +
                       b"Connection: close\r\n\r\n")


# --- upload ------------------------------------------------------------------

def test_post_of_two_files_counts_logs_and_lists_them_first(flitz):
    put(flitz, "alt.txt", b"old", mtime=MTIME)
    status, headers, body = request("POST", "/outbox", multipart(("a.txt", b"eins"), ("b.bin", b"zwei!")),
                                    {"Content-Type": MULTIPART})
    assert (status, body) == (200, b"2 Datei(en) bereitgestellt")
    assert headers["content-type"] == "text/plain; charset=utf-8"
    flitz.wait_log("Outbox: " + str(flitz.outbox / "b.bin"))
    assert f"Outbox: {flitz.outbox / 'a.txt'}" in flitz.log_lines()
    entries = listing()
    assert {e["name"] for e in entries[:2]} == {"a.txt", "b.bin"}
    assert entries[2]["name"] == "alt.txt"
    assert {e["name"]: e["size"] for e in entries} == {"a.txt": 4, "b.bin": 5, "alt.txt": 3}
    assert (flitz.outbox / "b.bin").read_bytes() == b"zwei!"


@pytest.mark.parametrize("body,content_type,status,text", [
    pytest.param(f"--{BOUNDARY}--\r\n".encode(), MULTIPART, 200, b"0 Datei(en) bereitgestellt",
                 id="no-file-parts"),
    pytest.param(b"{}", "application/json", 400, b"kein Multipart\n", id="not-multipart"),
    pytest.param(b"", MULTIPART, 400, b"Lesefehler\n", id="empty-multipart"),
])
def test_post_replies(flitz, body, content_type, status, text):
    got = request("POST", "/outbox", body, {"Content-Type": content_type})
    assert (got[0], got[2]) == (status, text)


def test_post_recreates_a_missing_outbox_and_numbers_names(flitz):
    if flitz.outbox.exists():
        for p in flitz.outbox.iterdir():
            p.unlink()
        flitz.outbox.rmdir()
    assert request("POST", "/outbox", multipart(("x.txt", b"1"), ("x.txt", b"2")),
                   {"Content-Type": MULTIPART})[2] == b"2 Datei(en) bereitgestellt"
    assert (flitz.outbox / "x.txt").read_bytes() == b"1"
    assert (flitz.outbox / "x (1).txt").read_bytes() == b"2"


# --- listing -----------------------------------------------------------------

def test_listing_shows_visible_files_only(flitz):
    assert listing() == []
    put(flitz, "a:b", b"x")
    put(flitz, ".DS_Store", b"x")
    (flitz.outbox / "ordner").mkdir()
    put(flitz, "ordner/innen.txt", b"x")
    entries = listing()
    assert [e["name"] for e in entries] == ["a:b"]
    assert entries[0]["modified"] == "2024-03-04T05:06:07Z"


# --- download ----------------------------------------------------------------

def test_download_umlaut_name_raw_headers(flitz):
    put(flitz, "Über uns.pdf", b"%PDF-1.4\n" + DIGITS)
    raw = raw_get("/outbox/%C3%9Cber%20uns.pdf")
    status, headers, body = parse_response(raw)
    assert status == 200
    head = raw.partition(b"\r\n\r\n")[0]
    assert (b"\r\nContent-Disposition: attachment; filename=\"\xc3\x9cber uns.pdf\"; "
            b"filename*=UTF-8''%C3%9Cber%20uns.pdf\r\n") in head
    assert headers["content-type"] == "application/pdf"
    assert headers["accept-ranges"] == "bytes"
    assert headers["last-modified"] == DATE
    assert headers["content-length"] == str(len(body)) == "109"
    assert "etag" not in headers
    assert body == b"%PDF-1.4\n" + DIGITS


@pytest.mark.parametrize("name,quoted,extended", [
    ("Foto_2024-01-02.jpg", "Foto_2024-01-02.jpg", "Foto_2024-01-02.jpg"),   # plain names as before
    ("x=y@z+1.txt", "x=y@z+1.txt", "x%3Dy%40z+1.txt"),                       # RFC 8187 attr-char only
    ("a (1)!.txt", "a (1)!.txt", "a%20%281%29!.txt"),
])
def test_filename_star_is_escaped_by_attr_char(flitz, name, quoted, extended):
    put(flitz, name, b"x")
    raw = raw_get("/outbox/" + urllib.parse.quote(name))
    head = raw.partition(b"\r\n\r\n")[0].decode()
    assert f"\r\nContent-Disposition: attachment; filename=\"{quoted}\"; filename*=UTF-8''{extended}\r\n" in head


@pytest.mark.parametrize("name,data,content_type", [
    ("notiz.txt", b"hallo", "text/plain; charset=utf-8"),
    ("BILD.JPG", b"\xff\xd8\xff\xe0", "image/jpeg"),
    ("ohne-endung", b"<html><body>", "text/html; charset=utf-8"),
    ("binaer", b"\x00\x01\x02", "application/octet-stream"),
    ("text", b"nur text", "text/plain; charset=utf-8"),
    ("bild.unbekannt", b"\x89PNG\r\n\x1a\n", "image/png"),
])
def test_content_type_from_extension_else_sniffed(flitz, name, data, content_type):
    put(flitz, name, data)
    status, headers, body = request("GET", "/outbox/" + name)
    assert (status, headers["content-type"], body) == (200, content_type, data)


def test_control_character_in_name_is_escaped_in_the_header(flitz):
    put(flitz, "zeile\neins\u202f.txt", b"x")
    raw = raw_get("/outbox/zeile%0Aeins%E2%80%AF.txt")
    head = raw.partition(b"\r\n\r\n")[0]
    assert parse_response(raw)[0] == 200
    assert (b"Content-Disposition: attachment; filename=\"zeile\\neins\\u202f.txt\"; "
            b"filename*=UTF-8''zeile%0Aeins%E2%80%AF.txt\r\n") in head


# Names that reach the outbox routes but name no file the outbox serves: a
# colon (refused in names), a dot segment and a slash sent encoded, a folder.
NO_OUTBOX_FILE = [
    ("/outbox/a:b", b"nicht gefunden\n"),
    ("/outbox/%2E%2E", b"nicht gefunden\n"),
    ("/outbox/a%2Fb", b"nicht gefunden\n"),
    ("/outbox/ordner", b"nicht gefunden\n"),
]


@pytest.mark.parametrize("path,text", NO_OUTBOX_FILE + [
    ("/outbox/a%3Ab", b"nicht gefunden\n"),
    ("/outbox/fehlt.txt", b"nicht gefunden\n"),
    ("/outbox/%FF", b"nicht gefunden\n"),
    ("/outbox/", b"404 page not found\n"),
    ("/outbox", b"404 page not found\n"),
    ("/outbox/a.txt/mehr", b"404 page not found\n"),
])
def test_refused_download_paths(flitz, path, text):
    put(flitz, "a:b", b"x")
    put(flitz, "a.txt", b"x")
    (flitz.outbox / "ordner").mkdir()
    status, headers, body = request("GET", path)
    assert (status, body) == (404, text)
    assert headers["content-type"] == "text/plain; charset=utf-8"


def test_hidden_file_is_served_and_deleted(flitz):
    put(flitz, ".DS_Store", b"\x00\x00\x00\x01Bud1")
    status, headers, body = request("GET", "/outbox/.DS_Store")
    assert (status, body) == (200, b"\x00\x00\x00\x01Bud1")
    assert headers["content-type"] == "application/octet-stream"
    assert request("DELETE", "/outbox/.DS_Store")[2] == b"entfernt"
    assert not (flitz.outbox / ".DS_Store").exists()


def test_index_html_is_served_not_redirected(flitz):
    put(flitz, "index.html", b"<html>hallo</html>")
    status, headers, body = request("GET", "/outbox/index.html")
    assert (status, body) == (200, b"<html>hallo</html>")
    assert "location" not in headers
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert request("DELETE", "/outbox/index.html")[::2] == (200, b"entfernt")


def test_head_has_the_get_headers_and_no_body(flitz):
    put(flitz, "zahlen.txt")
    raw = raw_get("/outbox/zahlen.txt", "HEAD")
    head, _, rest = raw.partition(b"\r\n\r\n")
    status, headers, _ = parse_response(raw)
    assert status == 200
    assert rest == b""
    assert headers["content-length"] == "100"
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["last-modified"] == DATE
    assert headers["content-disposition"].startswith("attachment; ")
    status, headers, _ = parse_response(raw_get("/outbox/zahlen.txt", "HEAD", b"Range: bytes=0-9\r\n"))
    assert (status, headers["content-range"], headers["content-length"]) == (206, "bytes 0-9/100", "10")


def test_epoch_time_sends_no_last_modified(flitz):
    put(flitz, "alt.txt", mtime=0)
    status, headers, body = request("GET", "/outbox/alt.txt", headers={"If-Modified-Since": DATE})
    assert status == 200 and body == DIGITS
    assert "last-modified" not in headers


# --- ranges ------------------------------------------------------------------

@pytest.mark.parametrize("range_header,status,content_range,body", [
    ("bytes=0-9", 206, "bytes 0-9/100", DIGITS[:10]),
    ("bytes=95-", 206, "bytes 95-99/100", DIGITS[95:]),
    ("bytes=-3", 206, "bytes 97-99/100", DIGITS[97:]),
    ("bytes=90-500", 206, "bytes 90-99/100", DIGITS[90:]),
    ("bytes=-500", 206, "bytes 0-99/100", DIGITS),
    ("bytes=200-,5-5", 206, "bytes 5-5/100", b"5"),
    ("bytes=0-99,0-99", 200, None, DIGITS),       # more than the file in total
    ("bytes=0-60,40-99", 200, None, DIGITS),
    ("items=0-1", 200, None, DIGITS),             # unknown unit is ignored
    ("bytes=100-", 416, "bytes */100", b"invalid range: failed to overlap\n"),
    ("bytes=-0", 416, "bytes */100", b"invalid range: failed to overlap\n"),
    ("bytes=x-y", 416, None, b"invalid range\n"),
    ("bytes=5-1", 416, None, b"invalid range\n"),
    ("bytes=", 416, None, b"invalid range\n"),
])
def test_single_ranges_and_errors(flitz, range_header, status, content_range, body):
    put(flitz, "zahlen.txt")
    got_status, headers, got_body = request("GET", "/outbox/zahlen.txt", headers={"Range": range_header})
    assert (got_status, got_body) == (status, body)
    assert headers.get("content-range") == content_range
    assert headers["content-disposition"].startswith("attachment; filename=\"zahlen.txt\"")
    assert headers["content-length"] == str(len(body))
    if status == 416:
        assert headers["content-type"] == "text/plain; charset=utf-8"
        assert headers["x-content-type-options"] == "nosniff"


def test_several_ranges_are_multipart_byteranges(flitz):
    put(flitz, "zahlen.txt")
    status, headers, body = request("GET", "/outbox/zahlen.txt", headers={"Range": "bytes=0-4, 10-14,-2"})
    assert status == 206
    assert "content-range" not in headers
    assert headers["content-type"].startswith("multipart/byteranges; boundary=")
    assert headers["content-length"] == str(len(body))
    msg = email.message_from_bytes(b"Content-Type: " + headers["content-type"].encode() + b"\r\n\r\n" + body,
                                   policy=email.policy.compat32)
    assert msg.is_multipart()
    parts = [(p["Content-Type"], p["Content-Range"], p.get_payload(decode=True)) for p in msg.get_payload()]
    assert parts == [
        ("text/plain; charset=utf-8", "bytes 0-4/100", b"01234"),
        ("text/plain; charset=utf-8", "bytes 10-14/100", b"01234"),
        ("text/plain; charset=utf-8", "bytes 98-99/100", b"89"),
    ]
    # Byte-exact framing (RFC 9110 14.6): the part data is followed by CRLF
    # and the next delimiter, the last by the close delimiter.
    boundary = headers["content-type"].split("boundary=", 1)[1].encode()
    assert body.startswith(b"--" + boundary + b"\r\n")
    assert b"\r\n\r\n89\r\n--" + boundary + b"--\r\n" == body[-(len(boundary) + 14):]


MAX_RANGES = 64  # http/range.hpp kMaxRanges


@pytest.mark.parametrize("count,status", [
    (2, 206),
    (MAX_RANGES, 206),
    (MAX_RANGES + 1, 200),
    (5000, 200),  # a 49 KB header: the whole file, one piece
])
def test_many_ranges_get_the_whole_file(flitz, count, status):
    data = os.urandom(1 << 20)
    put(flitz, "gross.bin", data)
    ranges = "bytes=" + ",".join(f"{2 * i}-{2 * i}" for i in range(count))
    got, headers, body = request("GET", "/outbox/gross.bin", headers={"Range": ranges})
    assert got == status
    if status == 200:
        assert (body, headers["content-length"]) == (data, str(len(data)))
        assert "content-range" not in headers
    else:
        boundary = headers["content-type"].split("boundary=", 1)[1].encode()
        assert body.count(b"--" + boundary + b"\r\n") == count
        assert body.endswith(b"\r\n--" + boundary + b"--\r\n")


def test_empty_file_ignores_the_range(flitz):
    put(flitz, "leer.txt", b"")
    status, headers, body = request("GET", "/outbox/leer.txt", headers={"Range": "bytes=0-10"})
    assert (status, body, headers["content-length"]) == (200, b"", "0")
    assert "content-range" not in headers


@pytest.mark.parametrize("if_range,status", [
    (DATE, 206),
    (EARLIER, 200),
    (LATER, 200),
    ('"etag"', 200),
    ('W/"etag"', 200),
])
def test_if_range(flitz, if_range, status):
    put(flitz, "zahlen.txt")
    got, headers, body = request("GET", "/outbox/zahlen.txt", headers={"Range": "bytes=0-1", "If-Range": if_range})
    assert got == status
    assert body == (b"01" if status == 206 else DIGITS)


# --- conditional requests ----------------------------------------------------

@pytest.mark.parametrize("headers,status", [
    ({"If-Modified-Since": DATE}, 304),
    ({"If-Modified-Since": LATER}, 304),
    ({"If-Modified-Since": EARLIER}, 200),
    ({"If-Modified-Since": "Monday, 04-Mar-24 05:06:07 GMT"}, 304),   # rfc850 form
    ({"If-Modified-Since": "Mon Mar  4 05:06:07 2024"}, 304),          # asctime form
    ({"If-Modified-Since": "kaputt"}, 200),
    ({"If-Unmodified-Since": EARLIER}, 412),
    ({"If-Unmodified-Since": DATE}, 200),
    ({"If-None-Match": "*"}, 304),
    ({"If-None-Match": '"abc"', "If-Modified-Since": DATE}, 200),
    ({"If-Match": "*"}, 200),
    ({"If-Match": '"abc"'}, 412),
    ({"If-Match": "*", "If-Unmodified-Since": EARLIER}, 200),
])
def test_conditional_requests(flitz, headers, status):
    put(flitz, "zahlen.txt")
    got, resp_headers, body = request("GET", "/outbox/zahlen.txt", headers=headers)
    assert got == status
    assert resp_headers["content-disposition"].startswith("attachment; ")
    if status == 200:
        assert body == DIGITS
    else:
        assert body == b""
    if status == 304:
        assert resp_headers["last-modified"] == DATE
        assert "content-type" not in resp_headers


def test_fraction_of_a_second_is_ignored(flitz):
    path = put(flitz, "zahlen.txt")
    os.utime(path, ns=(MTIME * 10**9 + 999_000_000, MTIME * 10**9 + 999_000_000))
    status, headers, _ = request("GET", "/outbox/zahlen.txt", headers={"If-Modified-Since": DATE})
    assert status == 304
    assert headers["last-modified"] == DATE


# --- delete --------------------------------------------------------------------

def test_delete_twice(flitz):
    put(flitz, "weg.txt")
    status, headers, body = request("DELETE", "/outbox/weg.txt")
    assert (status, body) == (200, b"entfernt")
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert not (flitz.outbox / "weg.txt").exists()
    flitz.wait_log("Outbox entfernt: weg.txt")
    assert request("DELETE", "/outbox/weg.txt")[::2] == (404, b"nicht gefunden\n")
    assert sum("Outbox entfernt" in line for line in flitz.log_lines()) == 1


@pytest.mark.parametrize("path,text", NO_OUTBOX_FILE)
def test_refused_deletes_leave_everything(flitz, path, text):
    put(flitz, "a:b", b"x")
    (flitz.outbox / "ordner").mkdir()
    assert request("DELETE", path)[::2] == (404, text)
    assert (flitz.outbox / "ordner").is_dir() and (flitz.outbox / "a:b").exists()


@pytest.mark.parametrize("method,path", [
    ("GET", "/outbox/a%00b"),
    ("GET", "/outbox/a.txt%00.png"),
    ("HEAD", "/outbox/a.txt%00"),
    ("DELETE", "/outbox/a%00x"),
    ("DELETE", "/outbox/a.txt%00.png"),
])
def test_nul_in_a_name_is_a_missing_file_whatever_its_prefix(flitz, method, path):
    # Cut at the NUL, these would serve "a" or serve "a.txt" as an image, or
    # delete "a".
    put(flitz, "a", b"A")
    put(flitz, "a.txt", b"T")
    status, headers, body = request(method, path)
    assert status == 404
    assert body == (b"" if method == "HEAD" else b"nicht gefunden\n")
    assert "content-disposition" not in headers
    assert (flitz.outbox / "a").read_bytes() == b"A" and (flitz.outbox / "a.txt").read_bytes() == b"T"
    assert not any("Outbox entfernt" in line for line in flitz.log_lines())


def test_nul_in_an_outbox_upload_name_is_speicherfehler(flitz):
    put(flitz, "vor.txt", b"old")
    status, _, body = request("POST", "/outbox", multipart(("neu.txt", b"1"), ("vor.txt\0.exe", b"2")),
                              {"Content-Type": MULTIPART})
    assert (status, body) == (500, b"Speicherfehler\n")
    assert sorted(p.name for p in flitz.outbox.iterdir()) == ["neu.txt", "vor.txt"]
    assert (flitz.outbox / "vor.txt").read_bytes() == b"old"


def test_put_on_a_name_falls_to_the_catch_all(flitz):
    put(flitz, "a.txt")
    assert request("PUT", "/outbox/a.txt", b"x")[::2] == (404, b"404 page not found\n")
    assert (flitz.outbox / "a.txt").read_bytes() == DIGITS


def test_delete_during_download_does_not_cut_it_off(flitz):
    size = 64 * 1024 * 1024
    path = put(flitz, "gross.bin", b"")
    with open(path, "wb") as f:
        f.truncate(size)
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        # A small receive buffer keeps most of the file unsent when the
        # delete comes.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        s.sendall(f"GET /outbox/gross.bin HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = s.recv(65536)
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
        head, _, got = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200")
        assert request("DELETE", "/outbox/gross.bin")[::2] == (200, b"entfernt")
        assert not path.exists()
        received = len(got)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            received += len(chunk)
    assert received == size


# --- who may write -----------------------------------------------------------

def test_only_loopback_may_post_and_delete(make_flitz):
    with PeerHost() as peer:
        flitz = make_flitz()
        put(flitz, "fuer-handy.txt", b"hallo")
        status, body = peer.http("POST", "/outbox", multipart(("x.txt", b"x")), {"Content-Type": MULTIPART})
        assert (status, body) == (403, b"nur lokal erlaubt\n")
        assert not (flitz.outbox / "x.txt").exists()
        assert peer.http("DELETE", "/outbox/fuer-handy.txt") == (403, b"nur lokal erlaubt\n")
        assert (flitz.outbox / "fuer-handy.txt").exists()
        status, body = peer.http("GET", "/api/outbox")
        assert status == 200 and json.loads(body)[0]["name"] == "fuer-handy.txt"
        assert peer.http("GET", "/outbox/fuer-handy.txt") == (200, b"hallo")
        assert peer.http("GET", "/outbox/fuer-handy.txt", headers={"Range": "bytes=1-2"}) == (206, b"al")
        # The guard answers first: a foreign Origin is refused as such.
        assert peer.http("DELETE", "/outbox/fuer-handy.txt", headers={"Origin": "http://evil.example"}) == \
            (403, "ungültiger Origin\n".encode())
        # Loopback still may.
        assert request("DELETE", "/outbox/fuer-handy.txt")[::2] == (200, b"entfernt")
        assert request("POST", "/outbox", multipart(("x.txt", b"x")),
                       {"Content-Type": MULTIPART})[::2] == (200, b"1 Datei(en) bereitgestellt")
