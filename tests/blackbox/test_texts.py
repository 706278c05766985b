"""Texts from the phone: POST /api/texts, the list and its file.

The limits (size, UTF-8, empty, the rate per peer), the request guard, the
local-only reads and deletes, and the list's file across a restart and when
it is broken.
"""
import http.client
import json

import pytest

from conftest import PORT, Flitz, request, send_while_reading
from test_local_user import ask

LOCAL_ONLY = b"nur lokal erlaubt\n"
JSON = {"Content-Type": "application/json"}
MAX = 64 * 1024


def post(text=None, raw=None, source=None, headers=None):
    """POST /api/texts; `source` is the local address to send from (another
    loopback address is another peer)."""
    body = raw if raw is not None else json.dumps({"text": text}, ensure_ascii=False).encode()
    hdrs = {**JSON, **(headers or {})}
    if source is None:
        return request("POST", "/api/texts", body, hdrs)
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30, source_address=(source, 0))
    try:
        conn.request("POST", "/api/texts", body=body, headers=hdrs)
        res = conn.getresponse()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
    finally:
        conn.close()


def texts():
    status, _, body = request("GET", "/api/texts")
    assert status == 200
    return json.loads(body)


@pytest.mark.parametrize("raw,status,message", [
    pytest.param(json.dumps({"text": "a" * MAX}).encode(), 201, None, id="64KiB-exactly"),
    pytest.param(json.dumps({"text": "ä" * (MAX // 2)}).encode(), 201, None, id="64KiB-of-two-byte-letters"),
    # Escapes count as what they stand for: 65,536 line breaks are 65,536 bytes.
    pytest.param(json.dumps({"text": "x" + "\n" * (MAX - 1)}).encode(), 201, None, id="64KiB-escaped"),
    pytest.param(json.dumps({"text": "a" * (MAX + 1)}).encode(), 413, "zu lang", id="one-byte-over"),
    pytest.param(b'{"text":"kaputt \xff"}', 400, "UTF-8", id="bad-byte"),
    pytest.param(b'{"text":"\\ud800"}', 400, "UTF-8", id="lone-surrogate"),
    pytest.param(b'{"text":"\\udc00"}', 400, "UTF-8", id="lone-trailing-surrogate"),
    pytest.param(b'{"text":""}', 400, "leer", id="empty"),
    pytest.param('{"text":" \\n\\t\u3000"}'.encode(), 400, "leer", id="white-space"),
    pytest.param(b'{"text":5}', 400, "text", id="not-a-string"),
    pytest.param(b"text=hallo", 400, "text", id="not-json"),
])
def test_limits(flitz, raw, status, message):
    got, headers, body = post(raw=raw)
    assert got == status, body[:200]
    if status == 201:
        ident = json.loads(body)["id"]
        [entry] = texts()
        assert entry["id"] == ident
        assert entry["text"] == json.loads(raw)["text"]
        assert entry["peer"] == "127.0.0.1"
        assert isinstance(entry["time"], int)
    else:
        assert headers["content-type"].startswith("text/plain")
        assert message in body.decode()
        assert texts() == []


def test_a_body_far_beyond_the_limit_is_refused_without_being_read_whole(flitz):
    head = (f"POST /api/texts HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {64 * 1024 * 1024}\r\n\r\n").encode()
    pieces = [b'{"text":"'] + [b"a" * 65536] * 1024
    status, _, body = send_while_reading(head, pieces, timeout=20, total=60)
    assert status == 413, body
    assert texts() == []


def test_rate_is_per_peer(flitz):
    for i in range(20):
        assert post(f"Nr. {i}")[0] == 201
    status, _, body = post("eins zu viel")
    assert status == 429
    assert "Zu viele Texte" in body.decode()
    # Another address is another peer; its texts still come in.
    assert post("von nebenan", source="127.0.0.2")[0] == 201
    listed = texts()
    assert [t["text"] for t in listed[:2]] == ["von nebenan", "Nr. 19"]
    assert listed[0]["peer"] == "127.0.0.2"
    assert len(listed) == 21


@pytest.mark.parametrize("headers,refusal", [
    ({"Host": "evil.example:5757"}, "ungültiger Host\n".encode()),
    ({"Origin": "http://evil.example"}, "ungültiger Origin\n".encode()),
])
def test_guard_refuses_foreign_host_and_origin(flitz, headers, refusal):
    status, _, body = post("fremd", headers=headers)
    assert (status, body) == (403, refusal)
    assert post("eigen", headers={"Origin": f"http://127.0.0.1:{PORT}"})[0] == 201
    assert [t["text"] for t in texts()] == ["eigen"]


def test_a_lan_peer_may_send_but_neither_read_nor_delete(peer, flitz):
    status, body = peer.http("POST", "/api/texts", json.dumps({"text": "vom Handy"}).encode(), JSON)
    assert status == 201, body
    ident = json.loads(body)["id"]
    assert peer.http("GET", "/api/texts") == (403, LOCAL_ONLY)
    assert peer.http("DELETE", f"/api/texts/{ident}") == (403, LOCAL_ONLY)
    [entry] = texts()
    assert (entry["text"], entry["peer"]) == ("vom Handy", peer.peer_ip)


def test_another_local_user_can_send_but_not_read_or_delete(flitz):
    other = ask(True, "POST", "/api/texts", json.dumps({"text": "vom Nachbarn"}), JSON)
    assert other["status"] == 201, other
    ident = json.loads(other["body"])["id"]
    for method, path in (("GET", "/api/texts"), ("DELETE", f"/api/texts/{ident}")):
        refused = ask(True, method, path)
        assert (refused["status"], refused["body"]) == (403, LOCAL_ONLY.decode())
    assert [t["id"] for t in texts()] == [ident]
    assert request("DELETE", f"/api/texts/{ident}")[0] == 204
    assert texts() == []
    assert request("DELETE", f"/api/texts/{ident}")[0] == 404
    assert request("DELETE", "/api/texts/keine-zahl")[0] == 404


def test_texts_survive_a_restart(make_flitz):
    f = make_flitz()
    ids = [json.loads(post(t)[2])["id"] for t in ("erster", "zweiter", "<img src=x onerror=alert(1)>")]
    assert request("DELETE", f"/api/texts/{ids[1]}")[0] == 204
    before = texts()
    f.stop()
    assert json.loads((f.config_dir / "texte.json").read_text())[0]["text"] == "erster"
    again = Flitz(f.root)
    try:
        assert texts() == before
        assert [t["text"] for t in before] == ["<img src=x onerror=alert(1)>", "erster"]
        # A new text never takes a deleted one's id.
        assert json.loads(post("danach")[2])["id"] > ids[-1]
    finally:
        again.stop()


def test_a_broken_file_is_set_aside_and_the_list_starts_empty(make_flitz, tmp_path):
    seed = tmp_path / "seed"
    (seed / "xdg-config" / "Flitzbox").mkdir(parents=True)
    (seed / "xdg-config" / "Flitzbox" / "texte.json").write_text('[{"id":1,"text":')
    f = Flitz(seed)
    try:
        assert texts() == []
        assert sum("Textliste unlesbar" in line for line in f.log_lines()) == 1
        assert (f.config_dir / "texte.json.defekt").read_text() == '[{"id":1,"text":'
        assert post("neu")[0] == 201
        assert [t["text"] for t in json.loads((f.config_dir / "texte.json").read_text())] == ["neu"]
    finally:
        f.stop()
