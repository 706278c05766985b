"""The info and settings endpoints, driven through the real binary.

Every test starts the program with a configuration file of its own in a
compact one-line layout, so a rewrite by the program (its own layout) is
visible byte for byte.
"""
import json
import os
import pathlib
import subprocess
import threading

import pytest

from conftest import PORT, parse_response, raw_request, request, send_while_reading
from netns import PeerHost

MIB = 1 << 20
START_NAME = "Alt"


# ------------------------------------------------------------------ helpers

def jstr(s: str) -> str:
    """A JSON string the way the program writes one."""
    out = json.dumps(s, ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        out = out.replace(ch, esc)
    return out


def jbool(b: bool) -> str:
    return "true" if b else "false"


def settings_body(cfg: dict) -> bytes:
    return ('{"autostart":%s,"geraetename":%s,"runtime":"linux","ton":%s,"zielordner":%s}\n' % (
        jbool(cfg["autostart"]), jstr(cfg["geraetename"]), jbool(cfg["ton"]),
        jstr(cfg["zielordner"]))).encode()


def config_file_bytes(cfg: dict) -> bytes:
    return ('{\n  "zielordner": %s,\n  "ton": %s,\n  "geraetename": %s,\n  "autostart": %s\n}' % (
        jstr(cfg["zielordner"]), jbool(cfg["ton"]), jstr(cfg["geraetename"]),
        jbool(cfg["autostart"]))).encode()


def saved_line(cfg: dict) -> str:
    return "Einstellungen gespeichert: Ziel=%s Ton=%s Name=%s Autostart=%s" % (
        cfg["zielordner"], jbool(cfg["ton"]), cfg["geraetename"], jbool(cfg["autostart"]))


def error_body(text: str) -> bytes:
    return ('{"error":%s}\n' % jstr(text)).encode()


def post_settings(body: bytes):
    return request("POST", "/api/settings", body=body,
                   headers={"Content-Type": "application/json"})


def post_streaming(body: bytes, timeout=20.0):
    """POSTs a large body from a thread while reading the reply, so a server
    that answers before it has read everything cannot block the sender."""
    head = (b"POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % (PORT, len(body)))
    return send_while_reading(head, [body], timeout=timeout, total=timeout)


class Setup:
    """Folders of one test and the running program with the start settings."""

    def __init__(self, make_flitz, tmp_path: pathlib.Path, **kw):
        self.tmp = tmp_path
        self.ziel = tmp_path / "ziel"
        self.ziel2 = tmp_path / "ziel2"
        for d in (self.ziel, self.ziel2 / "sub"):
            d.mkdir(parents=True, exist_ok=True)
        (tmp_path / "datei.txt").write_text("x")
        (tmp_path / "link").symlink_to(self.ziel2, target_is_directory=True)
        self.start = {"zielordner": str(self.ziel), "ton": True, "geraetename": START_NAME,
                      "autostart": True}
        self.start_file = json.dumps(self.start, separators=(",", ":")).encode()
        self.flitz = make_flitz(config=self.start_file, **kw)

    def expand(self, text: str) -> str:
        return (text.replace("{ziel2}", str(self.ziel2)).replace("{tmp}", str(self.tmp)))

    def settings(self):
        status, headers, body = request("GET", "/api/settings")
        assert status == 200
        return json.loads(body)

    def saved_lines(self):
        return [l for l in self.flitz.log_lines() if l.startswith("Einstellungen gespeichert:")]

    def bonjour_lines(self):
        return [l for l in self.flitz.log_lines() if l.startswith("Bonjour")]


@pytest.fixture
def setup(make_flitz, tmp_path):
    return Setup(make_flitz, tmp_path)


# ------------------------------------------------------------------ info and GET

def test_info_names_the_app_and_device_and_forbids_caching(setup):
    status, headers, body = request("GET", "/api/info")
    assert status == 200
    assert body == b'{"app":"flitzbox","name":"Alt","v":1}\n'
    assert headers["content-type"] == "application/json"
    assert headers["cache-control"] == "no-store"


def test_get_settings_reports_the_live_settings_without_cache_header(setup):
    status, headers, body = request("GET", "/api/settings")
    assert status == 200
    assert body == settings_body(setup.start)
    assert headers["content-type"] == "application/json"
    assert "cache-control" not in headers


@pytest.mark.parametrize("path,cache_control", [("/api/info", "no-store"),
                                                ("/api/settings", None)])
def test_head_answers_like_get_without_body(setup, path, cache_control):
    _, _, get_body = request("GET", path)
    raw = raw_request(b"HEAD %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                      % (path.encode(), PORT))
    _, _, rest = raw.partition(b"\r\n\r\n")
    status, headers, _ = parse_response(raw)
    assert status == 200
    assert rest == b""
    assert int(headers["content-length"]) == len(get_body)
    assert headers["content-type"] == "application/json"
    assert headers.get("cache-control") == cache_control


def test_info_follows_a_rename(setup):
    assert post_settings(b'{"geraetename":"Neu"}')[0] == 200
    assert request("GET", "/api/info")[2] == b'{"app":"flitzbox","name":"Neu","v":1}\n'


# ------------------------------------------------------------------ accepted changes

FORTY = "ä" * 20 + "€" * 10 + "𝄞" * 10  # 40 characters of 2, 3 and 4 bytes

ACCEPTED = [
    # (row id, body, changes to the start settings)
    ("empty object revalidates", "{}", {}),
    ("null behaves like empty object", "null", {}),
    ("leading white space", " \r\n\t{\"ton\":false}", {"ton": False}),
    ("ton false", '{"ton":false}', {"ton": False}),
    ("autostart false", '{"autostart":false}', {"autostart": False}),
    ("autostart true kept", '{"autostart":true}', {}),
    ("all four", '{"zielordner":"{ziel2}","ton":false,"geraetename":"Neu","autostart":false}',
     {"zielordner": "{ziel2}", "ton": False, "geraetename": "Neu", "autostart": False}),
    ("device-name key in capitals", '{"GERAETENAME":"Neu"}', {"geraetename": "Neu"}),
    ("target-folder key capitalised", '{"Zielordner":"{ziel2}"}', {"zielordner": "{ziel2}"}),
    ("unknown keys ignored", '{"foo":[1,{"ton":"x"}],"bar":{"ton":1}}', {}),
    ("null member keeps the setting", '{"ton":null,"geraetename":null}', {}),
    ("last occurrence wins", '{"geraetename":"A","geraetename":"B"}', {"geraetename": "B"}),
    ("second object ignored", '{"ton":false} {"ton":true}', {"ton": False}),
    ("garbage after the value ignored", '{"ton":false}garbage]}', {"ton": False}),
    ("blanks around the folder", '{"zielordner":"  {ziel2}/ \\t"}', {"zielordner": "{ziel2}"}),
    ("doubled slashes", '{"zielordner":"/{ziel2}//sub//"}', {"zielordner": "{ziel2}/sub"}),
    ("dot elements", '{"zielordner":"{ziel2}/./sub/."}', {"zielordner": "{ziel2}/sub"}),
    ("dot-dot elements", '{"zielordner":"{ziel2}/sub/../sub/.."}', {"zielordner": "{ziel2}"}),
    ("dot-dot at the root dropped", '{"zielordner":"/../..{ziel2}"}', {"zielordner": "{ziel2}"}),
    ("trailing slash", '{"zielordner":"{ziel2}/"}', {"zielordner": "{ziel2}"}),
    ("symbolic link kept as link path", '{"zielordner":"{tmp}/link"}',
     {"zielordner": "{tmp}/link"}),
    ("name of 40 multi-byte characters", '{"geraetename":"  %s  "}' % FORTY,
     {"geraetename": FORTY}),
    ("tabs and line feeds at the ends trimmed", '{"geraetename":"\\t\\nNeu PC\\t "}',
     {"geraetename": "Neu PC"}),
    ("slashes quotes and markup allowed", '{"geraetename":"a/b \\"c\\" <&>"}',
     {"geraetename": 'a/b "c" <&>'}),
]


@pytest.mark.parametrize("body,changes", [r[1:] for r in ACCEPTED], ids=[r[0] for r in ACCEPTED])
def test_accepted_change_is_live_stored_logged_and_answered(setup, body, changes):
    want = dict(setup.start)
    want.update({k: setup.expand(v) if isinstance(v, str) else v for k, v in changes.items()})

    status, headers, reply = post_settings(setup.expand(body).encode())

    assert (status, reply) == (200, settings_body(want))
    assert headers["content-type"] == "application/json"
    assert "cache-control" not in headers
    assert setup.settings() == json.loads(settings_body(want))
    assert setup.flitz.config_file.read_bytes() == config_file_bytes(want)
    assert setup.saved_lines() == [saved_line(want)]


# ------------------------------------------------------------------ refusals

BAD = "Ungültige Anfrage."
NOT_ABSOLUTE = "Zielordner muss ein absoluter Pfad sein."
NOT_FOLDER = "Zielordner existiert nicht oder ist kein Ordner."
BAD_NAME = "Gerätename muss 1 bis 40 Zeichen lang sein, ohne Steuerzeichen."

REFUSED = [
    ("empty body", "", BAD),
    ("white space only", "  \n", BAD),
    ("array", '[{"ton":false}]', BAD),
    ("string", '"ton"', BAD),
    ("number", "1", BAD),
    ("true", "true", BAD),
    ("malformed", "{ton:false}", BAD),
    ("cut off", '{"ton":false', BAD),
    ("ton as string, other members not applied",
     '{"geraetename":"Neu","ton":"yes","autostart":false}', BAD),
    ("device name as number", '{"geraetename":1}', BAD),
    ("target folder as bool", '{"zielordner":true}', BAD),
    ("autostart as string", '{"autostart":"true"}', BAD),
    ("device name as object", '{"geraetename":{"x":"Neu"}}', BAD),
    ("wrong type behind a capitalised key", '{"TON":"no"}', BAD),
    ("empty target folder", '{"zielordner":""}', NOT_ABSOLUTE),
    ("blank target folder", '{"zielordner":"   "}', NOT_ABSOLUTE),
    ("relative target folder", '{"zielordner":"Desktop"}', NOT_ABSOLUTE),
    ("tilde path", '{"zielordner":"~/Downloads"}', NOT_ABSOLUTE),
    ("missing folder", '{"zielordner":"{tmp}/fehlt"}', NOT_FOLDER),
    ("regular file", '{"zielordner":"{tmp}/datei.txt"}', NOT_FOLDER),
    ("NUL inside the path", '{"zielordner":"{ziel2}\\u0000x"}', NOT_FOLDER),
    ("name of 41 characters", '{"geraetename":"%sx"}' % FORTY, BAD_NAME),
    ("tab inside the name", '{"geraetename":"Neu\\tPC"}', BAD_NAME),
    ("line feed inside the name", '{"geraetename":"Neu\\nPC"}', BAD_NAME),
    ("U+0085 inside the name", '{"geraetename":"Neu\\u0085PC"}', BAD_NAME),
    ("blank name", '{"geraetename":"   "}', BAD_NAME),
    ("folder is checked before the name", '{"zielordner":"rel","geraetename":""}', NOT_ABSOLUTE),
]


@pytest.mark.parametrize("body,error", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused_change_changes_nothing(setup, body, error):
    file_before = setup.flitz.config_file.read_bytes()

    status, headers, reply = post_settings(setup.expand(body).encode())

    assert (status, reply) == (400, error_body(error))
    assert headers["content-type"] == "application/json"
    assert "cache-control" not in headers
    assert setup.settings() == json.loads(settings_body(setup.start))
    assert setup.flitz.config_file.read_bytes() == file_before
    assert setup.saved_lines() == []


def test_removed_target_folder_refuses_even_an_empty_change(setup):
    setup.ziel.rmdir()
    status, _, reply = post_settings(b"{}")
    assert (status, reply) == (400, error_body(NOT_FOLDER))
    assert setup.flitz.config_file.read_bytes() == setup.start_file


def test_a_folder_the_program_cannot_write_is_refused(setup):
    # A read-only mount stops even root, whom no mode bits stop; mounted in
    # this test run's own mount namespace.
    if os.getuid() != 0:
        pytest.skip("mounting needs root in the test's namespace")
    ro = setup.tmp / "nurlesen"
    ro.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", str(ro)], check=True)
    try:
        file_before = setup.flitz.config_file.read_bytes()
        status, _, reply = post_settings(json.dumps({"zielordner": str(ro)}).encode())
        assert (status, reply) == (400, error_body("Zielordner ist nicht beschreibbar."))
        assert setup.settings() == json.loads(settings_body(setup.start))
        assert setup.flitz.config_file.read_bytes() == file_before
        # The probe leaves nothing behind in a folder it may write.
        assert post_settings(json.dumps({"zielordner": str(setup.ziel2)}).encode())[0] == 200
        assert [p.name for p in setup.ziel2.iterdir()] == ["sub"]
    finally:
        subprocess.run(["umount", "-l", str(ro)], check=False)


def test_chunked_body_is_read_across_pieces(setup):
    chunks = [b'{"geraete', b'name":"Ne', b'u","ton":', b"false}"]
    body = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\n\r\n"
    raw = raw_request(b"POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" % PORT + body)
    status, _, reply = parse_response(raw)
    want = dict(setup.start, geraetename="Neu", ton=False)
    assert (status, reply) == (200, settings_body(want))


# ------------------------------------------------------------------ the 1 MiB limit

@pytest.mark.parametrize("name,body,accepted", [
    # The value's last byte is byte 1,048,576: inside the limit.
    ("value ends exactly at the limit",
     b" " * (MIB - len(b'{"ton":false}')) + b'{"ton":false}' + b" " * 4096, True),
    ("value ends early, long tail after it",
     b'{"ton":false}' + b" " * (2 * MIB), True),
    # One byte later the closing brace is cut off.
    ("value ends one byte past the limit",
     b" " * (MIB - len(b'{"ton":false}') + 1) + b'{"ton":false}' + b" " * 4096, False),
    ("string member runs past the limit",
     b'{"ton":false,"geraetename":"' + b"a" * MIB + b'"}', False),
])
def test_body_over_one_mebibyte(setup, name, body, accepted):
    status, _, reply = post_streaming(body)
    if accepted:
        assert (status, reply) == (200, settings_body(dict(setup.start, ton=False)))
    else:
        assert (status, reply) == (400, error_body(BAD))
        assert setup.settings()["ton"] is True


# ------------------------------------------------------------------ saving and announcing

def test_failed_save_is_logged_and_the_change_stays_live(make_flitz, tmp_path):
    s = Setup(make_flitz, tmp_path, wait=None)
    # A folder where the file should be: the rename over it fails.
    s.flitz.config_file.unlink()
    s.flitz.config_file.mkdir()
    s.flitz.start()

    status, _, reply = post_settings(b'{"ton":false}')

    assert status == 200
    assert json.loads(reply)["ton"] is False
    assert request("GET", "/api/settings")[2] == reply
    assert s.flitz.config_file.is_dir()
    lines = s.flitz.log_lines()
    failed = [i for i, l in enumerate(lines) if l.startswith("Konfiguration nicht speicherbar: ")]
    saved = [i for i, l in enumerate(lines) if l.startswith("Einstellungen gespeichert: ")]
    assert len(failed) == 1 and len(saved) == 1 and failed[0] < saved[0], lines


def test_unchanged_or_only_padded_name_is_not_announced_again(setup):
    before = setup.bonjour_lines()
    for body in (b"{}", b'{"geraetename":"  Alt\\t"}', b'{"ton":false}'):
        assert post_settings(body)[0] == 200
    assert setup.bonjour_lines() == before
    assert len(setup.saved_lines()) == 3


def test_rename_is_announced_before_the_saved_line_and_the_reply(make_flitz, tmp_path):
    # The responder needs a multicast-capable interface: the veth to a peer.
    with PeerHost():
        s = Setup(make_flitz, tmp_path)
        s.flitz.wait_log("Bonjour aktiv: Alt")

        status, _, _ = post_settings(b'{"geraetename":"Neu"}')

        assert status == 200
        # Everything below was logged before the reply arrived.
        lines = s.flitz.log_lines()
        announced = lines.index("Bonjour aktiv: Neu")
        saved = lines.index(saved_line(dict(s.start, geraetename="Neu")))
        assert announced < saved

        # Renaming back announces the old name again.
        assert post_settings(b'{"geraetename":"Alt"}')[0] == 200
        assert s.bonjour_lines()[-1] == "Bonjour aktiv: Alt"
        assert s.bonjour_lines().count("Bonjour aktiv: Alt") == 2


def test_overlapping_renames_leave_file_live_settings_and_announcement_agreeing(
        make_flitz, tmp_path):
    with PeerHost():
        s = Setup(make_flitz, tmp_path)
        s.flitz.wait_log("Bonjour aktiv: Alt")
        names = ["Neu%d" % i for i in range(8)] + ["Alt"] * 4
        barrier = threading.Barrier(len(names))
        statuses = []

        def rename(name):
            barrier.wait(timeout=10)
            statuses.append(post_settings(json.dumps({"geraetename": name}).encode())[0])

        threads = [threading.Thread(target=rename, args=(n,)) for n in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)

        assert statuses == [200] * len(names)
        live = s.settings()["geraetename"]
        assert json.loads(s.flitz.config_file.read_bytes())["geraetename"] == live
        assert s.bonjour_lines()[-1] == "Bonjour aktiv: " + live


# ------------------------------------------------------------------ who may ask

@pytest.mark.parametrize("method,path,body,want_status", [
    ("GET", "/api/info", None, 200),
    ("GET", "/api/settings", None, 403),
    ("POST", "/api/settings", b'{"geraetename":"Fremd"}', 403),
    ("GET", "/api/received", None, 403),
])
def test_settings_answer_only_the_machine_itself(make_flitz, tmp_path, method, path, body,
                                                  want_status):
    with PeerHost() as peer:
        s = Setup(make_flitz, tmp_path)
        status, reply = peer.http(method, path, body=body)
        assert status == want_status
        if want_status == 403:
            assert reply == "nur lokal erlaubt\n".encode()
        if path == "/api/info":
            assert reply == b'{"app":"flitzbox","name":"Alt","v":1}\n'
        assert s.flitz.config_file.read_bytes() == s.start_file
        assert s.saved_lines() == []


@pytest.mark.parametrize("path,want_status", [("/api/info", 200), ("/api/settings", 403)])
def test_head_from_another_host(make_flitz, tmp_path, path, want_status):
    with PeerHost() as peer:
        Setup(make_flitz, tmp_path)
        r = peer.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-I",
                      "-H", "Host: %s:%d" % (peer.local_ip, PORT),
                      "http://%s:%d%s" % (peer.local_ip, PORT, path)], timeout=10)
        assert int(r.stdout) == want_status


def test_loopback_over_ipv6_is_local(setup):
    status, _, body = request("GET", "/api/settings", host="::1",
                              headers={"Host": "[::1]:%d" % PORT})
    assert (status, body) == (200, settings_body(setup.start))
