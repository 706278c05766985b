"""The resumable upload route "/api/uploads": a file sent in as many
requests as the phone needs, surviving cut requests, restarts and expiry,
published exactly as "/upload" publishes."""
import base64
import hashlib
import json
import os
import signal
import socket
import struct
import sys
import time

import pytest
import requests

import conftest
from conftest import PORT, require_hooks_binary, wait_until
from netns import PeerHost, sh

MiB = 1024 * 1024
PARTIAL = {"Content-Type": "application/partial-upload"}
DISK_FULL = "Zu wenig freier Speicherplatz auf dem Computer.\n"

# Runs in a peer namespace: the requests given as JSON on stdin, each on a
# fresh connection; their answers as JSON on stdout.
PEER_CLIENT = r"""
import base64, http.client, json, sys
out = []
for r in json.load(sys.stdin):
    c = http.client.HTTPConnection(r["host"], 5757, timeout=60)
    body = base64.b64decode(r["body"]) if r["body"] is not None else None
    try:
        c.request(r["method"], r["path"], body=body, headers=r["headers"])
        res = c.getresponse()
        data = res.read()
        out.append({"status": res.status, "headers": {k.lower(): v for k, v in res.getheaders()},
                    "body": base64.b64encode(data).decode()})
    finally:
        c.close()
json.dump(out, sys.stdout)
"""


def crc32c(data: bytes) -> int:
    """Bitwise CRC32C, independent of the program's table."""
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def digest(data: bytes) -> str:
    return "crc32c=:" + base64.b64encode(struct.pack(">I", crc32c(data))).decode() + ":"


def sha_digest(data: bytes) -> str:
    return "sha-256=:" + base64.b64encode(hashlib.sha256(data).digest()).decode() + ":"


class Phone:
    """A browser on a LAN peer: requests run inside the peer's namespace."""

    def __init__(self, peer: PeerHost, host_header=None):
        self.peer = peer
        self.host_header = host_header

    def batch(self, reqs):
        base = {"Host": self.host_header} if self.host_header else {}
        asked = [{"host": self.peer.local_ip, "method": m, "path": p,
                 "body": base64.b64encode(b).decode() if b is not None else None, "headers": {**base, **(h or {})}}
                for m, p, b, h in reqs]
        r = self.peer.run([sys.executable, "-c", PEER_CLIENT], input=json.dumps(asked).encode(), timeout=120)
        assert r.returncode == 0, r.stderr
        return [(a["status"], a["headers"], base64.b64decode(a["body"])) for a in json.loads(r.stdout)]

    def call(self, method, path, body=None, headers=None):
        return self.batch([(method, path, body, headers)])[0]

    def create(self, name, size, modified=None):
        return self.call("POST", "/api/uploads", json.dumps({"name": name, "size": size, "modified": modified}).encode(),
                         {"Content-Type": "application/json"})

    def patch(self, location, offset, data, extra=None):
        return self.call("PATCH", location, data, {**PARTIAL, "Upload-Offset": str(offset), **(extra or {})})


def local(method, path, body=None, headers=None, source="127.0.0.1"):
    """One request from this host (the desktop's own namespace)."""
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60, source_address=(source, 0))
    try:
        c.request(method, path, body=body, headers=dict(headers or {}))
        res = c.getresponse()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
    finally:
        c.close()


def create_local(name, size, source="127.0.0.1"):
    return local("POST", "/api/uploads", json.dumps({"name": name, "size": size, "modified": None}).encode(),
                 {"Content-Type": "application/json"}, source)


def patch_local(location, offset, data, extra=None):
    return local("PATCH", location, data, {**PARTIAL, "Upload-Offset": str(offset), **(extra or {})})


def offset_of(location):
    status, headers, _ = local("HEAD", location)
    return int(headers["upload-offset"]) if status == 204 else None


def visible(folder):
    return sorted(p.name for p in folder.iterdir() if not p.name.startswith("."))


def hidden(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".flitzbox-wartet-"))


def records(f):
    d = f.home / ".local/state/Flitzbox/uploads"
    return sorted(p.name for p in d.iterdir()) if d.exists() else []


def received_names():
    return [e["name"] for e in requests.get(conftest.BASE + "/api/received", timeout=10).json()]


def payload(size, seed=1):
    """Bytes that differ at every position, so a misplaced chunk shows."""
    out = bytearray()
    n = seed
    while len(out) < size:
        n = (n * 6364136223846793005 + 1442695040888963407) % 2**64
        out += n.to_bytes(8, "little")
    return bytes(out[:size])


# --- the main path ------------------------------------------------------------

def test_a_file_sent_in_chunks_from_a_phone_is_published_like_an_upload(make_flitz):
    data = payload(3 * MiB + 123)
    with PeerHost() as peer:
        phone = Phone(peer)
        f = make_flitz()
        status, headers, body = phone.create("Urlaub.mp4", len(data), 1700000000000)
        assert status == 201
        answer = json.loads(body)
        assert set(answer) == {"id", "offset", "size"}
        assert (answer["offset"], answer["size"]) == (0, len(data))
        uid = answer["id"]
        assert len(base64.urlsafe_b64decode(uid + "=" * (-len(uid) % 4))) >= 16
        assert headers["location"] == f"/api/uploads/{uid}"
        assert (headers["upload-offset"], headers["upload-length"]) == ("0", str(len(data)))
        loc = headers["location"]

        status, headers, _ = phone.call("HEAD", loc)
        assert status == 204
        assert (headers["upload-offset"], headers["upload-length"], headers["upload-complete"]) == \
            ("0", str(len(data)), "?0")

        cuts = [0, MiB, 2 * MiB + 7, len(data)]
        for start, end in zip(cuts, cuts[1:-1]):
            chunk = data[start:end]
            status, headers, _ = phone.patch(loc, start, chunk, {"Content-Digest": digest(chunk)})
            assert (status, headers["upload-offset"]) == (204, str(end))
            assert phone.call("HEAD", loc)[1]["upload-offset"] == str(end)
        # Nothing shows under a visible name until the last byte is in.
        assert visible(f.downloads) == []

        # The desktop sees it waiting, with its progress, and never its id.
        listed = requests.get(f.base + "/api/transfers", timeout=10)
        entry = [u for u in listed.json()["incoming"] if u.get("resumable")]
        assert len(entry) == 1
        assert (entry[0]["name"], entry[0]["received"], entry[0]["total"], entry[0]["peer"]) == \
            ("Urlaub.mp4", cuts[2], len(data), peer.peer_ip)
        assert entry[0]["state"] in ("läuft", "wartet")
        assert uid not in listed.text

        last = data[cuts[2]:]
        status, headers, body = phone.patch(loc, cuts[2], last, {"Content-Digest": digest(last)})
        assert status == 200
        assert (headers["upload-complete"], headers["upload-offset"]) == ("?1", str(len(data)))
        stored = json.loads(body)
        assert (stored["name"], stored["size"]) == ("Urlaub.mp4", len(data))
        assert stored["modified"].endswith("Z")

        assert (f.downloads / "Urlaub.mp4").read_bytes() == data
        assert hidden(f.downloads) == [] and records(f) == []
        assert received_names() == ["Urlaub.mp4"]
        assert f"Empfangen: {f.downloads / 'Urlaub.mp4'}" in f.log_lines()
        assert phone.call("HEAD", loc)[0] == 404
        assert phone.patch(loc, len(data), b"")[0] == 404
        assert [u for u in requests.get(f.base + "/api/transfers", timeout=10).json()["incoming"]] == []


def test_refusals_leave_the_offset_and_the_file_as_they_were(flitz):
    status, headers, _ = create_local("daten.bin", 100)
    loc = headers["location"]
    assert patch_local(loc, 0, b"a" * 40)[0] == 204
    data_file = flitz.downloads / hidden(flitz.downloads)[0]

    cases = [
        # (what, headers beside the offset, offset, body, status, text)
        ("wrong offset", {}, 10, b"b" * 10, 409, "Falscher Upload-Offset\n"),
        ("offset ahead", {}, 50, b"b" * 10, 409, "Falscher Upload-Offset\n"),
        ("digest mismatch", {"Content-Digest": digest(b"anders")}, 40, b"b" * 10, 400, "Prüfsumme stimmt nicht\n"),
        ("bad digest", {"Content-Digest": "crc32c=:kaputt:"}, 40, b"b" * 10, 400, "Ungültiger Content-Digest\n"),
        ("sha-256 mismatch", {"Content-Digest": sha_digest(b"anders")}, 40, b"b" * 10, 400, "Prüfsumme stimmt nicht\n"),
        ("sha-256 mismatch beside a matching crc32c", {"Content-Digest": f"{digest(b'b' * 10)}, {sha_digest(b'anders')}"},
         40, b"b" * 10, 400, "Prüfsumme stimmt nicht\n"),
        ("bad sha-256", {"Content-Digest": "sha-256=:4waSgw==:"}, 40, b"b" * 10, 400, "Ungültiger Content-Digest\n"),
        ("past the length", {}, 40, b"b" * 61, 400, "Mehr Daten als angekündigt\n"),
    ]
    for what, extra, offset, body, want_status, want_text in cases:
        status, headers, text = patch_local(loc, offset, body, extra)
        assert (status, text.decode()) == (want_status, want_text), what
        if not what.startswith("bad "):  # refused before the upload is looked up
            assert headers["upload-offset"] == "40", what
        assert offset_of(loc) == 40, what
        assert data_file.read_bytes() == b"a" * 40, what

    # Past the length without announcing it (chunked): nothing past the
    # length is written, nothing of the request counts.
    chunks = [b"c" * 30, b"c" * 31]
    raw = (f"PATCH {loc} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Type: application/partial-upload\r\n"
           "Upload-Offset: 40\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n").encode()
    raw += b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\n\r\n"
    status, headers, text = conftest.parse_response(conftest.raw_request(raw))
    assert (status, text) == (400, "Mehr Daten als angekündigt\n".encode())
    assert offset_of(loc) == 40 and data_file.stat().st_size == 40

    assert local("PATCH", loc, b"x", {"Content-Type": "application/octet-stream", "Upload-Offset": "40"})[0] == 415
    assert local("PATCH", loc, b"x", PARTIAL)[0] == 400  # no offset
    assert patch_local("/api/uploads/AAAAAAAAAAAAAAAAAAAAAA", 0, b"x")[0] == 404
    assert local("GET", loc)[0] == 405

    # Digests that match count, each alone and both together; an unknown
    # algorithm is ignored.
    rest = [b"d" * 20, b"e" * 20, b"f" * 20]
    status, headers, _ = patch_local(loc, 40, rest[0], {"Content-Digest": sha_digest(rest[0])})
    assert (status, headers["upload-offset"]) == (204, "60")
    status, headers, _ = patch_local(loc, 60, rest[1], {"Content-Digest": f"{sha_digest(rest[1])}, {digest(rest[1])}"})
    assert (status, headers["upload-offset"]) == (204, "80")
    status, _, body = patch_local(loc, 80, rest[2], {"Content-Digest": f"sha-512=:{base64.b64encode(b'x' * 64).decode()}:, {digest(rest[2])}"})
    assert status == 200
    assert (flitz.downloads / "daten.bin").read_bytes() == b"a" * 40 + b"".join(rest)


def test_announcements_the_upload_route_would_refuse_are_refused(flitz):
    cases = [
        (b'{"name": "a\\u0000b.txt", "size": 1}', "Ungültiger Dateiname\n"),
        (b'{"name": "", "size": 1}', "Ungültiger Dateiname\n"),
        (b'{"name": "a.txt", "size": -1}', "Ungültige Größe\n"),
        (b'{"name": "a.txt", "size": "1"}', "Ungültige Größe\n"),
        (b'{"size": 1}', "Name und Größe der Datei fehlen.\n"),
        (b'{"name": "a.txt", "size": 1, "modified": "gestern"}', "Ungültiges Änderungsdatum\n"),
        (b'kein json', "Name und Größe der Datei fehlen.\n"),
    ]
    for body, text in cases:
        status, _, answer = local("POST", "/api/uploads", body, {"Content-Type": "application/json"})
        assert (status, answer.decode()) == (400, text), body
    assert hidden(flitz.downloads) == [] and records(flitz) == []


# --- cut requests, restarts, expiry -------------------------------------------

def test_a_patch_cut_mid_body_keeps_what_arrived_and_resumes_from_head(flitz):
    data = payload(2 * MiB, seed=7)
    loc = create_local("Video.mov", len(data))[1]["location"]
    sent = 700_000
    with socket.create_connection(("127.0.0.1", PORT), timeout=20) as s:
        s.sendall((f"PATCH {loc} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Type: application/partial-upload\r\n"
                   f"Upload-Offset: 0\r\nContent-Length: {len(data)}\r\n\r\n").encode() + data[:sent])
        time.sleep(0.3)
    assert wait_until(lambda: offset_of(loc) == sent, timeout=20), offset_of(loc)
    assert patch_local(loc, sent, data[sent:])[0] == 200
    assert (flitz.downloads / "Video.mov").read_bytes() == data


def test_an_upload_goes_on_after_the_program_was_killed_between_two_patches(make_flitz):
    data = payload(MiB + 5, seed=3)
    f = make_flitz()
    loc = create_local("Album.zip", len(data))[1]["location"]
    assert patch_local(loc, 0, data[:600_000])[0] == 204
    f.stop(signal.SIGKILL)
    assert len(hidden(f.downloads)) == 1 and len(records(f)) == 1
    f.start()
    assert offset_of(loc) == 600_000
    assert patch_local(loc, 600_000, data[600_000:])[0] == 200
    assert (f.downloads / "Album.zip").read_bytes() == data
    assert hidden(f.downloads) == [] and records(f) == []


def test_a_settings_change_of_the_target_does_not_move_an_upload(make_flitz, tmp_path):
    f = make_flitz()
    loc = create_local("Plan.pdf", 10)[1]["location"]
    assert patch_local(loc, 0, b"01234")[0] == 204
    elsewhere = tmp_path / "anderswo"
    elsewhere.mkdir()
    r = requests.post(f.base + "/api/settings", json={"zielordner": str(elsewhere)}, timeout=10)
    assert r.status_code == 200, r.text
    assert patch_local(loc, 5, b"56789")[0] == 200
    assert (f.downloads / "Plan.pdf").read_bytes() == b"0123456789"
    assert visible(elsewhere) == []


def test_uploads_expire_after_their_last_append(make_flitz, testhooks):
    f = make_flitz(env={"FLITZBOX_TEST_UPLOAD_EXPIRY_MS": "4000"})
    loc = create_local("alt.bin", 100)[1]["location"]
    time.sleep(2)
    assert patch_local(loc, 0, b"x" * 10)[0] == 204  # an append restarts the clock
    time.sleep(3)
    assert offset_of(loc) == 10  # 5 s after the creation, 3 s after the append
    time.sleep(2)
    assert offset_of(loc) is None
    assert patch_local(loc, 10, b"y")[0] == 404
    # The next request that counts uploads takes the files away.
    other = create_local("neu.bin", 1)[1]["location"]
    assert len(hidden(f.downloads)) == 1 and len(records(f)) == 1

    # Across a restart too: the sweep takes what expired while it was down.
    f.stop()
    time.sleep(4.5)
    f.start()
    assert offset_of(other) is None
    assert hidden(f.downloads) == [] and records(f) == []


def test_delete_removes_the_data(flitz):
    loc = create_local("weg.bin", 100)[1]["location"]
    assert patch_local(loc, 0, b"z" * 50)[0] == 204
    status, _, _ = local("DELETE", loc)
    assert status == 204
    assert offset_of(loc) is None
    assert hidden(flitz.downloads) == [] and records(flitz) == [] and visible(flitz.downloads) == []
    assert local("DELETE", loc)[0] == 404
    assert patch_local(loc, 50, b"z")[0] == 404


def test_a_second_patch_while_one_runs_gets_409(flitz):
    data = payload(MiB, seed=5)
    loc = create_local("doppelt.bin", len(data))[1]["location"]
    first = 100_000
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as s:
        s.sendall((f"PATCH {loc} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Type: application/partial-upload\r\n"
                   f"Upload-Offset: 0\r\nContent-Length: {len(data)}\r\nConnection: close\r\n\r\n").encode()
                  + data[:first])
        assert wait_until(lambda: any(u.get("received") == first for u in
                                      requests.get(conftest.BASE + "/api/transfers", timeout=10).json()["incoming"]),
                          timeout=20)
        status, headers, text = patch_local(loc, 0, data)
        assert (status, headers["upload-offset"]) == (409, "0")
        assert text.decode() == "Diese Übertragung läuft gerade schon.\n"
        assert local("DELETE", loc)[0] == 409
        s.sendall(data[first:])
        status, _, _ = conftest.parse_response(conftest.read_until_closed(s))
        assert status == 200
    assert (flitz.downloads / "doppelt.bin").read_bytes() == data


# --- names, caps, floor, guard ----------------------------------------------

def test_names_are_given_as_upload_gives_them_never_replacing_a_file(flitz):
    (flitz.downloads / "Bericht.pdf").write_bytes(b"the user's")
    a = create_local("Bericht.pdf", 3)[1]["location"]
    b = create_local("Bericht.pdf", 3)[1]["location"]
    odd = create_local("../../Unter/ordner:böse?.txt", 2)[1]["location"]
    # The later one completes first and takes the first free name.
    assert json.loads(patch_local(b, 0, b"BBB")[2])["name"] == "Bericht (1).pdf"
    assert json.loads(patch_local(a, 0, b"AAA")[2])["name"] == "Bericht (2).pdf"
    assert json.loads(patch_local(odd, 0, b"ok")[2])["name"] == "ordner_böse_.txt"
    assert (flitz.downloads / "Bericht.pdf").read_bytes() == b"the user's"
    assert (flitz.downloads / "Bericht (1).pdf").read_bytes() == b"BBB"
    assert (flitz.downloads / "Bericht (2).pdf").read_bytes() == b"AAA"
    assert visible(flitz.downloads) == sorted(["Bericht.pdf", "Bericht (1).pdf", "Bericht (2).pdf", "ordner_böse_.txt"])
    assert received_names() == ["ordner_böse_.txt", "Bericht (2).pdf", "Bericht (1).pdf"]


def test_unfinished_uploads_are_capped_per_peer_and_in_total(make_flitz):
    with PeerHost() as peer:
        phone = Phone(peer)
        make_flitz()
        body = json.dumps({"name": "x.bin", "size": 1}).encode()
        answers = phone.batch([("POST", "/api/uploads", body, {"Content-Type": "application/json"})] * 33)
        assert [a[0] for a in answers] == [201] * 32 + [429]
        assert answers[-1][2].decode() == "Zu viele unfertige Übertragungen von diesem Gerät: höchstens 32.\n"
        # Nothing else is disturbed: the peer's uploads go on, others begin.
        first = answers[0][1]["location"]
        assert phone.patch(first, 0, b"1")[0] == 200
        assert phone.create("y.bin", 1)[0] == 201
        # In total: the peer's 32, and seven more machines of 32 each.
        for host in range(1, 8):
            for _ in range(32):
                assert create_local("z.bin", 1, source=f"127.0.0.{host}")[0] == 201
        status, _, text = create_local("z.bin", 1, source="127.0.0.8")
        assert (status, text.decode()) == (503, "Zu viele unfertige Übertragungen: höchstens 256 auf einmal.\n")
        assert phone.patch(answers[1][1]["location"], 0, b"2")[0] == 200


def test_the_floor_counts_what_unfinished_uploads_still_have_to_write(make_flitz, small_disk, monkeypatch):
    monkeypatch.setenv("FLITZBOX_BIN", str(require_hooks_binary()))
    ziel = small_disk / "ziel"
    ziel.mkdir()
    f = make_flitz(config={"zielordner": str(ziel), "ton": False, "geraetename": "T", "autostart": False},
                   env={"FLITZBOX_TEST_FLOOR_MIB": "16"})
    # 64 MiB free, 16 MiB stay: 48 MiB for all unfinished uploads together.
    assert create_local("a.bin", 30 * MiB)[0] == 201
    status, _, text = create_local("b.bin", 30 * MiB)
    assert (status, text.decode()) == (507, DISK_FULL)
    assert create_local("c.bin", 10 * MiB)[0] == 201
    status, _, text = create_local("d.bin", 100 * MiB)
    assert (status, text.decode()) == (507, DISK_FULL)
    assert len(hidden(ziel)) == 2
    f.stop()


def test_the_guard_applies_and_the_id_is_shown_to_no_other_peer(make_flitz):
    with PeerHost() as peer, PeerHost(local_ip="10.78.0.1", peer_ip="10.78.0.2", default_route=False) as other:
        # The stranger names the address the program serves on, so the
        # guard lets it through and only the routes decide what it reads.
        phone, stranger = Phone(peer), Phone(other, host_header=f"{peer.local_ip}:{PORT}")
        f = make_flitz()
        body = json.dumps({"name": "geheim.txt", "size": 4}).encode()
        json_type = {"Content-Type": "application/json"}
        assert phone.call("POST", "/api/uploads", body, {**json_type, "Host": "evil.example:5757"})[:3:2] == \
            (403, "ungültiger Host\n".encode())
        assert phone.call("POST", "/api/uploads", body, {**json_type, "Origin": "http://evil.example"})[:3:2] == \
            (403, "ungültiger Origin\n".encode())
        status, headers, answer = phone.call("POST", "/api/uploads", body,
                                             {**json_type, "Origin": f"http://{peer.local_ip}:{PORT}"})
        assert status == 201
        uid = json.loads(answer)["id"]
        loc = headers["location"]
        status, _, text = phone.call("PATCH", loc, b"ab", {**PARTIAL, "Upload-Offset": "0",
                                                           "Origin": "http://evil.example"})
        assert (status, text) == (403, "ungültiger Origin\n".encode())
        assert phone.call("HEAD", loc, None, {"Host": "evil.example:5757"})[0] == 403
        assert phone.call("HEAD", loc)[1]["upload-offset"] == "0"
        assert phone.patch(loc, 0, b"ab")[0] == 204

        # What another peer may read never holds the id.
        for path, want in (("/api/outbox", 200), ("/api/transfers", 403), ("/api/received", 403),
                           ("/api/uploads", 404), ("/abholen", 200), ("/", 200)):
            status, headers, text = stranger.call("GET", path)
            assert status == want, path
            assert uid.encode() not in text and uid not in json.dumps(headers), path
        assert stranger.call("HEAD", loc)[1]["upload-offset"] == "2"  # only who holds the id reaches it
        assert uid not in requests.get(f.base + "/api/transfers", timeout=10).text
        assert all(uid not in name for name in os.listdir(f.downloads))
        f.stop()
