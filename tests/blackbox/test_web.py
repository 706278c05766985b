"""The pages and images: "/", "/host", "/logo.png" and "/qr"."""
import pathlib
import re
import struct

import pytest
import requests

from netns import PeerHost
from png_tools import bilevel_pixels, png_chunks, rgba_pixels, zbar

ASSETS = pathlib.Path(__file__).resolve().parents[2] / "assets"
NOT_FOUND = b"404 page not found\n"


def phone_url(flitz) -> str:
    text = flitz.wait_log("Flitzbox läuft – iPhone: ")
    return re.search(r"Flitzbox läuft – iPhone: (\S+)", text).group(1)


def request(flitz, method, path, **kw):
    return requests.request(method, flitz.base + path, timeout=10, allow_redirects=False, **kw)


# --- logo --------------------------------------------------------------------

def test_logo_is_served_unchanged_with_a_day_of_caching(flitz):
    expected = (ASSETS / "logo.png").read_bytes()
    get = request(flitz, "GET", "/logo.png")
    assert get.status_code == 200
    assert get.content == expected
    assert get.headers["Content-Type"] == "image/png"
    assert get.headers["Cache-Control"] == "public, max-age=86400"

    head = request(flitz, "HEAD", "/logo.png")
    assert head.status_code == 200
    assert head.content == b""
    assert head.headers["Content-Type"] == "image/png"
    assert head.headers["Cache-Control"] == "public, max-age=86400"
    assert head.headers["Content-Length"] == str(len(expected))


def test_logo_file_is_a_round_256px_rgba_emblem():
    width, height, rows = rgba_pixels((ASSETS / "logo.png").read_bytes())
    assert (width, height) == (256, 256)
    for x, y in ((0, 0), (255, 0), (0, 255), (255, 255), (20, 20), (235, 235)):
        assert rows[y][x][3] == 0, f"corner pixel {x},{y} must be fully transparent"
    for x, y in ((128, 128), (128, 4), (4, 128), (60, 128)):
        assert rows[y][x][3] == 255, f"pixel {x},{y} inside the disc must be opaque"
    # Anti-aliased rim: some pixels are neither clear nor opaque.
    assert any(0 < px[3] < 255 for row in rows for px in row)


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE"])
def test_logo_answers_only_get_and_head(flitz, method):
    r = request(flitz, method, "/logo.png")
    assert r.status_code == 404
    assert r.content == NOT_FOUND


# --- catch-all -----------------------------------------------------------------

@pytest.mark.parametrize("method,path", [
    ("GET", "/"),
    ("GET", "/?x=1"),
    ("POST", "/"),
    ("PUT", "/?a=b&c"),
])
def test_root_serves_the_phone_page(flitz, method, path):
    r = request(flitz, method, path)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert r.content == (ASSETS / "phone.html").read_bytes()


def test_root_head_has_the_page_length_and_no_body(flitz):
    r = request(flitz, "HEAD", "/")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert r.headers["Content-Length"] == str(len((ASSETS / "phone.html").read_bytes()))
    assert r.content == b""


@pytest.mark.parametrize("method,path", [
    ("GET", "/index.html"),
    ("GET", "/logo.png/"),
    ("GET", "/LOGO.PNG"),
    ("GET", "/logo.PNG"),
    ("GET", "/qr/"),
    ("GET", "/host/"),
    ("POST", "/nichts"),
    ("GET", "/%2F"),
])
def test_other_paths_are_not_found(flitz, method, path):
    r = request(flitz, method, path)
    assert r.status_code == 404
    assert r.content == NOT_FOUND
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert r.headers["X-Content-Type-Options"] == "nosniff"


# --- host page -----------------------------------------------------------------

@pytest.mark.parametrize("method", ["GET", "POST"])
def test_host_page_carries_the_phone_url(flitz, method):
    url = phone_url(flitz)
    template = (ASSETS / "host.html").read_bytes()
    assert b"__PHONEURL__" in template
    r = request(flitz, method, "/host")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert r.content == template.replace(b"__PHONEURL__", url.encode())


# --- QR code -------------------------------------------------------------------

def test_qr_is_the_same_image_for_every_method_and_query(flitz):
    first = request(flitz, "GET", "/qr")
    assert first.status_code == 200
    assert first.headers["Content-Type"] == "image/png"
    assert "Cache-Control" not in first.headers
    for method, path in [("GET", "/qr?x=1"), ("POST", "/qr"), ("POST", "/qr?size=9"),
                         ("DELETE", "/qr")]:
        r = request(flitz, method, path)
        assert r.status_code == 200, (method, path)
        assert r.headers["Content-Type"] == "image/png", (method, path)
        assert "Cache-Control" not in r.headers, (method, path)
        assert r.content == first.content, (method, path)
    head = request(flitz, "HEAD", "/qr")
    assert head.status_code == 200
    assert head.headers["Content-Type"] == "image/png"
    assert head.headers["Content-Length"] == str(len(first.content))
    assert head.content == b""


def check_qr_image(png: bytes, url: str, tmp_path):
    chunks = png_chunks(png)
    assert [kind for kind, _ in chunks] == ["IHDR", "PLTE", "IDAT", "IEND"]
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(
        ">IIBBBBB", chunks[0][1])
    assert (width, height) == (480, 480)
    assert (depth, colour, compression, filtering, interlace) == (1, 3, 0, 0, 0)
    assert chunks[1][1] == b"\xff\xff\xff\x00\x00\x00"

    assert zbar(png, tmp_path) == url

    # Version 2 with the quiet zone: 33 modules per side. Every pixel shows
    # the module floor(x * 33/480) it falls in, so the image is constant
    # across each module and each module is 14 or 15 pixels wide.
    rows = bilevel_pixels(png)
    cell = [int(x * (33 / 480.0)) for x in range(480)]
    widths = [cell.count(m) for m in range(33)]
    assert set(widths) == {14, 15}
    first_pixel = [cell.index(m) for m in range(33)]
    grid = [[rows[first_pixel[r]][first_pixel[c]] for c in range(33)] for r in range(33)]
    for y in range(480):
        for x in range(480):
            assert rows[y][x] == grid[cell[y]][cell[x]], (x, y)
    for i in range(33):
        for q in (0, 1, 2, 3, 29, 30, 31, 32):
            assert grid[q][i] == 0 and grid[i][q] == 0, "quiet zone must be white"
    # Finder patterns start right after the quiet zone in three corners.
    for top, left in ((4, 4), (4, 22), (22, 4)):
        assert grid[top][left:left + 7] == [1] * 7
        assert grid[top + 1][left:left + 7] == [1, 0, 0, 0, 0, 0, 1]
        assert grid[top + 3][left:left + 7] == [1, 0, 1, 1, 1, 0, 1]


def test_qr_encodes_the_loopback_phone_url(flitz, tmp_path):
    url = phone_url(flitz)
    assert url == "http://127.0.0.1:5757"
    check_qr_image(request(flitz, "GET", "/qr").content, url, tmp_path)


def test_qr_encodes_the_lan_phone_url(make_flitz, tmp_path):
    # With a default route the program finds a LAN address and the QR code
    # carries it; loopback Host headers stay allowed.
    with PeerHost() as peer:
        flitz = make_flitz()
        url = phone_url(flitz)
        assert url == f"http://{peer.local_ip}:5757"
        status, png = peer.http("GET", "/qr")
        assert status == 200
        check_qr_image(png, url, tmp_path)
        flitz.stop()


def test_pickup_qr_encodes_the_pickup_address_like_the_phone_qr(make_flitz, tmp_path):
    with PeerHost() as peer:
        flitz = make_flitz()
        pickup = phone_url(flitz) + "/abholen"
        for method in ("GET", "POST"):
            status, png = peer.http(method, "/qr/abholen?x=1")
            assert status == 200
            chunks = png_chunks(png)
            assert [kind for kind, _ in chunks] == ["IHDR", "PLTE", "IDAT", "IEND"]
            assert struct.unpack(">IIBBBBB", chunks[0][1]) == (480, 480, 1, 3, 0, 0, 0)
            assert chunks[1][1] == b"\xff\xff\xff\x00\x00\x00"
            assert zbar(png, tmp_path) == pickup
        assert "cache-control" not in request(flitz, "GET", "/qr/abholen").headers
        assert request(flitz, "GET", "/qr/abholen/").status_code == 404
        flitz.stop()
