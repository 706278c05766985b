"""Start-up, configuration file, signals, routing and the request guard of the
real binary."""
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest
import requests

from conftest import BASE, PORT, parse_response, raw_request, read_until_closed

HOSTNAME = socket.gethostname()
DEFAULT_NAME = HOSTNAME.split(".")[0] if "." in HOSTNAME[1:] else HOSTNAME


def expected_config(zielordner, name=DEFAULT_NAME, ton=True, autostart=True):
    def q(s):
        return json.dumps(s, ensure_ascii=False).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    return ("{\n"
            f'  "zielordner": {q(zielordner)},\n'
            f'  "ton": {"true" if ton else "false"},\n'
            f'  "geraetename": {q(name)},\n'
            f'  "autostart": {"true" if autostart else "false"}\n'
            "}").encode()


def settings(f):
    return requests.get(f.base + "/api/settings", timeout=5).json()


# --- configuration file ---------------------------------------------------

def test_first_run_writes_defaults_byte_for_byte(flitz):
    assert flitz.config_file.read_bytes() == expected_config(str(flitz.downloads))
    assert oct(flitz.config_dir.stat().st_mode & 0o777) == oct(0o755 & ~current_umask())
    assert oct(flitz.config_file.stat().st_mode & 0o777) == oct(0o644 & ~current_umask())
    assert not (flitz.config_dir / "config.json.tmp").exists()


def current_umask():
    m = os.umask(0)
    os.umask(m)
    return m


def test_existing_file_is_not_rewritten_at_start(make_flitz):
    raw = b'{"ton": false, "geraetename": "  Box  "}'
    f = make_flitz(config=raw)
    assert f.config_file.read_bytes() == raw


@pytest.mark.parametrize("content, want", [
    pytest.param('{"ton": false}', {"ton": False}, id="only-ton"),
    pytest.param('{"ton": "nein", "geraetename": "Gut"}', {}, id="wrong-type-discards-all"),
    pytest.param('\ufeff{"ton": false}', {}, id="byte-order-mark"),
    pytest.param('{"ton": false} {"x": 1}', {}, id="text-after-object"),
    pytest.param('[]', {}, id="not-an-object"),
    pytest.param('kaputt', {}, id="not-json"),
    pytest.param('{"Zielordner": "{D}", "TON": false}', {"zielordner": "{D}", "ton": False}, id="key-letter-case"),
    pytest.param('{"zielordner": "  {D}/  "}', {"zielordner": "{D}"}, id="folder-trimmed-and-cleaned"),
    pytest.param('{"zielordner": "{D}/../Desktop/./"}', {"zielordner": "{D}"}, id="folder-dotdot"),
    pytest.param('{"zielordner": "Desktop"}', {}, id="relative-folder"),
    pytest.param('{"zielordner": "{F}"}', {}, id="folder-is-a-file"),
    pytest.param('{"zielordner": "/gibt/es/nicht"}', {}, id="missing-folder"),
    pytest.param('{"geraetename": "  Küche  "}', {"geraetename": "Küche"}, id="name-trimmed"),
    pytest.param('{"geraetename": "a\\tb"}', {}, id="name-with-tab"),
    pytest.param('{"geraetename": "   "}', {}, id="name-blank"),
    pytest.param('{"geraetename": "' + "ä" * 41 + '"}', {}, id="name-41"),
    pytest.param('{"geraetename": "' + "ä" * 40 + '"}', {"geraetename": "ä" * 40}, id="name-40"),
    pytest.param('{"autostart": false, "ton": null}', {"autostart": False}, id="null-member"),
])
def test_loading_repairs_field_by_field(make_flitz, tmp_path, content, want):
    desk = tmp_path / "Desktop"
    desk.mkdir()
    a_file = tmp_path / "datei.txt"
    a_file.write_text("x")
    content = content.replace("{D}", str(desk)).replace("{F}", str(a_file))
    want = {k: (v.replace("{D}", str(desk)) if isinstance(v, str) else v) for k, v in want.items()}
    f = make_flitz(config=content.encode())
    got = settings(f)
    expect = {"zielordner": str(f.downloads), "ton": True, "geraetename": DEFAULT_NAME, "autostart": True}
    expect.update(want)
    for k, v in expect.items():
        assert got[k] == v, k
    # Repairs live in memory only.
    assert f.config_file.read_bytes() == content.encode()


def test_first_run_save_failure_still_serves(make_flitz, tmp_path):
    cfg_home = tmp_path / "cfg"
    # A folder where the temporary file must go makes every save fail, even
    # for root, while config.json itself is still missing.
    (cfg_home / "Flitzbox" / "config.json.tmp").mkdir(parents=True)
    f = make_flitz(env={"XDG_CONFIG_HOME": str(cfg_home)})
    assert any(l.startswith("Konfiguration nicht speicherbar: ") for l in f.log_lines())
    assert requests.get(f.base + "/api/info", timeout=5).status_code == 200
    assert not (cfg_home / "Flitzbox" / "config.json").exists()
    assert f.stop() == 0
    # Still no file: the next start is a first run again and tries once more.
    g = make_flitz(env={"XDG_CONFIG_HOME": str(cfg_home)})
    assert any(l.startswith("Konfiguration nicht speicherbar: ") for l in g.log_lines())


def test_unreadable_config_is_left_alone(make_flitz, tmp_path):
    cfg_home = tmp_path / "cfg2"
    (cfg_home / "Flitzbox" / "config.json").mkdir(parents=True)
    f = make_flitz(env={"XDG_CONFIG_HOME": str(cfg_home)})
    assert not any("Konfiguration" in l for l in f.log_lines())
    assert (cfg_home / "Flitzbox" / "config.json").is_dir()


# --- start-up ---------------------------------------------------------------

def test_startup_log_lines(flitz):
    lines = flitz.log_text().splitlines()
    stamp = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
    for line in lines:
        assert stamp.match(line), line
    body = flitz.log_lines()
    i = body.index(f"Flitzbox läuft – iPhone: http://127.0.0.1:{PORT}")
    assert body[i + 1] == f"Ziel-Ordner: {flitz.downloads}"
    assert body[i + 2] == f"Outbox-Ordner: {flitz.outbox}"
    assert flitz.outbox.is_dir()


def test_legacy_outbox_folder_is_taken_over(make_flitz, tmp_path):
    root = tmp_path / "legacy"
    cache = root / "cache"
    (cache / "Sausbox").mkdir(parents=True)
    (cache / "Sausbox" / "alt.txt").write_text("alt")
    f = make_flitz(env={"XDG_CACHE_HOME": str(cache)})
    assert (cache / "Flitzbox" / "alt.txt").read_text() == "alt"
    assert not (cache / "Sausbox").exists()
    assert f"Outbox-Ordner: {cache / 'Flitzbox'}" in f.log_lines()


def test_legacy_folder_left_alone_when_outbox_exists(make_flitz, tmp_path):
    cache = tmp_path / "c2"
    (cache / "Sausbox").mkdir(parents=True)
    (cache / "Flitzbox").mkdir()
    make_flitz(env={"XDG_CACHE_HOME": str(cache)})
    assert (cache / "Sausbox").is_dir()


def cache_that_holds_no_outbox(tmp_path):
    """An XDG_CACHE_HOME that is a file, so no outbox can be made in it, and
    an empty working folder to start the program in."""
    blocker = tmp_path / "cache-is-a-file"
    blocker.write_text("")
    work = tmp_path / "work"
    work.mkdir()
    return {"XDG_CACHE_HOME": str(blocker)}, work


def test_outbox_falls_back_to_working_folder(make_flitz, tmp_path):
    env, work = cache_that_holds_no_outbox(tmp_path)
    f = make_flitz(env=env, cwd=work)
    assert "Outbox-Ordner: flitzbox-outbox" in f.log_lines()
    assert (work / "flitzbox-outbox").is_dir()


def test_no_outbox_at_all_is_fatal(make_flitz, tmp_path):
    env, work = cache_that_holds_no_outbox(tmp_path)
    (work / "flitzbox-outbox").write_text("im Weg")
    f = make_flitz(env=env, cwd=work, wait=False)
    assert f.proc.wait(timeout=10) == 1
    assert any(l.startswith("Outbox-Ordner nicht anlegbar: ") for l in f.log_lines())
    f.proc = None
    f._log.close()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signals_end_with_status_zero(flitz, sig):
    assert flitz.stop(sig) == 0


def test_port_taken_is_fatal(flitz, make_flitz):
    second = make_flitz(wait=None)
    second._log = open(second.log_path, "wb")
    second.proc = subprocess.Popen([str(__import__("conftest").binary_path())], env=second.env,
                                   cwd=second.cwd, stdout=second._log, stderr=subprocess.STDOUT)
    assert second.proc.wait(timeout=10) == 1
    second.proc = None
    second._log.close()
    last = second.log_lines()[-1]
    assert "address already in use" in last.lower(), last
    # The first instance is unaffected.
    assert requests.get(BASE + "/api/info", timeout=5).status_code == 200


# --- HTTP layer, router and guard ----------------------------------------

def req(method, path, host=f"127.0.0.1:{PORT}", headers=(), version="1.1", body=b""):
    lines = [f"{method} {path} HTTP/{version}"]
    if host is not None:
        lines.append(f"Host: {host}")
    lines += list(headers)
    if body:
        lines.append(f"Content-Length: {len(body)}")
    lines.append("Connection: close")
    data = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
    return parse_response(raw_request(data))


@pytest.mark.parametrize("method, path", [
    ("PUT", "/api/settings"),
    ("POST", "/api/outbox"),
    ("GET", "/outbox"),
    ("GET", "/upload/"),
    ("GET", "/index.html"),
    ("DELETE", "/api/info"),
    ("GET", "/outbox/a/b"),
])
def test_unrouted_requests_get_the_catch_all_404(flitz, method, path):
    status, headers, body = req(method, path)
    assert (status, body) == (404, b"404 page not found\n")
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["x-content-type-options"] == "nosniff"


@pytest.mark.parametrize("path, location", [
    ("//api/info", "/api/info"),
    ("/api/./info?x=1", "/api/info?x=1"),
    ("/a/../api/info", "/api/info"),
    ("/outbox//", "/outbox/"),
])
def test_unclean_paths_redirect(flitz, path, location):
    status, headers, _ = req("GET", path)
    assert status == 307
    assert headers["location"] == location


def test_redirect_only_after_the_guard(flitz):
    status, _, body = req("GET", "//api/info", host="evil.example:5757")
    assert (status, body) == (403, "ungültiger Host\n".encode())


def test_head_reaches_get_routes_without_body(flitz):
    status, headers, body = req("HEAD", "/api/info")
    assert status == 200
    assert body == b""
    assert int(headers["content-length"]) > 0


@pytest.mark.parametrize("host, version, status, text", [
    (f"127.0.0.1:{PORT}", "1.1", 200, None),
    (f"localhost:{PORT}", "1.1", 200, None),
    (f"[::1]:{PORT}", "1.1", 200, None),
    ("127.0.0.1", "1.1", 403, "ungültiger Host\n"),
    (f"LOCALHOST:{PORT}", "1.1", 403, "ungültiger Host\n"),
    (f"10.0.0.9:{PORT}", "1.1", 403, "ungültiger Host\n"),
    (None, "1.0", 403, "ungültiger Host\n"),
    (None, "1.1", 400, None),
])
def test_host_check(flitz, host, version, status, text):
    got_status, headers, body = req("GET", "/api/info", host=host, version=version)
    assert got_status == status
    if text is not None:
        assert body == text.encode()
        assert headers["content-type"] == "text/plain; charset=utf-8"
        assert headers["x-content-type-options"] == "nosniff"


@pytest.mark.parametrize("method, origin, status", [
    ("POST", None, 404),
    ("POST", f"http://localhost:{PORT}", 404),
    ("POST", f"HTTP://127.0.0.1:{PORT}", 404),
    ("POST", f"https://localhost:{PORT}", 403),
    ("POST", "http://localhost", 403),
    ("POST", f"http://evil.example:{PORT}", 403),
    ("POST", "null", 403),
    ("DELETE", "http://evil.example", 403),
    ("PUT", "http://evil.example", 403),
    ("OPTIONS", "http://evil.example", 403),
    ("get", "http://evil.example", 403),
    ("GET", "http://evil.example", 404),
    ("HEAD", "http://evil.example", 404),
])
def test_origin_check(flitz, method, origin, status):
    headers = [f"Origin: {origin}"] if origin is not None else []
    got, _, body = req(method, "/nirgendwo", headers=headers)
    assert got == status
    if status == 403:
        assert body == "ungültiger Origin\n".encode()


def test_host_is_checked_before_origin(flitz):
    status, _, body = req("POST", "/x", host="evil:1", headers=["Origin: http://evil"])
    assert (status, body) == (403, "ungültiger Host\n".encode())


def test_absolute_form_target_uses_its_host(flitz):
    status, _, _ = req("GET", f"http://127.0.0.1:{PORT}/api/info", host="evil:1")
    assert status == 200
    status, _, _ = req("GET", "http://evil:1/api/info", host=f"127.0.0.1:{PORT}")
    assert status == 403


@pytest.mark.parametrize("line", [
    b"GET x:? HTTP/1.1",                                      # tripped an assertion in Boost.URL
    b"GET G:\x83 HTTP/1.1",                                   # the same, found by fuzzing
    f"GET http://127.0.0.1:{PORT}index.html HTTP/1.1".encode(),  # was 307 to /index.html
    f"GET ftp://127.0.0.1:{PORT}/ HTTP/1.1".encode(),
    f"GET http://u@127.0.0.1:{PORT}/api/info HTTP/1.1".encode(),
    b"GET api/info HTTP/1.1",
    b"GET * HTTP/1.1",
], ids=["scheme-colon-query", "scheme-colon-byte", "authority-then-path", "ftp", "userinfo", "relative",
        "asterisk-get"])
def test_targets_of_the_wrong_shape_get_400_and_the_connection_closes(flitz, line):
    raw = raw_request(line + f"\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode())
    status, headers, _ = parse_response(raw)
    assert (status, headers.get("connection")) == (400, "close"), raw
    assert flitz.proc.poll() is None


def test_options_asterisk_is_answered_with_nothing_to_say(flitz):
    status, headers, body = req("OPTIONS", "*")
    assert (status, headers["content-length"], body) == (200, "0", b"")


def test_keep_alive_serves_several_requests_and_survives_client_close(flitz):
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        for _ in range(3):
            s.sendall(f"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode())
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(4096)
            head, _, rest = data.partition(b"\r\n\r\n")
            length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
            while len(rest) < length:
                rest += s.recv(4096)
            assert head.startswith(b"HTTP/1.1 200")
    # A connection closed by the client must not leave a task spinning.
    cpu_before = process_cpu(flitz.proc.pid)
    time.sleep(1.0)
    assert process_cpu(flitz.proc.pid) - cpu_before < 0.3


def process_cpu(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_malformed_requests_never_crash(flitz):
    for junk in [b"\x00\x01\x02\r\n\r\n", b"GET\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n",
                 b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
                 b"GET / HTTP/1.1\r\n" + b"X: " + b"a" * 200000 + b"\r\n\r\n",
                 b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:5757\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"]:
        raw_request(junk, timeout=2)
    assert flitz.proc.poll() is None
    assert requests.get(BASE + "/api/info", timeout=5).status_code == 200


def test_http10_keep_alive_on_request(flitz):
    data = raw_request(f"GET /api/info HTTP/1.0\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode())
    assert data.startswith(b"HTTP/1.0 200")


def test_expect_continue_is_answered_when_the_body_is_wanted(flitz):
    body = (b"--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"x.txt\"\r\n\r\n"
            b"hallo\r\n--b--\r\n")
    head = (f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nExpect: 100-continue\r\n"
            f"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        s.sendall(head)
        interim = s.recv(4096)
        assert interim.startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(body)
        rest = read_until_closed(s)
    status, _, reply = parse_response(rest)
    assert (status, reply) == (200, "1 Datei(en) gespeichert".encode())


def test_expect_continue_not_sent_when_the_body_is_refused(flitz):
    head = (f"PUT /upload HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nExpect: 100-continue\r\n"
            "Content-Length: 100000000\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        s.sendall(head)
        data = read_until_closed(s)
    assert data.startswith(b"HTTP/1.1 405")
    assert b"100 Continue" not in data
