"""Local routes answer only the desktop user's own processes.

The program runs as this test's user; a second local user is simulated by
running a small HTTP client under setpriv as uid/gid 65534 inside the same
private namespace. Its connection comes from loopback like the desktop
browser's, so only the owner of its socket tells them apart.
"""
import json
import os
import subprocess
import sys

import pytest

from conftest import PORT

OTHER_USER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
BOUNDARY = "----flitzLocalUser"
UPLOAD = (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="files"; filename="fremd.txt"\r\n'
          f"\r\nvon nebenan\r\n--{BOUNDARY}--\r\n")
UPLOAD_HEADERS = {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}

# Sends one request and prints {"status", "headers", "body"} as JSON. Run as
# a separate process so that it can run under another user id.
CLIENT = r"""
import http.client, json, sys
host, method, path, body, headers = json.loads(sys.argv[1])
conn = http.client.HTTPConnection(host, %d, timeout=10)
conn.request(method, path, body=body.encode() if body is not None else None, headers=headers)
r = conn.getresponse()
print(json.dumps({"status": r.status, "headers": {k.lower(): v for k, v in r.getheaders()},
                  "body": r.read().decode("utf-8", "replace")}))
""" % PORT


def ask(as_other_user, method, path, body=None, headers=None, host="127.0.0.1"):
    host_header = f"[{host}]:{PORT}" if ":" in host else f"{host}:{PORT}"
    wanted = json.dumps([host, method, path, body, {"Host": host_header, **(headers or {})}])
    cmd = ([*OTHER_USER] if as_other_user else []) + [sys.executable, "-c", CLIENT, wanted]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=20, cwd="/")
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.fixture
def flitz(make_flitz):
    f = make_flitz()
    # The refusals below mean something only if the program is not 65534 itself.
    assert os.stat(f"/proc/{f.proc.pid}").st_uid == os.geteuid() != 65534
    # The outbox belongs to the program's user; the other user only talks HTTP.
    f.outbox.mkdir(parents=True, exist_ok=True)
    (f.outbox / "liegt-bereit.txt").write_bytes(b"fuer das Handy")
    return f


LOCAL_ROUTES = [
    pytest.param("GET", "/host", None, {}, 200, id="host"),
    pytest.param("GET", "/api/received", None, {}, 200, id="received"),
    pytest.param("GET", "/api/transfers", None, {}, 200, id="transfers"),
    pytest.param("GET", "/api/settings", None, {}, 200, id="get-settings"),
    pytest.param("POST", "/api/settings", "{}", {"Content-Type": "application/json"}, 200,
                 id="post-settings"),
    pytest.param("POST", "/outbox", UPLOAD, UPLOAD_HEADERS, 200, id="outbox-upload"),
    pytest.param("DELETE", "/outbox/liegt-bereit.txt", None, {}, 200, id="outbox-delete"),
]


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
@pytest.mark.parametrize("method,path,body,headers,own_status", LOCAL_ROUTES)
def test_local_route_refuses_another_user_and_answers_the_own(flitz, host, method, path, body,
                                                               headers, own_status):
    config_before = flitz.config_file.read_bytes()
    other = ask(True, method, path, body, headers, host=host)
    assert (other["status"], other["body"]) == (403, "nur lokal erlaubt\n")
    # Nothing the refused request asked for happened.
    assert sorted(p.name for p in flitz.outbox.iterdir()) == ["liegt-bereit.txt"]
    assert flitz.config_file.read_bytes() == config_before

    own = ask(False, method, path, body, headers, host=host)
    assert own["status"] == own_status, own
    assert own["body"] != "nur lokal erlaubt\n"


@pytest.mark.parametrize("method,path,status", [
    ("GET", "/", 200),
    ("GET", "/api/info", 200),
    ("GET", "/api/outbox", 200),
    ("GET", "/outbox/liegt-bereit.txt", 200),
    ("GET", "/qr", 200),
    ("GET", "/qr/abholen", 200),
    ("GET", "/logo.png", 200),
])
def test_phone_side_route_answers_every_local_user(flitz, method, path, status):
    replies = [ask(as_other, method, path) for as_other in (True, False)]
    assert [r["status"] for r in replies] == [status, status]
    assert replies[0]["body"] == replies[1]["body"]


@pytest.mark.parametrize("as_other_user,status", [(False, 200), (True, 403)])
@pytest.mark.parametrize("method", ["GET", "HEAD", "POST"])
def test_host_page_cannot_be_framed(flitz, as_other_user, status, method):
    reply = ask(as_other_user, method, "/host")
    assert reply["status"] == status
    assert reply["headers"]["content-security-policy"] == "frame-ancestors 'none'"
    assert reply["headers"]["x-frame-options"] == "DENY"
