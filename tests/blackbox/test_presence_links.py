"""What the announcement says on each link: a machine on two LANs, and a
legacy resolver that asks from a port other than 5353 (RFC 6762 sections
6.2 and 6.7).

The program's namespace holds two veth links, each to a peer namespace of
its own: the main LAN (10.77.0.0/24, default route) and a second one
(10.88.0.0/24). Nothing reaches the machine's own network.
"""
import time

import pytest

from mdns_tools import (ENUMERATION, SERVICE, TYPE_A, TYPE_AAAA, TYPE_PTR, TYPE_SRV, MdnsCapture,
                        is_announcement, make_query, peer_queries, peer_query, txt_of)
from netns import PeerHost, sh

NAME = "Wohnzimmer-Büro"
INSTANCE = f"{NAME}.{SERVICE}"
CONFIG = {"geraetename": NAME}
QU = 0x8001
QM = 1


@pytest.fixture
def second_lan():
    with PeerHost(local_ip="10.88.0.1", peer_ip="10.88.0.2", default_route=False) as p:
        yield p


def link_local(ifname):
    out = sh("ip", "-6", "-o", "addr", "show", "dev", ifname, "scope", "link").stdout
    return [field.split("/")[0] for line in out.splitlines()
            for n, field in enumerate(line.split()) if n > 0 and line.split()[n - 1] == "inet6"]


def addresses(msg, rtype):
    return sorted(r.data for r in msg.records() if r.type == rtype)


def test_each_lan_hears_only_its_own_addresses_and_ip(peer, capture, second_lan, make_flitz):
    with MdnsCapture(second_lan) as second_capture:
        make_flitz(config=CONFIG).wait_log(f"Bonjour aktiv: {NAME}")
        lans = [
            # (link, its capture, the program's address there)
            (peer, capture, "10.77.0.1"),
            (second_lan, second_capture, "10.88.0.1"),
        ]
        for lan, seen, own in lans:
            got = seen.wait_for(lambda c: c.family == 4 and is_announcement(c)
                                and not c.src.startswith(lan.peer_ip), timeout=4)
            assert got, (own, seen.items())
            assert addresses(got.msg, TYPE_A) == [own]
            assert addresses(got.msg, TYPE_AAAA) == sorted(link_local(lan.local_if))
            # The main LAN's ip= is the phone address, as it always was.
            assert txt_of(got.msg) == ["v=1", f"ip={own}"]

            _, reply = peer_query(lan, make_query([(INSTANCE, 255, QU)]), wait=0.8)[0]
            assert addresses(reply, TYPE_A) == [own]
            assert addresses(reply, TYPE_AAAA) == sorted(link_local(lan.local_if))
            assert txt_of(reply) == ["v=1", f"ip={own}"]


@pytest.mark.parametrize("family", [4, 6])
def test_legacy_unicast_query_gets_one_unicast_reply_with_its_question(peer, capture, make_flitz,
                                                                      family):
    make_flitz(config=CONFIG).wait_log("Bonjour aktiv")
    questions = [(INSTANCE, TYPE_SRV, QM), (ENUMERATION, TYPE_PTR, QM)]
    replies = peer_query(peer, make_query(questions, qid=0x6767), wait=0.8, family=family,
                         port=0)
    assert len(replies) == 1, replies
    src, msg = replies[0]
    assert src == "10.77.0.1" if family == 4 else src.startswith("fe80"), src
    assert msg.id == 0x6767
    assert msg.flags == 0x8400
    assert msg.questions == questions
    assert [r.short() for r in msg.answers][:4] == [
        f"SRV {INSTANCE}", f"TXT {INSTANCE}", f"PTR {SERVICE}", f"PTR {ENUMERATION}"]
    assert all(0 < r.ttl <= 10 and not r.flush for r in msg.records()), msg.records()
    assert addresses(msg, TYPE_A) == ["10.77.0.1"]
    # Its answer goes to the resolver alone, not to the group.
    time.sleep(0.3)
    assert [c for c in capture.items() if c.msg.id == 0x6767] == []


def test_legacy_query_for_nothing_of_ours_and_the_unicast_limit(peer, capture, make_flitz):
    make_flitz(config=CONFIG).wait_log("Bonjour aktiv")
    assert peer_query(peer, make_query([("nobody.local.", TYPE_A, QM)]), wait=0.5, port=0) == []
    # One unicast reply a second per destination: the second query, 0.1 s
    # after the first, is not answered, and not by multicast either (the
    # resolver would not hear it); the third, 1.2 s after the first, is.
    query = lambda qid: make_query([(SERVICE, TYPE_PTR, QM)], qid=qid)
    replies = peer_queries(peer, [(0.0, query(0x0701)), (0.1, query(0x0702)), (1.2, query(0x0703))],
                           wait=0.6, port=0)
    assert [msg.id for _, msg in replies] == [0x0701, 0x0703]
    time.sleep(0.3)
    assert [c for c in capture.items() if c.msg.id in (0x0701, 0x0702, 0x0703)] == []
