"""The pickup page route "GET /abholen": phone-side, like "/"."""
import pathlib

import pytest
import requests

from netns import PeerHost

PAGE = (pathlib.Path(__file__).resolve().parents[2] / "assets" / "pickup.html").read_bytes()


@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_serves_the_page(flitz, method):
    r = requests.request(method, flitz.base + "/abholen?x=1", timeout=10)
    assert r.status_code == 200
    assert r.headers["content-type"] == "text/html; charset=utf-8"
    assert int(r.headers["content-length"]) == len(PAGE)
    assert r.content == (PAGE if method == "GET" else b"")


@pytest.mark.parametrize("method,path", [("POST", "/abholen"), ("DELETE", "/abholen"),
                                         ("GET", "/abholen/"), ("GET", "/Abholen")])
def test_other_methods_and_paths_end_at_the_catch_all(flitz, method, path):
    r = requests.request(method, flitz.base + path, timeout=10)
    assert (r.status_code, r.content) == (404, b"404 page not found\n")


def test_a_phone_on_the_lan_gets_the_page_and_the_list_it_reads(make_flitz):
    with PeerHost() as peer:
        flitz = make_flitz()
        (flitz.outbox / "a.txt").write_bytes(b"a")
        status, body = peer.http("GET", "/abholen")
        assert (status, body) == (200, PAGE)
        status, body = peer.http("GET", "/api/outbox")
        assert status == 200 and b'"a.txt"' in body
        status, body = peer.http("GET", "/outbox/a.txt")
        assert (status, body) == (200, b"a")
        flitz.stop()
