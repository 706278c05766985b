"""mDNS peers for the presence tests, all running inside a PeerHost namespace.

- parse(bytes) -> Msg: a small DNS decoder of our own that keeps record
  order, the cache-flush bit and TTLs exactly as sent (dnspython merges
  records into sets and does not know the mDNS class bits).
- MdnsCapture(peer): a raw listener on 224.0.0.251 and ff02::fb port 5353
  in the peer, collecting every datagram with its arrival time.
- peer_query(peer, wire): sends a hand-made query from port 5353 (or, as a
  legacy resolver, from an ephemeral one) in the peer and returns the
  unicast replies.
- zeroconf_browse(peer): python3-zeroconf browses and resolves the service.
- peer_queries(peer, [(delay, wire)]): several queries from one socket.
- Avahi(peer, folder): avahi-daemon with a private D-Bus inside the peer,
  or, given OwnHost(peer), beside the program.
"""
import json
import os
import pathlib
import signal
import socket
import struct
import subprocess
import threading
import time
from dataclasses import dataclass, field

PY = "/usr/bin/python3"
SERVICE = "_flitzbox._tcp.local."
ENUMERATION = "_services._dns-sd._udp.local."

TYPE_A, TYPE_PTR, TYPE_TXT, TYPE_AAAA, TYPE_SRV = 1, 12, 16, 28, 33
TYPE_NAMES = {1: "A", 12: "PTR", 16: "TXT", 28: "AAAA", 33: "SRV"}


# ------------------------------------------------------------------ decoding

@dataclass
class Record:
    name: str
    type: int
    klass: int          # without the cache-flush bit
    flush: bool
    ttl: int
    data: object        # PTR: name; SRV: (prio, weight, port, target); TXT: [bytes]; A/AAAA: text

    def short(self):
        return f"{TYPE_NAMES.get(self.type, self.type)}{'*' if self.flush else ''} {self.name}"


@dataclass
class Msg:
    id: int
    flags: int
    questions: list = field(default_factory=list)  # (name, type, class with unicast bit)
    answers: list = field(default_factory=list)
    authorities: list = field(default_factory=list)
    additionals: list = field(default_factory=list)

    @property
    def is_response(self):
        return bool(self.flags & 0x8000)

    def records(self):
        return self.answers + self.authorities + self.additionals


def _label_text(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape").replace("\\", "\\\\").replace(".", "\\.")


def _read_name(data: bytes, off: int):
    labels, end, hops = [], None, 0
    while True:
        n = data[off]
        if n & 0xC0 == 0xC0:
            if end is None:
                end = off + 2
            off = ((n & 0x3F) << 8) | data[off + 1]
            hops += 1
            if hops > 64:
                raise ValueError("pointer loop")
            continue
        if n == 0:
            if end is None:
                end = off + 1
            return "".join(_label_text(l) + "." for l in labels) or ".", end
        labels.append(data[off + 1:off + 1 + n])
        off += 1 + n


def _read_record(data: bytes, off: int):
    name, off = _read_name(data, off)
    rtype, rclass, ttl, length = struct.unpack_from("!HHIH", data, off)
    off += 10
    rdata = data[off:off + length]
    if rtype == TYPE_PTR:
        value = _read_name(data, off)[0]
    elif rtype == TYPE_SRV:
        prio, weight, port = struct.unpack_from("!HHH", data, off)
        value = (prio, weight, port, _read_name(data, off + 6)[0])
    elif rtype == TYPE_TXT:
        value, i = [], 0
        while i < len(rdata):
            value.append(rdata[i + 1:i + 1 + rdata[i]])
            i += 1 + rdata[i]
    elif rtype == TYPE_A:
        value = socket.inet_ntop(socket.AF_INET, rdata)
    elif rtype == TYPE_AAAA:
        value = socket.inet_ntop(socket.AF_INET6, rdata)
    else:
        value = rdata
    return Record(name, rtype, rclass & 0x7FFF, bool(rclass & 0x8000), ttl, value), off + length


def parse(data: bytes) -> Msg:
    mid, flags, qd, an, ns, ar = struct.unpack_from("!6H", data, 0)
    m = Msg(mid, flags)
    off = 12
    for _ in range(qd):
        name, off = _read_name(data, off)
        qtype, qclass = struct.unpack_from("!HH", data, off)
        off += 4
        m.questions.append((name, qtype, qclass))
    for count, section in ((an, m.answers), (ns, m.authorities), (ar, m.additionals)):
        for _ in range(count):
            rr, off = _read_record(data, off)
            section.append(rr)
    return m


# ------------------------------------------------------------------ capture

_LISTENER = r"""
import json, select, socket, struct, sys, time
ifaddr, ifname = sys.argv[1], sys.argv[2]
socks = []
s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s4.bind(("", 5353))
s4.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
              socket.inet_aton("224.0.0.251") + socket.inet_aton(ifaddr))
socks.append((s4, 4))
s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s6.bind(("::", 5353))
s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
              socket.inet_pton(socket.AF_INET6, "ff02::fb") + struct.pack("@I", socket.if_nametoindex(ifname)))
socks.append((s6, 6))
print("ready", flush=True)
while True:
    ready, _, _ = select.select([s for s, _ in socks], [], [])
    for s, fam in socks:
        if s in ready:
            data, addr = s.recvfrom(65536)
            print(json.dumps({"t": time.monotonic(), "family": fam, "src": addr[0],
                              "hex": data.hex()}), flush=True)
"""


@dataclass
class Captured:
    t: float
    family: int
    src: str
    msg: Msg


class _PeerRecorder:
    """A script that runs in the peer, says "ready" and then prints one JSON
    line per observation; a thread keeps what _item makes of each line
    (None: nothing to keep)."""

    def __init__(self, peer, args, what):
        self.peer = peer
        self._lock = threading.Lock()
        self._items = []
        self.proc = peer.popen([PY, "-u", "-c", *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError(f"{what} in the peer did not start")
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _item(self, line):
        return json.loads(line)

    def _read(self):
        for line in self.proc.stdout:
            item = self._item(line)
            if item is not None:
                with self._lock:
                    self._items.append(item)

    def items(self):
        with self._lock:
            return list(self._items)

    def _first(self, predicate, timeout, items):
        """The first of items() for which predicate holds, asked until timeout
        seconds have passed; None when none did."""
        deadline = time.monotonic() + timeout
        while True:
            for c in items():
                if predicate(c):
                    return c
            if time.monotonic() > deadline:
                return None
            time.sleep(0.02)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class MdnsCapture(_PeerRecorder):
    """Every mDNS datagram that reaches the peer, from anyone but the peer."""

    def __init__(self, peer):
        super().__init__(peer, [_LISTENER, peer.peer_ip, peer.peer_if], "mDNS listener")

    def _item(self, line):
        item = json.loads(line)
        if item["src"] == self.peer.peer_ip or item["src"].startswith("fe80") and \
                self._is_peer_v6(item["src"]):
            return None
        try:
            msg = parse(bytes.fromhex(item["hex"]))
        except (ValueError, IndexError, struct.error):
            return None
        return Captured(item["t"], item["family"], item["src"], msg)

    _peer_v6 = None

    def _is_peer_v6(self, src):
        if self._peer_v6 is None:
            out = self.peer.run(["ip", "-6", "-o", "addr", "show", "dev", self.peer.peer_if]).stdout
            self._peer_v6 = out.decode()
        return src.split("%")[0] in self._peer_v6

    def responses(self):
        return [c for c in self.items() if c.msg.is_response]

    def wait_for(self, predicate, timeout=5.0):
        """First captured item for which predicate(item) holds, or None."""
        return self._first(predicate, timeout, self.items)


def is_goodbye(c: Captured) -> bool:
    return c.msg.is_response and c.msg.answers and all(r.ttl == 0 for r in c.msg.answers)


def is_announcement(c: Captured) -> bool:
    return (c.msg.is_response and not c.msg.questions and len(c.msg.answers) >= 4
            and all(r.ttl > 0 for r in c.msg.answers) and c.msg.answers[0].type == TYPE_SRV)


def txt_of(msg: Msg):
    for r in msg.records():
        if r.type == TYPE_TXT:
            return [s.decode() for s in r.data]
    return None


# ------------------------------------------------------------------ queries

_QUERY = r"""
import json, socket, sys, time
sends, wait = json.loads(sys.argv[1]), float(sys.argv[2])
ifaddr, family, ifname, source = sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
port = int(sys.argv[7])
def link_local(name):
    # /proc/net/if_inet6: address, index, prefix length, scope (0x20: link), flags, name
    for line in open("/proc/net/if_inet6"):
        f = line.split()
        if f[5] == name and f[3] == "20":
            return ":".join(f[0][i:i + 4] for i in range(0, 32, 4))
if family == "4":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((source or ifaddr, port))
    group = ("224.0.0.251", 5353)
else:
    idx = socket.if_nametoindex(ifname)
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Port 5353 beside the capture's wildcard socket: bound to one address,
    # so that unicast replies come here and group traffic does not.
    if source or port:
        s.bind((source or link_local(ifname), port, 0, 0 if source else idx))
    group = ("ff02::fb", 5353, 0, idx)
start = time.monotonic()
for delay, hexwire in sends:
    time.sleep(max(0.0, start + delay - time.monotonic()))
    s.sendto(bytes.fromhex(hexwire), group)
deadline = time.monotonic() + wait
while True:
    left = deadline - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        data, addr = s.recvfrom(65536)
    except socket.timeout:
        break
    print(addr[0], data.hex(), flush=True)
"""


def _send_plan(sends):
    """[(seconds after the first send, wire)] as the JSON the peer's sending
    scripts read, and the last send's delay."""
    return json.dumps([(delay, wire.hex()) for delay, wire in sends]), max(delay for delay, _ in sends)


def peer_query(peer, wire: bytes, wait=1.0, family=4, source=None, port=5353):
    """Sends `wire` to the mDNS group from the peer's port 5353, as an mDNS
    querier does, and returns [(source, Msg)] of the unicast replies that
    come back to that port. `source` picks the peer's sending address
    (default: its test address for IPv4, its link-local one for IPv6);
    port=0 sends from an ephemeral port, as a legacy resolver does
    (RFC 6762 section 6.7)."""
    return peer_queries(peer, [(0.0, wire)], wait=wait, family=family, source=source, port=port)


def peer_queries(peer, sends, wait=1.0, family=4, source=None, port=5353):
    """Like peer_query, for [(seconds after the first send, wire)] sent from
    one socket, so the gaps do not depend on how fast a process starts."""
    plan, last = _send_plan(sends)
    r = peer.run([PY, "-c", _QUERY, plan, str(wait), peer.peer_ip, str(family), peer.peer_if,
                  source or "", str(port)], timeout=last + wait + 10, check=True)
    out = []
    for line in r.stdout.decode().splitlines():
        src, hexdata = line.split()
        out.append((src, parse(bytes.fromhex(hexdata))))
    return out


def make_query(questions, known_answers=(), qid=0x2024):
    """questions: [(name, type, class)]; known_answers: [(owner, target, ttl)] PTRs."""
    import dns.message
    import dns.name
    import dns.rdata
    import dns.rdataclass
    import dns.rdatatype
    import dns.rrset

    from dns.rdtypes.ANY.PTR import PTR

    def raw_name(text):
        # Labels as UTF-8 bytes, as mDNS sends them; dnspython's text form
        # would turn non-ASCII labels into IDNA.
        return dns.name.Name([l.encode() for l in text.rstrip(".").split(".")] + [b""])

    m = dns.message.Message(id=qid)
    m.flags = 0
    for name, rtype, rclass in questions:
        m.question.append(dns.rrset.RRset(raw_name(name), rclass, rtype))
    for owner, target, ttl in known_answers:
        rrset = dns.rrset.RRset(raw_name(owner), dns.rdataclass.IN, dns.rdatatype.PTR)
        rrset.add(PTR(dns.rdataclass.IN, dns.rdatatype.PTR, raw_name(target)), ttl)
        m.answer.append(rrset)
    return m.to_wire()


# ------------------------------------------------------------------ zeroconf

_ZEROCONF = r"""
import json, sys, threading
from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf
timeout = float(sys.argv[1])
zc = Zeroconf(ip_version=IPVersion.All)
result, done = {"found": []}, threading.Event()
def on_change(zeroconf, service_type, name, state_change):
    if state_change is not ServiceStateChange.Added:
        return
    result["found"].append(name)
    info = zeroconf.get_service_info(service_type, name, timeout=3000)
    if info:
        result.update(name=info.name, port=info.port, server=info.server,
                      text=info.text.hex(), addresses=info.parsed_addresses())
        done.set()
ServiceBrowser(zc, "_flitzbox._tcp.local.", handlers=[on_change])
done.wait(timeout)
zc.close()
print(json.dumps(result), flush=True)
"""


def zeroconf_browse(peer, timeout=5.0):
    """{'found': [...], 'name', 'port', 'server', 'txt': [str], 'addresses'} from python3-zeroconf."""
    r = peer.run([PY, "-c", _ZEROCONF, str(timeout)], timeout=timeout + 15, check=True)
    result = json.loads(r.stdout.decode().strip().splitlines()[-1])
    if "text" in result:
        raw, txt, i = bytes.fromhex(result["text"]), [], 0
        while i < len(raw):
            txt.append(raw[i + 1:i + 1 + raw[i]].decode())
            i += 1 + raw[i]
        result["txt"] = txt
    return result


# ------------------------------------------------------------------ avahi

class Avahi:
    """avahi-daemon inside the peer, on a private "system" D-Bus in `folder`.

    `ip netns exec` gives the daemon a mount namespace of its own; a tmpfs over
    /run there keeps its pid file and socket away from the machine's /run."""

    def __init__(self, peer, folder: pathlib.Path, host_name="avahi-peer"):
        self.peer = peer
        self.folder = pathlib.Path(folder)
        self.host_name = host_name
        self.procs = []

    def __enter__(self):
        d = self.folder
        d.mkdir(parents=True, exist_ok=True)
        socket_path = d / "system_bus_socket"
        (d / "bus.conf").write_text(f"""<busconfig>
  <type>system</type>
  <listen>unix:path={socket_path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/> <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/> <allow receive_sender="*"/>
  </policy>
</busconfig>
""")
        (d / "avahi.conf").write_text(f"""[server]
host-name={self.host_name}
use-ipv4=yes
use-ipv6=yes
allow-interfaces={self.peer.peer_if}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=no
""")
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={socket_path}")
        self.procs.append(subprocess.Popen(
            ["dbus-daemon", f"--config-file={d / 'bus.conf'}", "--nofork", "--nopidfile"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self._wait(lambda: socket_path.exists(), "D-Bus socket")
        log = open(d / "avahi.log", "wb")
        self.procs.append(self.peer.popen(
            ["sh", "-c", 'mount -t tmpfs none /run && mkdir /run/avahi-daemon && '
                         'exec avahi-daemon -f "$0" --no-drop-root --no-chroot --no-rlimits',
             str(d / "avahi.conf")],
            env=self.env, stdout=log, stderr=subprocess.STDOUT))
        log.close()
        self._wait(lambda: b"Server startup complete" in (d / "avahi.log").read_bytes(),
                   "avahi-daemon start")
        return self

    def _wait(self, ready, what, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not ready():
            if time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError(f"{what} timed out")
            time.sleep(0.05)

    def browse(self, service="_flitzbox._tcp", timeout=8):
        """Lines of `avahi-browse -rpt`, run inside the peer."""
        r = self.peer.run(["avahi-browse", "-rpt", service], timeout=timeout, env=self.env)
        return r.stdout.decode("utf-8", "replace").splitlines()

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []


class OwnHost:
    """The program's side of a PeerHost, shaped like one for Avahi: commands
    run in the test's own network namespace, each in a mount namespace of
    its own so that Avahi's tmpfs over /run stays private to it."""

    def __init__(self, peer):
        self.peer_if = peer.local_if

    def popen(self, cmd, **kw):
        return subprocess.Popen(["unshare", "--mount", "--propagation", "private", *cmd], **kw)

    def run(self, cmd, timeout=30, check=False, **kw):
        return subprocess.run(cmd, timeout=timeout, check=check, capture_output=True, **kw)


def avahi_unescape(text: str) -> str:
    """avahi-browse -p writes bytes outside printable ASCII as \\ddd (decimal)
    and escapes dots and backslashes inside labels with a backslash."""
    out, i = bytearray(), 0
    raw = text.encode()
    while i < len(raw):
        if raw[i] == 0x5C and raw[i + 1:i + 4].isdigit():
            out.append(int(raw[i + 1:i + 4]))
            i += 4
        elif raw[i] == 0x5C and i + 1 < len(raw):
            out.append(raw[i + 1])
            i += 2
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "replace")


# ------------------------------------------------------------------ forged responses

def wire_name(text: str) -> bytes:
    """A name without compression; labels as UTF-8 bytes."""
    out = b""
    for label in text.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def srv_rdata(port: int, target: str) -> bytes:
    return struct.pack("!HHH", 0, 0, port) + wire_name(target)


def txt_rdata(strings) -> bytes:
    return b"".join(bytes([len(s.encode())]) + s.encode() for s in strings)


def make_response(records, qid=0, authorities=(), questions=(), flags=0x8400):
    """records, authorities: [(name, type, class incl. cache-flush bit, ttl, rdata bytes)];
    questions: [(name, type, class)]. flags=0 makes it a query (a probe)."""
    def rr(name, rtype, rclass, ttl, rdata):
        return wire_name(name) + struct.pack("!HHIH", rtype, rclass, ttl, len(rdata)) + rdata
    out = struct.pack("!6H", qid, flags, len(questions), len(records), len(authorities), 0)
    for name, qtype, qclass in questions:
        out += wire_name(name) + struct.pack("!HH", qtype, qclass)
    for section in (records, authorities):
        out += b"".join(rr(*r) for r in section)
    return out


_SEND_5353 = r"""
import json, socket, sys, time
sends, ifaddr = json.loads(sys.stdin.read()), sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
s.bind((ifaddr, 5353))
start = time.monotonic()
for delay, hexwire in sends:
    time.sleep(max(0.0, start + delay - time.monotonic()))
    print(time.monotonic(), flush=True)
    s.sendto(bytes.fromhex(hexwire), ("224.0.0.251", 5353))
"""


def peer_multicast_from_5353(peer, sends):
    """Sends [(seconds after the first, wire)] to 224.0.0.251 from the peer's
    port 5353, as a responder would; returns the monotonic send times."""
    plan, last = _send_plan(sends)
    # The plan goes by stdin: a few large datagrams outgrow an argument.
    r = peer.run([PY, "-c", _SEND_5353, peer.peer_ip], timeout=last + 10, check=True,
                 input=plan.encode())
    return [float(line) for line in r.stdout.decode().split()]


_ZEROCONF_WATCH = r"""
import json, socket, sys, time
from zeroconf import IPVersion, ServiceBrowser, Zeroconf
service, instance = sys.argv[1], sys.argv[2]
zc = Zeroconf(ip_version=IPVersion.V4Only)
ServiceBrowser(zc, service, handlers=[lambda **kw: None])
print("ready", flush=True)
# The cache as RFC 6762 reads it: only records that have not expired.
# (zeroconf 0.47's ServiceInfo.load_from_cache takes the newest SRV even
# when it has expired and not yet been purged, and then resolves nothing.)
from zeroconf import current_time_millis
def live(name, type_):
    now = current_time_millis()
    return [r for r in zc.cache.get_all_by_details(name.lower(), type_, 1) if not r.is_expired(now)]
while True:
    servers = sorted({r.server for r in live(instance, 33)})
    addresses = sorted({socket.inet_ntoa(r.address) for s in servers for r in live(s, 1)})
    print(json.dumps({"t": time.monotonic(), "server": servers[0] if len(servers) == 1 else servers,
                      "addresses": addresses}), flush=True)
    time.sleep(0.05)
"""


class ZeroconfWatch(_PeerRecorder):
    """python3-zeroconf in the peer, browsing the service and writing down
    what its cache holds for the instance, twenty times a second: "server"
    is the SRV target (a list when several live SRV records disagree),
    "addresses" the live IPv4 addresses of the target(s)."""

    def __init__(self, peer, instance):
        super().__init__(peer, [_ZEROCONF_WATCH, SERVICE, instance], "zeroconf watcher")

    def samples(self, since=0.0):
        return [s for s in self.items() if s["t"] >= since]

    def wait_for(self, predicate, since=0.0, timeout=5.0):
        """The first sample after `since` for which predicate holds, or None."""
        return self._first(predicate, timeout, lambda: self.samples(since))
