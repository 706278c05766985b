"""make install and make package, checked with the tools a distribution uses.

Runs against the built tree that FLITZBOX_BIN lies in (the Makefile's
TEST_BUILD). The packaged program is started, so the whole file runs inside a
private network namespace (tests/in-netns.sh), like the black-box tests.
"""
import configparser
import gzip
import json
import os
import pathlib
import runpy
import shutil
import signal
import socket
import subprocess
import sys
import time
import types
import urllib.request

import pytest

from png_tools import rgba_pixels

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("FLITZBOX_BIN", ROOT / "build" / "flitzbox")).resolve().parent
APP_ID = "de.flitzbox.Flitzbox"
PORT = 5757

# Relative to the prefix. Nothing else may be installed: no test binary, no
# build tool, no static library.
EXPECTED = {
    "bin/flitzbox",
    f"share/applications/{APP_ID}.desktop",
    f"share/metainfo/{APP_ID}.metainfo.xml",
    f"share/icons/hicolor/48x48/apps/{APP_ID}.png",
    f"share/icons/hicolor/128x128/apps/{APP_ID}.png",
    f"share/icons/hicolor/256x256/apps/{APP_ID}.png",
    "share/man/man1/flitzbox.1.gz",
    "share/doc/flitzbox/copyright",
    "share/doc/flitzbox/changelog.gz",
    "lib/firewalld/services/flitzbox.xml",
}
# ufw reads its application profiles from /etc only: under the prefix /usr
# (the package) the profile goes there, under any other prefix beside the
# rest.
UFW_PROFILE = "etc/ufw/applications.d/flitzbox"


def in_private_netns() -> bool:
    try:
        return os.readlink("/proc/self/ns/net") != os.readlink("/proc/1/ns/net")
    except OSError:
        return False


if not in_private_netns() and os.environ.get("FLITZBOX_IN_NETNS") != "1":
    pytest.exit("run the packaging tests through tests/in-netns.sh", returncode=4)


def make(*args, env=None):
    # -o keeps make from reconfiguring the tree or calling apt: the test
    # checks the install and package rules of a tree that is already built.
    cmd = ["make", "-C", str(ROOT), "-o", "deps", "-o", "deps-package", "-o", "deps-test",
           "-o", "build",
           f"BUILD={BUILD}", *args]
    return subprocess.run(cmd, env={**os.environ, **(env or {})}, capture_output=True,
                          text=True, timeout=900)


def files_under(root: pathlib.Path):
    return {str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir()}


@pytest.fixture(scope="module")
def program_version():
    out = subprocess.run([str(BUILD / "flitzbox"), "--version"], capture_output=True, text=True,
                         timeout=30)
    assert out.returncode == 0, out.stderr
    name, version = out.stdout.split()
    return version


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    """make install DESTDIR=<tmp> with the default prefix; returns the prefix folder."""
    dest = tmp_path_factory.mktemp("destdir")
    r = make("install", env={"DESTDIR": str(dest)})
    assert r.returncode == 0, r.stdout + r.stderr
    return dest / "usr" / "local"


@pytest.fixture(scope="module")
def deb(program_version):
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    path = BUILD / f"flitzbox_{program_version}_{arch}.deb"
    path.unlink(missing_ok=True)
    r = make("package")
    assert r.returncode == 0, r.stdout + r.stderr
    assert path.is_file(), f"{path.name} not made; {sorted(p.name for p in BUILD.glob('*.deb'))}"
    return path


def test_make_install_places_exactly_the_desktop_files(staged):
    assert files_under(staged) == EXPECTED | {UFW_PROFILE}
    for rel in EXPECTED | {UFW_PROFILE}:
        mode = (staged / rel).stat().st_mode & 0o777
        assert mode == (0o755 if rel.startswith("bin/") else 0o644), f"{rel}: {oct(mode)}"


def test_make_install_honours_prefix(tmp_path):
    r = make("install", "PREFIX=/usr", env={"DESTDIR": str(tmp_path)})
    assert r.returncode == 0, r.stdout + r.stderr
    assert files_under(tmp_path / "usr") == EXPECTED
    assert not (tmp_path / "usr" / "local").exists()
    assert files_under(tmp_path / "etc") == {UFW_PROFILE.removeprefix("etc/")}


@pytest.mark.parametrize("size", [48, 128, 256])
def test_icon_is_the_logo_at_its_theme_size(staged, size):
    w, h, rows = rgba_pixels((staged / f"share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png").read_bytes())
    assert (w, h) == (size, size)
    px = lambda x, y: rows[y][x]
    # The round emblem: corners transparent, the outermost visible pixels
    # the cream ring, partly transparent but not darkened. Averaging straight
    # instead of premultiplied alpha mixes the corners' transparent black
    # into them (a grey fringe, about 207,206,193 at 48 pixels).
    assert px(0, 0)[3] == 0 and px(size - 1, size - 1)[3] == 0
    top = next(px(size // 2, y) for y in range(size) if px(size // 2, y)[3] > 0)
    assert min(top[:3]) > 230, f"rim pixel {tuple(top)}"
    # The face between ring and bolt is the cherry red of the logo.
    face = px(size // 5, size // 2)
    assert face[3] == 255 and face[0] > 180 and face[1] < 130 and face[2] < 90, f"face {tuple(face)}"


def test_desktop_entry_validates_and_launches_the_program(staged):
    path = staged / f"share/applications/{APP_ID}.desktop"
    r = subprocess.run(["desktop-file-validate", str(path)], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.strip() == "", r.stdout + r.stderr
    entry = configparser.RawConfigParser(strict=True, interpolation=None)
    entry.optionxform = str
    entry.read(path, encoding="utf-8")
    d = entry["Desktop Entry"]
    for key, want in [("Name", "Flitzbox"), ("Exec", "flitzbox"), ("Icon", APP_ID),
                      ("Categories", "Network;FileTransfer;"), ("StartupNotify", "false"),
                      ("Terminal", "false"), ("Type", "Application")]:
        assert d.get(key) == want, key
    assert d.get("Comment") and d.get("Comment[de]") and d["Comment"] != d["Comment[de]"]
    # The command must be the installed program's name in bin/.
    assert (staged / "bin" / d["Exec"]).is_file()


def test_metainfo_validates_and_states_the_program_version(staged, program_version):
    path = staged / f"share/metainfo/{APP_ID}.metainfo.xml"
    r = subprocess.run(["appstreamcli", "validate", "--no-net", "--no-color", str(path)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    text = path.read_text(encoding="utf-8")
    for needle in [f"<id>{APP_ID}</id>", "<binary>flitzbox</binary>",
                   f'<release version="{program_version}"', '<content_rating type="oars-1.1"/>',
                   f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>',
                   '<summary xml:lang="de">', "<screenshot"]:
        assert needle in text, needle
    assert "@" not in text.replace("<!--", ""), "unreplaced @VARIABLE@"


def test_man_page_renders_without_warnings(staged, program_version):
    page = staged / "share/man/man1/flitzbox.1.gz"
    r = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True, text=True,
                       env={**os.environ, "MANWIDTH": "80", "LANG": "C.UTF-8", "MAN_DISABLE_SECCOMP": "1"})
    assert r.returncode == 0 and r.stderr == "", r.stderr
    for needle in ["5757", "FLITZBOX_LEISE", "SIGTERM", "config.json", "--version", program_version]:
        assert needle in r.stdout, needle
    # Debian policy 12.1: compressed with gzip -9 and no time stamp.
    raw = page.read_bytes()
    assert raw[:2] == b"\x1f\x8b" and raw[4:8] == b"\0\0\0\0"


def release_check():
    # Loaded as a namespace, not run: its command-line entry stays idle.
    return types.SimpleNamespace(**runpy.run_path(str(ROOT / "packaging" / "check_release.py")))


def test_release_checklist_check_finds_the_built_tree_consistent():
    r = subprocess.run([sys.executable, str(ROOT / "packaging" / "check_release.py"), str(BUILD)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout == "", r.stdout + r.stderr


# The built texts with one place drifted, as a release half done leaves them.
@pytest.mark.parametrize("place,old,new,complaint", [
    ("changelog", "flitzbox (", "flitzbox (9.9.9-", "changelog: version"),
    ("changelog", "Tue, 15 Dec 2026", "Wed, 16 Dec 2026", "release dates differ"),
    ("changelog", "Tue, 15 Dec 2026", "Wed, 15 Dec 2026", "changelog: no valid release date"),
    ("metainfo", "<releases>", '<releases><release version="9.9.9" date="2027-01-01"/>',
     "metainfo: version"),
    ("metainfo", 'date="2026-12-15"', 'date="2026-12-14"', "release dates differ"),
    ("man", '"2026-12-15"', '"2026-11-30"', "release dates differ"),
    ("man", '"flitzbox ', '"flitzbox 0.', "man page: version"),
])
def test_release_checklist_check_names_the_place_that_drifted(program_version, place, old, new,
                                                               complaint):
    generated = BUILD / "packaging"
    texts = {
        "changelog": (generated / "changelog").read_text(encoding="utf-8"),
        "metainfo": (generated / f"{APP_ID}.metainfo.xml").read_text(encoding="utf-8"),
        "man": (generated / "flitzbox.1").read_text(encoding="utf-8"),
    }
    check = release_check()
    version_output = f"flitzbox {program_version}\n"
    assert check.disagreements(version_output, *texts.values()) == []
    assert old in texts[place], "the built text changed; pick another place to drift"
    texts[place] = texts[place].replace(old, new, 1)
    problems = check.disagreements(version_output, *texts.values())
    assert any(p.startswith(complaint) for p in problems), problems


def test_package_states_dependencies_and_holds_the_installed_files(deb, program_version, staged):
    info = subprocess.run(["dpkg-deb", "--info", str(deb)], capture_output=True, text=True,
                          check=True).stdout
    assert " Depends: " in info, info
    control = subprocess.run(["dpkg-deb", "--field", str(deb)], capture_output=True, text=True,
                             check=True).stdout
    fields = dict(line.split(": ", 1) for line in control.splitlines()
                  if line and not line.startswith(" "))
    assert fields.get("Package") == "flitzbox"
    assert fields.get("Version") == program_version
    depends = fields.get("Depends", "")
    # From dpkg-shlibdeps: the C library and the libraries the program links.
    for lib in ["libc6", "libpng16-16", "libqrencode4", "libstdc++6"]:
        assert lib in depends, f"{lib} not in Depends: {depends}"

    listing = subprocess.run(["dpkg-deb", "--contents", str(deb)], capture_output=True, text=True,
                             check=True).stdout
    files = set()
    for line in listing.splitlines():
        perms, owner, *_, name = line.split()
        assert owner == "root/root", line
        if not perms.startswith("d"):
            files.add(name.removeprefix("./usr/").removeprefix("./"))
    assert files == EXPECTED | {UFW_PROFILE}
    # Debian policy 10.7.2: files under /etc are conffiles.
    conffiles = subprocess.run(["dpkg-deb", "--info", str(deb), "conffiles"], capture_output=True, text=True,
                               check=True).stdout
    assert conffiles.split() == [f"/{UFW_PROFILE}"]


def test_firewall_definitions_open_the_port_and_mdns(staged):
    import configparser as cp
    import xml.etree.ElementTree as ET
    service = staged / "lib/firewalld/services/flitzbox.xml"
    r = subprocess.run(["xmllint", "--noout", str(service)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    # The elements firewalld's service schema (service.xsd) allows, and the
    # ones this service needs. (firewalld itself is not installed for the
    # tests: its package would start a firewall on the build machine.)
    root = ET.parse(service).getroot()
    assert root.tag == "service" and not root.attrib
    allowed = {"short", "description", "port", "protocol", "source-port", "module", "destination",
               "include", "helper"}
    assert {child.tag for child in root} <= allowed
    assert root.findtext("short") == "Flitzbox" and root.findtext("description")
    assert [p.attrib for p in root.findall("port")] == [{"protocol": "tcp", "port": "5757"}]
    assert [i.attrib for i in root.findall("include")] == [{"service": "mdns"}]

    profile = cp.RawConfigParser(strict=True, interpolation=None)
    profile.optionxform = str
    profile.read(staged / UFW_PROFILE, encoding="utf-8")
    # "sudo ufw allow Flitzbox" names the section.
    assert profile.sections() == ["Flitzbox"]
    app = profile["Flitzbox"]
    assert set(app) == {"title", "description", "ports"}
    assert app["ports"].split("|") == ["5757/tcp", "5353/udp"]


def test_lintian_finds_no_errors(deb):
    lintian = shutil.which("lintian")
    assert lintian, "lintian is in the test package set (scripts/install-deps.sh)"
    r = subprocess.run([lintian, "--tag-display-limit", "0", str(deb)], capture_output=True, text=True,
                       timeout=600)
    errors = [l for l in r.stdout.splitlines() if l.startswith("E:")]
    print(r.stdout)  # warnings stay visible with pytest -s
    assert not errors, "\n".join(errors)


def wait_port(proc, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert proc.poll() is None, f"flitzbox exited with {proc.returncode}"
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("flitzbox did not listen on port 5757")


def test_packaged_program_starts_and_answers_info(deb, tmp_path):
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    home = tmp_path / "home"
    (home / "Downloads").mkdir(parents=True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
           "FLITZBOX_LEISE": "1", "LANG": "C.UTF-8"}
    log = open(tmp_path / "flitzbox.log", "wb")
    proc = subprocess.Popen([str(root / "usr/bin/flitzbox")], env=env, cwd=tmp_path,
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_port(proc)
        with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/api/info", timeout=5) as res:
            info = json.loads(res.read())
        assert info["app"] == "flitzbox" and info["v"] == 1
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()


@pytest.mark.parametrize("args,status,out_has,err_has", [
    (["--help"], 0, "Aufruf: flitzbox", None),
    (["-h"], 0, "Aufruf: flitzbox", None),
    (["--version"], 0, "flitzbox ", None),
    (["--bogus"], 2, None, "unbekannte Option „--bogus“"),
    (["datei.txt"], 2, None, "unerwartetes Argument „datei.txt“"),
    (["--help", "x"], 0, "Aufruf: flitzbox", None),
])
def test_installed_program_answers_its_options_without_starting(staged, args, status, out_has, err_has):
    # Would the program start its service instead, the time-out would end the test.
    r = subprocess.run([str(staged / "bin/flitzbox"), *args], capture_output=True, text=True, timeout=20,
                       env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"})
    assert r.returncode == status, r.stdout + r.stderr
    if out_has:
        assert out_has in r.stdout and r.stderr == ""
    if err_has:
        assert r.stdout == "" and err_has in r.stderr and "Aufruf: flitzbox" in r.stderr


def test_help_reports_a_failed_write(staged):
    with open("/dev/full", "w") as full:
        r = subprocess.run([str(staged / "bin/flitzbox"), "--help"], stdout=full, stderr=subprocess.PIPE,
                           timeout=20)
    assert r.returncode == 1
