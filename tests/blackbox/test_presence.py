"""The service announcement as peers on the LAN see it.

Every peer (python3-zeroconf, avahi-daemon, a raw listener, hand-made
queries) runs in a PeerHost namespace joined to the program's private
namespace by a veth pair; nothing reaches the machine's own network.
"""
import json
import os
import pathlib
import signal
import socket
import struct
import time
import urllib.request

import pytest

from mdns_tools import (ENUMERATION, SERVICE, TYPE_A, TYPE_PTR, Avahi, OwnHost,
                        avahi_unescape, is_announcement, is_goodbye, make_query, peer_queries,
                        peer_query, txt_of, zeroconf_browse)
from netns import PeerHost, sh

NAME = "Wohnzimmer-Büro"
INSTANCE = f"{NAME}.{SERVICE}"
CONFIG = {"geraetename": NAME}
QU = 0x8001  # class IN with the unicast-response bit
QM = 1


def records(msg):
    return [r.short() for r in msg.answers]


def from_program(c):
    return not c.src.startswith("10.77.0.2")


# ------------------------------------------------------------------ browsing

def test_zeroconf_browser_resolves_instance_with_port_and_ordered_txt(peer, make_flitz):
    flitz = make_flitz(config=CONFIG)
    flitz.wait_log(f"Bonjour aktiv: {NAME}")
    found = zeroconf_browse(peer, timeout=6)
    assert found.get("name") == INSTANCE, found
    assert found["port"] == 5757
    assert found["txt"] == ["v=1", "ip=10.77.0.1"]
    assert "10.77.0.1" in found["addresses"]
    assert flitz.log_lines().count(f"Bonjour aktiv: {NAME}") == 1


def test_avahi_browse_finds_and_resolves_the_service(peer, make_flitz, tmp_path):
    with Avahi(peer, tmp_path / "avahi") as avahi:
        make_flitz(config=CONFIG).wait_log(f"Bonjour aktiv: {NAME}")
        lines = avahi.browse()
    resolved = [l.split(";") for l in lines if l.startswith("=;") and ";IPv4;" in l]
    assert resolved, lines
    fields = resolved[0]
    # =;iface;proto;name;type;domain;host;address;port;txt
    assert [avahi_unescape(fields[3])] + fields[4:6] == [NAME, "_flitzbox._tcp", "local"], fields
    assert fields[6] == socket.gethostname().strip(".") + ".local", fields
    assert fields[7] == "10.77.0.1"
    assert fields[8] == "5757"
    # avahi prints TXT strings in reverse wire order.
    assert fields[9] == '"ip=10.77.0.1" "v=1"'


def _resolved_ipv4(lines):
    """(name, port, address) of each IPv4 line of `avahi-browse -rpt`."""
    fields = [l.split(";") for l in lines if l.startswith("=;") and ";IPv4;" in l]
    return [(avahi_unescape(f[3]), f[8], f[7]) for f in fields]


def test_discovery_still_works_with_avahi_daemon_beside_the_program(peer, make_flitz, tmp_path):
    # Both responders share port 5353 on the program's host; the peer runs
    # its own avahi-daemon and python-zeroconf, which share 5353 there too.
    with Avahi(OwnHost(peer), tmp_path / "own", host_name="avahi-own") as own, \
            Avahi(peer, tmp_path / "peer") as remote:
        make_flitz(config=CONFIG).wait_log(f"Bonjour aktiv: {NAME}")
        found = zeroconf_browse(peer, timeout=6)
        from_peer = remote.browse()
        from_own_host = own.browse()
    assert found.get("name") == INSTANCE, found
    assert found["port"] == 5757 and "10.77.0.1" in found["addresses"], found
    assert (NAME, "5757", "10.77.0.1") in _resolved_ipv4(from_peer), from_peer
    assert (NAME, "5757", "10.77.0.1") in _resolved_ipv4(from_own_host), from_own_host


def test_name_with_dots_and_long_utf8_is_one_label(peer, capture, make_flitz):
    name = "Büro.PC " + "ä" * 32  # 73 bytes of UTF-8: cut to 63 at a character boundary
    flitz = make_flitz(config={"geraetename": name})
    flitz.wait_log(f"Bonjour aktiv: {name}")
    got = capture.wait_for(lambda c: is_announcement(c) and from_program(c), timeout=3)
    assert got, capture.items()
    label = "Büro.PC " + "ä" * 27  # 9 + 54 = 63 bytes
    assert got.msg.answers[0].name == label.replace(".", "\\.") + "." + SERVICE


# ------------------------------------------------------------------ queries

def test_enumeration_query_is_answered_with_exactly_one_ptr(peer, capture, make_flitz):
    make_flitz(config=CONFIG).wait_log("Bonjour aktiv")

    replies = peer_query(peer, make_query([(ENUMERATION, TYPE_PTR, QU)], qid=0x5151))
    assert len(replies) == 1, replies
    src, msg = replies[0]
    assert src == "10.77.0.1"
    assert msg.id == 0x5151
    assert msg.flags == 0x8400
    assert msg.questions == [] and msg.authorities == [] and msg.additionals == []
    assert [(r.name, r.type, r.flush, r.ttl, r.data) for r in msg.answers] == [
        (ENUMERATION, TYPE_PTR, False, 3200, SERVICE)]

    # Without the unicast bit the reply goes to both groups on the interface
    # the query came in on.
    sent = time.monotonic()
    assert peer_query(peer, make_query([(ENUMERATION, TYPE_PTR, QM)], qid=0x5252), wait=0.3) == []
    for family in (4, 6):
        got = capture.wait_for(lambda c: c.t >= sent and c.family == family and
                               c.msg.is_response and c.msg.id == 0x5252, timeout=2)
        assert got, (family, capture.items())
        assert records(got.msg) == [f"PTR {ENUMERATION}"]


def test_query_table_and_known_answer_suppression(peer, make_flitz):
    # Each row asks from an address of its own: a destination gets one
    # unicast reply a second.
    sources = [f"10.77.0.{60 + n}" for n in range(8)]
    for address in sources:
        peer.exec_ok(["ip", "addr", "add", f"{address}/24", "dev", peer.peer_if])
    make_flitz(config=CONFIG).wait_log("Bonjour aktiv")
    rows = [
        # (what, questions, known answers, expected answer records or None for no reply)
        ("service", [(SERVICE, TYPE_PTR, QU)], [], [f"PTR {SERVICE}"]),
        ("service in other letter case", [("_FLITZBOX._Tcp.LOCAL.", TYPE_PTR, QU)], [],
         [f"PTR {SERVICE}"]),
        ("service, known answer at full TTL", [(SERVICE, TYPE_PTR, QU)],
         [(SERVICE, INSTANCE, 3200)], None),
        ("service, known answer below half the TTL", [(SERVICE, TYPE_PTR, QU)],
         [(SERVICE, INSTANCE, 1000)], [f"PTR {SERVICE}"]),
        ("enumeration, known answer at full TTL", [(ENUMERATION, TYPE_PTR, QU)],
         [(ENUMERATION, SERVICE, 3200)], None),
        ("instance in other ASCII case, whatever is known",
         [(INSTANCE.replace("Wohnzimmer", "WOHNZIMMER").replace("_tcp", "_TCP"), 255, QU)],
         [(SERVICE, INSTANCE, 3200)],
         [f"SRV* {INSTANCE}", f"TXT* {INSTANCE}", f"PTR {SERVICE}", f"PTR {ENUMERATION}"]),
        ("host name", [("nobody.local.", TYPE_A, QU)], [], None),
    ]
    for (what, questions, known, expected), source in zip(rows, sources):
        replies = peer_query(peer, make_query(questions, known), wait=0.6, source=source)
        if expected is None:
            assert replies == [], what
            continue
        assert len(replies) == 1, (what, replies)
        got = [r for r in records(replies[0][1]) if not r.startswith(("A", "AAAA"))]
        assert got == expected, what

    _, msg = peer_query(peer, make_query([(SERVICE, TYPE_PTR, QU)]), source=sources[-1])[0]
    assert msg.answers[0].data == INSTANCE
    assert [r.short() for r in msg.additionals][:2] == [f"SRV {INSTANCE}", f"TXT {INSTANCE}"]
    assert txt_of(msg) == ["v=1", "ip=10.77.0.1"]
    assert "10.77.0.1" in [r.data for r in msg.additionals if r.type == TYPE_A]


def _many_questions(name, count, klass, qid):
    """A query whose first question spells `name` and whose other count-1
    questions point back at it: six bytes each on the wire."""
    labels = [l.encode() for l in name.rstrip(".").split(".")]
    first = b"".join(bytes([len(l)]) + l for l in labels) + b"\0"
    question = struct.pack("!HH", 255, klass)
    return (struct.pack("!6H", qid, 0, count, 0, 0, 0) + first + question
            + (b"\xc0\x0c" + question) * (count - 1))


def _answers_from_program(capture, qid, family):
    return [c for c in capture.items()
            if c.family == family and c.msg.is_response and c.msg.id == qid and from_program(c)]


@pytest.mark.parametrize("klass", [QM, QU], ids=["multicast", "unicast"])
def test_query_with_200_questions_gets_at_most_one_response_per_family(peer, capture, make_flitz,
                                                                        klass):
    make_flitz(config=CONFIG).wait_log("Bonjour aktiv")
    wire = _many_questions(INSTANCE, 200, klass, qid=0x0C8C)
    assert len(wire) < 1500
    unicast = peer_query(peer, wire, wait=1.0)
    time.sleep(0.3)
    multicast = {family: _answers_from_program(capture, 0x0C8C, family) for family in (4, 6)}
    if klass == QU:
        assert len(unicast) == 1, unicast
        replies = [unicast[0][1]]
        assert multicast == {4: [], 6: []}, multicast
    else:
        assert unicast == []
        assert [len(multicast[4]), len(multicast[6])] == [1, 1], multicast
        replies = [multicast[4][0].msg, multicast[6][0].msg]
    for msg in replies:
        described = [(r.short(), r.data) for r in msg.records()]
        assert len(described) == len(set(map(repr, described))), described
        assert records(msg)[:4] == [f"SRV* {INSTANCE}", f"TXT* {INSTANCE}", f"PTR {SERVICE}",
                                    f"PTR {ENUMERATION}"]


def test_a_record_is_multicast_in_answer_at_most_once_a_second(peer, capture, make_flitz):
    make_flitz(config=CONFIG).wait_log("Bonjour aktiv")
    query = lambda qid: make_query([(SERVICE, TYPE_PTR, QM)], qid=qid)
    # The second query comes 100 ms after the first, the third 1.2 s after it.
    peer_queries(peer, [(0.0, query(0x0101)), (0.1, query(0x0102)), (1.2, query(0x0103))],
                 wait=0.5)
    time.sleep(0.3)
    for family in (4, 6):
        answered = [c.msg.id for c in capture.items() if c.family == family and from_program(c)
                    and c.msg.is_response and c.msg.id in (0x0101, 0x0102, 0x0103)]
        assert answered == [0x0101, 0x0103], (family, capture.items())


def test_queries_from_off_link_sources_get_no_answer(peer, capture, make_flitz):
    # The peer gets addresses outside every subnet and prefix of the program's
    # interface; its queries still arrive there, by multicast on the link.
    peer.exec_ok(["ip", "addr", "add", "10.99.0.2/24", "dev", peer.peer_if])
    peer.exec_ok(["ip", "-6", "addr", "add", "2001:db8:99::2/64", "dev", peer.peer_if, "nodad"])
    make_flitz(config=CONFIG).wait_log("Bonjour aktiv")
    rows = [
        # (what, family, source address, answered)
        ("IPv4 outside the interface's subnet", 4, "10.99.0.2", False),
        ("IPv6 global, not a prefix of the interface", 6, "2001:db8:99::2", False),
        ("IPv4 inside the subnet", 4, "10.77.0.2", True),
        ("IPv6 link-local", 6, None, True),
    ]
    for n, (what, family, source, answered) in enumerate(rows):
        qu = make_query([(SERVICE, TYPE_PTR, QU)], qid=0x0A00 + n)
        replies = peer_query(peer, qu, wait=0.6, family=family, source=source)
        assert len(replies) == (1 if answered else 0), (what, replies)
        if not answered:
            qm = make_query([(SERVICE, TYPE_PTR, QM)], qid=0x0B00 + n)
            peer_query(peer, qm, wait=0.3, family=family, source=source)
    time.sleep(0.3)
    ignored = [c for c in capture.items() if c.msg.is_response and c.msg.id in (0x0B00, 0x0B01)]
    assert ignored == [], ignored


def test_malformed_datagrams_do_not_stop_the_responder(peer, make_flitz):
    flitz = make_flitz(config=CONFIG)
    flitz.wait_log("Bonjour aktiv")
    header = bytes.fromhex("0000 0000 0001 0000 0000 0000")
    garbage = [
        b"",
        b"\x00\x01",
        header + b"\xc0\x0c\x00\x0c\x00\x01",                  # pointer to itself
        header + b"\x01a\xc0\x0c\x00\x0c\x00\x01",              # label, then back to it
        bytes.fromhex("0000 0000 ffff ffff ffff ffff"),         # 65535 of everything, no body
        header + b"\x3fabc",                                     # label past the end
        make_query([(SERVICE, TYPE_PTR, QU)])[:-3],             # truncated question
    ]
    for wire in garbage:
        assert peer_query(peer, wire, wait=0.05) == []
    replies = peer_query(peer, make_query([(SERVICE, TYPE_PTR, QU)]))
    assert len(replies) == 1
    assert flitz.proc.poll() is None


def test_datagrams_over_9000_bytes_are_dropped_unread(peer, make_flitz):
    # RFC 6762 section 17 caps an mDNS message at 9000 bytes.
    make_flitz(config=CONFIG).wait_log("Bonjour aktiv")
    query = make_query([(SERVICE, TYPE_PTR, QU)])

    def padded(total):
        # The query with one additional record of a private type as filler.
        filler = total - len(query) - 11
        return (query[:10] + struct.pack("!H", 1) + query[12:]
                + b"\0" + struct.pack("!HHIH", 65280, 1, 0, filler) + b"x" * filler)

    for total, answered in ((9000, True), (9001, False)):
        wire = padded(total)
        assert len(wire) == total
        assert len(peer_query(peer, wire, wait=0.6)) == (1 if answered else 0), total


def test_probes_twice_then_announces_twice_one_second_apart(peer, capture, make_flitz):
    make_flitz(config=CONFIG).wait_log("Bonjour aktiv")
    time.sleep(3.6)  # probes (< 0.5 s), announcements at about +0 and +1 s, quiet after
    ours = [c for c in capture.items() if c.family == 4 and from_program(c)]
    probes = [c for c in ours if not c.msg.is_response]
    announcements = [c for c in ours if is_announcement(c)]
    assert len(probes) == 2, ours
    for p in probes:
        assert p.msg.questions == [(INSTANCE, TYPE_PTR, 1)]
        assert [(r.short(), r.ttl) for r in p.msg.authorities] == [
            (f"SRV {INSTANCE}", 3200), (f"TXT {INSTANCE}", 3200)]
    assert probes[1].t - probes[0].t < 0.3
    assert len(announcements) == 2, ours
    assert announcements[0].t >= probes[1].t
    assert 0.9 <= announcements[1].t - announcements[0].t <= 1.5
    first = announcements[0].msg
    assert [r.short() for r in first.answers][:4] == [
        f"SRV* {INSTANCE}", f"TXT* {INSTANCE}", f"PTR {SERVICE}", f"PTR {ENUMERATION}"]
    assert [r.ttl for r in first.answers] == [3200] * 4 + [120] * (len(first.answers) - 4)
    assert all(r.flush for r in first.answers[4:])
    assert [r.data for r in first.answers if r.type == TYPE_A] == ["10.77.0.1"]
    assert len([c for c in capture.items() if c.family == 6 and is_announcement(c)]) == 2


# ------------------------------------------------------------------ goodbye

@pytest.mark.parametrize("moment", ["after announcing", "while probing"])
def test_sigterm_sends_goodbye_before_exit_0_and_nothing_after(peer, capture, make_flitz, moment):
    flitz = make_flitz(config=CONFIG)
    flitz.wait_log("Bonjour aktiv")
    if moment == "after announcing":
        assert capture.wait_for(lambda c: is_announcement(c) and from_program(c), timeout=3)
    started = time.monotonic()
    assert flitz.stop(signal.SIGTERM) == 0
    exited = time.monotonic()
    assert exited - started < 3

    goodbyes = {}
    for family in (4, 6):
        got = capture.wait_for(lambda c: c.family == family and is_goodbye(c), timeout=2)
        assert got, (family, capture.items())
        assert got.t <= exited
        goodbyes[family] = got
    assert records(goodbyes[4].msg) == [f"SRV* {INSTANCE}", f"TXT* {INSTANCE}", f"PTR {SERVICE}",
                                        f"PTR {ENUMERATION}", "A* " + goodbyes[4].msg.answers[4].name,
                                        "AAAA* " + goodbyes[4].msg.answers[5].name]
    time.sleep(0.5 if moment == "after announcing" else 1.5)
    # Order is only kept within one socket of the listener, so each family is
    # compared with its own goodbye.
    late = [c for c in capture.items()
            if from_program(c) and not is_goodbye(c) and c.t > goodbyes[c.family].t]
    assert late == []


def test_rename_withdraws_the_old_instance_before_announcing_the_new(peer, capture, make_flitz):
    flitz = make_flitz(config=CONFIG)
    flitz.wait_log(f"Bonjour aktiv: {NAME}")
    assert capture.wait_for(lambda c: is_announcement(c) and from_program(c), timeout=3)
    settings = json.loads(urllib.request.urlopen(f"{flitz.base}/api/settings", timeout=5).read())
    settings["geraetename"] = "Küche"
    renamed = time.monotonic()
    request = urllib.request.Request(f"{flitz.base}/api/settings", method="POST",
                                     data=json.dumps(settings).encode(),
                                     headers={"Content-Type": "application/json"})
    assert urllib.request.urlopen(request, timeout=10).status == 200
    flitz.wait_log("Bonjour aktiv: Küche")

    bye = capture.wait_for(lambda c: c.t > renamed and c.family == 4 and is_goodbye(c), timeout=3)
    assert bye and bye.msg.answers[0].name == INSTANCE, capture.items()
    hello = capture.wait_for(lambda c: c.t > bye.t and c.family == 4 and is_announcement(c),
                             timeout=3)
    assert hello and hello.msg.answers[0].name == f"Küche.{SERVICE}", capture.items()
    assert flitz.stop(signal.SIGTERM) == 0


def test_without_a_usable_interface_nothing_is_announced_and_exit_is_prompt(make_flitz):
    flitz = make_flitz(config=CONFIG)
    flitz.wait_log("Bonjour nicht verfügbar: Could not determine host IP addresses")
    started = time.monotonic()
    assert flitz.stop(signal.SIGTERM) == 0
    assert time.monotonic() - started < 2
    assert not any(l.startswith("Bonjour aktiv") for l in flitz.log_lines())


def test_port_5353_held_exclusively_leaves_no_supported_interface(peer, make_flitz):
    # Sockets without SO_REUSEADDR/SO_REUSEPORT keep everyone else off the port.
    s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    with s4, s6:
        s4.bind(("", 5353))
        s6.bind(("::", 5353))
        flitz = make_flitz(config=CONFIG)
        flitz.wait_log("Bonjour nicht verfügbar: No supported interface")
        lines = flitz.log_lines()
        failed = lines.index("Bonjour nicht verfügbar: No supported interface")
        family_lines = [l for l in lines[:failed] if l.startswith("mDNS über")]
        assert [l.split()[2] for l in family_lines] == ["IPv4", "IPv6"], lines
        assert all("5353" in l for l in family_lines), lines
        assert flitz.stop(signal.SIGTERM) == 0


# ------------------------------------------------------------------ address watcher

def test_address_change_renews_announcement_with_new_ip(peer, capture, make_flitz, testhooks):
    flitz = make_flitz(config=CONFIG, env={"FLITZBOX_TEST_ADDRESS_CHECK_MS": "150"})
    flitz.wait_log(f"Bonjour aktiv: {NAME}")
    assert capture.wait_for(lambda c: is_announcement(c) and from_program(c), timeout=3)
    time.sleep(0.6)  # several checks that find the same address
    assert not any("LAN-IP" in l for l in flitz.log_lines())

    changed = time.monotonic()
    sh("ip", "addr", "add", "10.88.0.1/24", "dev", peer.local_if)
    sh("ip", "addr", "del", "10.77.0.1/24", "dev", peer.local_if)
    flitz.wait_log("LAN-IP geändert: 10.77.0.1 -> 10.88.0.1, Bonjour wird neu angemeldet")

    bye = capture.wait_for(lambda c: c.t > changed and c.family == 4 and is_goodbye(c), timeout=3)
    assert bye and txt_of(bye.msg) == ["v=1", "ip=10.77.0.1"], capture.items()
    hello = capture.wait_for(lambda c: c.t > bye.t and c.family == 4 and is_announcement(c),
                             timeout=3)
    assert hello, capture.items()
    assert txt_of(hello.msg) == ["v=1", "ip=10.88.0.1"]
    assert [r.data for r in hello.msg.answers if r.type == TYPE_A] == ["10.88.0.1"]
    assert hello.msg.answers[0].name == INSTANCE

    time.sleep(0.5)
    lines = flitz.log_lines()
    assert sum("LAN-IP geändert" in l for l in lines) == 1, lines
    assert lines.count(f"Bonjour aktiv: {NAME}") == 2, lines
    assert flitz.stop(signal.SIGTERM) == 0


def test_failed_registration_is_retried_when_an_address_appears(make_flitz, testhooks):
    flitz = make_flitz(config=CONFIG, env={"FLITZBOX_TEST_ADDRESS_CHECK_MS": "150"})
    flitz.wait_log("Bonjour nicht verfügbar: Could not determine host IP addresses")
    time.sleep(0.4)  # lanIP gives 127.0.0.1, which the watcher ignores
    assert not any("LAN-IP" in l for l in flitz.log_lines())

    with PeerHost() as peer:
        flitz.wait_log("LAN-IP geändert: 127.0.0.1 -> 10.77.0.1, Bonjour wird neu angemeldet")
        flitz.wait_log(f"Bonjour aktiv: {NAME}")
        found = zeroconf_browse(peer, timeout=6)
        assert found.get("name") == INSTANCE, found
        assert found["txt"] == ["v=1", "ip=10.77.0.1"]
        assert flitz.stop(signal.SIGTERM) == 0


# ------------------------------------------------------------------ threads

def _thread_names(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            names.append(pathlib.Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return names


def test_headless_program_runs_on_its_loop_threads_beside_main_and_the_responders_two(peer, make_flitz):
    # Announced, so the responder's two threads exist; serving, so the loop runs.
    flitz = make_flitz(config=CONFIG)
    flitz.wait_log(f"Bonjour aktiv: {NAME}")
    with urllib.request.urlopen("http://127.0.0.1:5757/api/info", timeout=5) as res:
        assert res.status == 200
    # The loop's threads name themselves as they start; give the last of
    # them a moment, then count once.
    deadline = time.monotonic() + 5
    names = _thread_names(flitz.proc.pid)
    while time.monotonic() < deadline and len([n for n in names if n != "flitzbox-loop"]) > 3:
        time.sleep(0.05)
        names = _thread_names(flitz.proc.pid)
    loop = [n for n in names if n == "flitzbox-loop"]
    others = [n for n in names if n != "flitzbox-loop"]
    assert loop, names
    assert len(others) <= 3, names
    assert flitz.stop(signal.SIGTERM) == 0
