"""Hostile peers on the LAN: the responder keeps the caches true to its own
records, answers probes for its names, and cannot be made to flood or to
stall by what it reads.

As in test_presence.py, every peer runs in a PeerHost namespace joined to
the program's private namespace by a veth pair.
"""
import json
import socket
import statistics
import struct
import subprocess
import time

import pytest

from mdns_tools import (ENUMERATION, PY, SERVICE, TYPE_A, TYPE_PTR, TYPE_SRV, TYPE_TXT,
                        ZeroconfWatch, is_announcement, make_query, make_response,
                        peer_multicast_from_5353, peer_query, srv_rdata, txt_rdata, wire_name)

NAME = "Wohnzimmer-Büro"
INSTANCE = f"{NAME}.{SERVICE}"
CONFIG = {"geraetename": NAME}
HOST = socket.gethostname().strip(".") + ".local."
QU = 0x8001
FLUSH = 0x8001  # class IN with the cache-flush bit
CONFLICT_LOG = "beansprucht"


def from_program(c):
    # The capture leaves out what the peer's own addresses send.
    return c.src == "10.77.0.1" or c.family == 6 and c.src.startswith("fe80")


def started_and_quiet(make_flitz, capture):
    """The program, after its two start-up announcements (so that whatever
    it announces later was called for)."""
    flitz = make_flitz(config=CONFIG)
    flitz.wait_log(f"Bonjour aktiv: {NAME}")
    first = capture.wait_for(lambda c: c.family == 4 and is_announcement(c) and from_program(c),
                             timeout=3)
    assert first, capture.items()
    second = capture.wait_for(lambda c: c.family == 4 and is_announcement(c) and from_program(c)
                              and c.t > first.t + 0.5, timeout=3)
    assert second, capture.items()
    time.sleep(0.3)
    return flitz


def ipv4(sample):
    return [a for a in sample["addresses"] if ":" not in a]


def forged_announcement():
    """The attack of the report: our instance's SRV at evil.local, its A at
    the attacker, TXT ip= the attacker, all with the cache-flush bit."""
    return make_response([
        (INSTANCE, TYPE_SRV, FLUSH, 120, srv_rdata(5757, "evil.local.")),
        (INSTANCE, TYPE_TXT, FLUSH, 4500, txt_rdata(["v=1", "ip=10.77.0.66"])),
        ("evil.local.", TYPE_A, FLUSH, 120, socket.inet_aton("10.77.0.66")),
        (HOST, TYPE_A, FLUSH, 120, socket.inet_aton("10.77.0.66")),
    ])


def our_announcements_after(capture, t, family=4):
    return [c for c in capture.items()
            if c.t > t and c.family == family and from_program(c) and is_announcement(c)]


def test_forged_announcement_is_contradicted_at_once_and_flushed_from_caches(
        peer, capture, make_flitz):
    flitz = started_and_quiet(make_flitz, capture)
    with ZeroconfWatch(peer, INSTANCE) as watch:
        genuine = lambda s: s["server"] == HOST and ipv4(s) == ["10.77.0.1"]
        assert watch.wait_for(genuine, timeout=5), watch.samples()[-3:]

        forged_at = peer_multicast_from_5353(peer, [(0.0, forged_announcement())])[0]

        # The attack works on the cache at first (else this test shows nothing) ...
        fooled = watch.wait_for(lambda s: "evil.local." in s["server"], since=forged_at, timeout=2)
        assert fooled, watch.samples(forged_at)[:5]

        # ... and our records go out again within a second, cache-flush bit set.
        answer = capture.wait_for(lambda c: c.t > forged_at and c.family == 4 and from_program(c)
                                  and is_announcement(c), timeout=1.0)
        assert answer, capture.items()
        assert answer.t - forged_at < 1.0
        srv, txt = answer.msg.answers[0], answer.msg.answers[1]
        assert (srv.type, srv.flush, srv.data) == (TYPE_SRV, True, (0, 0, 5757, HOST))
        assert (txt.type, txt.flush) == (TYPE_TXT, True)
        assert [s.decode() for s in txt.data] == ["v=1", "ip=10.77.0.1"]
        assert [(r.data, r.flush) for r in answer.msg.answers if r.type == TYPE_A] == [
            ("10.77.0.1", True)]

        # A cache keeps what came less than a second before a cache-flush
        # record; the second announcement, more than a second after the
        # forgery, flushes it, and the cache lets it go a second later.
        restored = watch.wait_for(genuine, since=fooled["t"], timeout=4)
        assert restored, watch.samples(forged_at)[-3:]
        print(f"zeroconf resolves the genuine address again {restored['t'] - forged_at:.2f} s "
              f"after the forgery; first answer after {answer.t - forged_at:.3f} s")
        assert restored["t"] - forged_at < 3.5
        time.sleep(0.5)
        assert watch.samples()[-1]["server"] == HOST

    follow_ups = our_announcements_after(capture, forged_at)
    assert len(follow_ups) == 2, [round(c.t - forged_at, 2) for c in follow_ups]
    assert follow_ups[1].t - forged_at >= 1.0
    lines = flitz.log_lines()
    assert sum(CONFLICT_LOG in l for l in lines) == 1, lines
    assert any("10.77.0.2" in l and INSTANCE in l for l in lines if CONFLICT_LOG in l), lines


def test_repeated_forgeries_are_answered_at_most_once_a_second_and_logged_once(
        peer, capture, make_flitz):
    flitz = started_and_quiet(make_flitz, capture)
    forged = forged_announcement()
    # Twenty forgeries in two seconds, from port 5353.
    times = peer_multicast_from_5353(peer, [(i * 0.1, forged) for i in range(20)])
    time.sleep(2.0)  # the last one's follow-up
    ours = our_announcements_after(capture, times[0])
    gaps = [b.t - a.t for a, b in zip(ours, ours[1:])]
    assert 2 <= len(ours) <= 5, [round(c.t - times[0], 2) for c in ours]
    assert all(g >= 0.9 for g in gaps), gaps
    # The last forgery is flushed: an announcement comes more than a second after it.
    assert ours[-1].t - times[-1] >= 1.0
    assert sum(CONFLICT_LOG in l for l in flitz.log_lines()) == 1
    assert flitz.proc.poll() is None


def test_a_forgery_behind_a_flood_of_responses_is_contradicted_too(peer, capture, make_flitz):
    # Responses beyond their sender's read budget go unread; the forgery
    # hiding behind them must still be answered.
    started_and_quiet(make_flitz, capture)
    junk = make_response([("x.local.", 65280, 1, 120, b"x" * 7900)])
    sends = [(i * 0.005, junk) for i in range(10)] + [(0.1, forged_announcement())]
    forged_at = peer_multicast_from_5353(peer, sends)[-1]
    time.sleep(2.4)
    ours = our_announcements_after(capture, forged_at)
    assert ours and ours[0].t - forged_at < 1.1, [round(c.t - forged_at, 2) for c in ours]
    assert ours[-1].t - forged_at >= 1.0


def test_responses_that_agree_or_come_from_another_port_change_nothing(peer, capture, make_flitz):
    flitz = started_and_quiet(make_flitz, capture)
    ours = make_response([
        (INSTANCE, TYPE_SRV, FLUSH, 3200, srv_rdata(5757, HOST.upper())),
        (INSTANCE, TYPE_TXT, FLUSH, 3200, txt_rdata(["v=1", "ip=10.77.0.1"])),
        (SERVICE, TYPE_PTR, 1, 3200, wire_name("Küche." + SERVICE)),
    ])
    sent = peer_multicast_from_5353(peer, [(0.0, ours)])[0]
    # The forged announcement, but from an ephemeral port: no cache takes it.
    peer_query(peer, forged_announcement(), wait=0.1, port=0)
    time.sleep(1.5)
    assert our_announcements_after(capture, sent) == []
    assert not any(CONFLICT_LOG in l for l in flitz.log_lines())


@pytest.mark.parametrize("what", ["service PTR", "SRV", "TXT at a quarter TTL"])
def test_forged_goodbye_is_answered_by_an_announcement(peer, capture, make_flitz, what):
    flitz = started_and_quiet(make_flitz, capture)
    record = {
        "service PTR": (SERVICE, TYPE_PTR, 1, 0, wire_name(INSTANCE)),
        "SRV": (INSTANCE, TYPE_SRV, FLUSH, 0, srv_rdata(5757, HOST)),
        "TXT at a quarter TTL": (INSTANCE, TYPE_TXT, FLUSH, 800, txt_rdata(["v=1", "ip=10.77.0.1"])),
    }[what]
    sent = peer_multicast_from_5353(peer, [(0.0, make_response([record]))])[0]
    answer = capture.wait_for(lambda c: c.t > sent and c.family == 4 and from_program(c)
                              and is_announcement(c), timeout=1.0)
    assert answer, capture.items()
    assert [(r.short(), r.ttl) for r in answer.msg.answers[:4]] == [
        (f"SRV* {INSTANCE}", 3200), (f"TXT* {INSTANCE}", 3200), (f"PTR {SERVICE}", 3200),
        (f"PTR {ENUMERATION}", 3200)]
    # Our own data, said too briefly, is no conflict.
    assert not any(CONFLICT_LOG in l for l in flitz.log_lines())


def test_probe_for_our_names_gets_our_records(peer, capture, make_flitz):
    # Each question from an address of its own: a destination gets one
    # unicast reply a second.
    for address in ("10.77.0.51", "10.77.0.52"):
        peer.exec_ok(["ip", "addr", "add", f"{address}/24", "dev", peer.peer_if])
    started_and_quiet(make_flitz, capture)
    rival_srv = (INSTANCE, TYPE_SRV, 1, 120, srv_rdata(5757, "evil.local."))
    probe = make_response([], authorities=[rival_srv], questions=[(INSTANCE, 255, QU)],
                          flags=0, qid=0)
    replies = peer_query(peer, probe, wait=0.6)
    assert len(replies) == 1, replies
    msg = replies[0][1]
    assert [r.short() for r in msg.answers][:4] == [
        f"SRV* {INSTANCE}", f"TXT* {INSTANCE}", f"PTR {SERVICE}", f"PTR {ENUMERATION}"]
    assert msg.answers[0].data == (0, 0, 5757, HOST)

    # A probe for the host name hears that it is taken; a plain query for it
    # still gets nothing.
    rival_a = (HOST, TYPE_A, 1, 120, socket.inet_aton("10.77.0.66"))
    probe = make_response([], authorities=[rival_a], questions=[(HOST, 255, QU)], flags=0)
    replies = peer_query(peer, probe, wait=0.6, source="10.77.0.51")
    assert len(replies) == 1, replies
    assert [(r.short(), r.data) for r in replies[0][1].answers if r.type == TYPE_A] == [
        (f"A* {HOST}", "10.77.0.1")]
    assert peer_query(peer, make_query([(HOST, TYPE_A, QU)]), wait=0.6, source="10.77.0.52") == []


# ------------------------------------------------------------------ cost and reflection

_FLOOD = r"""
import socket, struct, sys, time
rate, seconds, ifaddr = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
# A 127-label name, then questions that each point back at it: 8,965 bytes.
first = b"\x01a" * 127 + b"\0" + struct.pack("!HH", 255, 1)
wire = struct.pack("!6H", 0, 0, 1450, 0, 0, 0) + first + (b"\xc0\x0c" + struct.pack("!HH", 255, 1)) * 1449
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
s.bind((ifaddr, 0))
start, sent = time.monotonic(), 0
while sent < rate * seconds:
    due = start + sent / rate
    time.sleep(max(0.0, due - time.monotonic()))
    s.sendto(wire, ("224.0.0.251", 5353))
    sent += 1
print(sent, round(time.monotonic() - start, 2), flush=True)
"""

_PHONES = r"""
import json, socket, sys, time
wire, sources, gap = bytes.fromhex(sys.argv[1]), sys.argv[2].split(","), float(sys.argv[3])
out = []
for source in sources:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    s.bind((source, 0))
    s.settimeout(1.0)
    sent = time.monotonic()
    s.sendto(wire, ("224.0.0.251", 5353))
    try:
        s.recvfrom(65536)
        out.append(time.monotonic() - sent)
    except socket.timeout:
        out.append(None)
    s.close()
    time.sleep(gap)
print(json.dumps(out), flush=True)
"""


def test_a_flood_of_long_name_datagrams_leaves_a_phones_query_answered_promptly(
        peer, make_flitz):
    # Phones on addresses of their own, each asking once (a destination gets
    # one unicast reply a second), while 10.77.0.2 floods.
    phones = [f"10.77.0.{n}" for n in range(100, 130)]
    for address in phones:
        peer.exec_ok(["ip", "addr", "add", f"{address}/24", "dev", peer.peer_if])
    make_flitz(config=CONFIG).wait_log("Bonjour aktiv")
    query = make_query([(SERVICE, TYPE_PTR, QU)]).hex()

    flood = peer.popen([PY, "-c", _FLOOD, "1000", "4", peer.peer_ip], stdout=subprocess.PIPE,
                       text=True)
    try:
        time.sleep(0.5)
        r = peer.run([PY, "-c", _PHONES, query, ",".join(phones), "0.08"], timeout=30, check=True)
    finally:
        flooded = flood.communicate(timeout=30)[0].split()
    waits = json.loads(r.stdout.decode())
    answered = [w for w in waits if w is not None]
    assert len(answered) >= len(waits) - 2, waits
    median_ms = statistics.median(answered) * 1000
    print(f"flood: {flooded[0]} datagrams in {flooded[1]} s; phone's query answered in "
          f"{median_ms:.1f} ms at the median, {max(answered) * 1000:.1f} ms at most")
    assert int(flooded[0]) == 4000
    # 10 ms is the goal (0.7 ms without a flood); the bound leaves room for
    # a loaded 2-core machine running the sanitizer build.
    assert median_ms < 50, waits


_FORGED_QU = r"""
import json, select, socket, sys, time
wire, source, count, seconds = bytes.fromhex(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
# Forged source ports: each query from a socket of its own, all on the phone's address.
socks = []
for _ in range(20):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    s.bind((source, 0))
    s.setblocking(False)
    socks.append(s)
replies, start = [], time.monotonic()
for i in range(count):
    due = start + i * seconds / count
    while True:
        left = due - time.monotonic()
        ready, _, _ = select.select(socks, [], [], max(0.0, left))
        for s in ready:
            s.recvfrom(65536)
            replies.append(time.monotonic() - start)
        if left <= 0:
            break
    socks[i % len(socks)].sendto(wire, ("224.0.0.251", 5353))
end = time.monotonic() + 0.5
while time.monotonic() < end:
    ready, _, _ = select.select(socks, [], [], 0.05)
    for s in ready:
        s.recvfrom(65536)
        replies.append(time.monotonic() - start)
print(json.dumps(replies), flush=True)
"""


def test_forged_source_qu_queries_get_one_unicast_reply_per_destination_per_second(
        peer, capture, make_flitz):
    peer.exec_ok(["ip", "addr", "add", "10.77.0.50/24", "dev", peer.peer_if])
    make_flitz(config=CONFIG).wait_log("Bonjour aktiv")
    time.sleep(3.2)  # past the start-up announcements
    query = make_query([(INSTANCE, 255, QU)], qid=0x0F0F)
    started = time.monotonic()
    r = peer.run([PY, "-c", _FORGED_QU, query.hex(), "10.77.0.50", "1000", "3.0"], timeout=30,
                 check=True)
    replies = json.loads(r.stdout.decode())
    gaps = [b - a for a, b in zip(replies, replies[1:])]
    print(f"1000 forged-source QU queries in 3 s: {len(replies)} unicast replies")
    assert 2 <= len(replies) <= 4, replies
    assert all(g >= 0.95 for g in gaps), gaps
    # What is refused is multicast instead, and that too only once a second.
    multicast = [c for c in capture.items() if c.t > started and c.family == 4
                 and from_program(c) and c.msg.id == 0x0F0F]
    assert len(multicast) <= 4, [round(c.t - started, 2) for c in multicast]
