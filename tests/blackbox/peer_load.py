"""Client load run inside a peer namespace (python3 peer_load.py MODE ...).

hold HOST PORT PER_SOURCE IFNAME SRC...
    Opens PER_SOURCE connections from every source address (IFNAME names
    the interface for link-local ones, "-" otherwise), waits for the
    server to refuse what it refuses, prints "held N" and keeps the rest
    open until stdin closes.
stream HOST PORT KIND COUNT SECONDS [HOST_HEADER]
    COUNT uploads to /upload at full speed for SECONDS, then closes them.
    KIND "chunks": one-byte chunks; "length": a Content-Length body.
    Prints "sent BYTES".
hostile KIND HOST PORT PER_SOURCE GAP_S SRC...
    PER_SOURCE connections from every source address, each reconnecting
    two seconds after the server closed or refused it. KIND "stall": an
    upload's head and the start of its file, then one body byte every
    GAP_S; "trickle": one header byte, then one more every GAP_S. Prints
    "ready N" (connections open) once the first round has settled, and
    "done OPENED CLOSED" (connections made, ended by the server) when stdin
    closes; gives up after ten minutes.
probe HOST PORT COUNT GAP_MS
    COUNT requests of /api/info one after another on one keep-alive
    connection, GAP_MS apart; prints each answer's latency in ms, one a
    line, and "failed" for a request that got no answer.
pipeline HOST PORT PER_SOURCE DEPTH SECONDS PATH SRC...
    PER_SOURCE connections from every source address, each sending DEPTH
    GETs of PATH at once and again whenever their answers are in, for
    SECONDS or until stdin closes; prints "connected N", then at the end
    "answers STATUS=COUNT ..." (status 0: a connection the server closed).
nonread HOST PORT PER_SOURCE DEPTH PATH SRC...
    PER_SOURCE connections from every source address, each with a small
    receive buffer, sending DEPTH GETs of PATH at once and never reading;
    prints "sent N" and keeps them open until stdin closes.
"""
import os
import resource
import selectors
import socket
import sys
import threading
import time

BOUNDARY = "loadBoundary"


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def target(host, port, ifname):
    if ":" not in host:
        return socket.AF_INET, (host, port)
    scope = socket.if_nametoindex(ifname) if ifname != "-" else 0
    return socket.AF_INET6, (host, port, 0, scope)


def hold(host, port, per_source, ifname, sources):
    raise_fd_limit()
    family, dest = target(host, int(port), ifname)
    socks = []
    for src in sources:
        for _ in range(int(per_source)):
            s = socket.socket(family, socket.SOCK_STREAM)
            s.bind((src, 0) if family == socket.AF_INET else (src, 0, 0, dest[3]))
            s.setblocking(False)
            try:
                s.connect(dest)
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                continue
            socks.append(s)
    # Refused connections are reset at once. Connections the full listen
    # backlog dropped are tried again by the kernel, so what is held is
    # known only once every one has been answered and a quiet moment passed.
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    ended = set()
    deadline = time.monotonic() + 60
    quiet_since = time.monotonic()

    def all_connected():
        for s in socks:
            if s in ended:
                continue
            try:
                s.getpeername()
            except OSError:
                return False
        return True

    while time.monotonic() < deadline:
        events = sel.select(timeout=0.2)
        for key, _ in events:
            sel.unregister(key.fileobj)
            ended.add(key.fileobj)
        if events:
            quiet_since = time.monotonic()
        elif time.monotonic() - quiet_since > 2 and all_connected():
            break
    print(f"held {len(socks) - len(ended)}", flush=True)
    sys.stdin.read()
    for s in socks:
        s.close()


def stream(host, port, kind, count, seconds, host_header=None):
    family, dest = target(host, int(port), "-")
    part = (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="files"; filename="last.bin"\r\n'
            f"Content-Type: application/octet-stream\r\n\r\n").encode()
    framing = "Transfer-Encoding: chunked" if kind == "chunks" else "Content-Length: 100000000000"
    head = (f"POST /upload HTTP/1.1\r\nHost: {host_header or host}:{port}\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n{framing}\r\n\r\n").encode()
    if kind == "chunks":
        first = head + f"{len(part):x}\r\n".encode() + part + b"\r\n"
        block = b"1\r\na\r\n" * 20000
    else:
        first = head + part
        block = b"a" * (256 * 1024)
    total = [0]
    lock = threading.Lock()
    end = time.monotonic() + float(seconds)

    def one():
        sent = 0
        try:
            with socket.create_connection(dest, timeout=10) as s:
                s.sendall(first)
                while time.monotonic() < end:
                    s.sendall(block)
                    sent += len(block)
        except OSError:
            pass
        with lock:
            total[0] += sent

    threads = [threading.Thread(target=one) for _ in range(int(count))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"sent {total[0]}", flush=True)


class Slot:
    def __init__(self, src):
        self.src = src
        self.sock = None
        self.connected = False
        self.retry_at = 0.0
        self.next_send = 0.0


def hostile(kind, host, port, per_source, gap_s, sources):
    raise_fd_limit()
    family, dest = target(host, int(port), "-")
    gap = float(gap_s)
    if kind == "stall":
        first = (f"POST /upload HTTP/1.1\r\nHost: {host}:{port}\r\n"
                 f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
                 f"Content-Length: 100000000\r\n\r\n--{BOUNDARY}\r\n"
                 f'Content-Disposition: form-data; name="files"; filename="stau.bin"\r\n\r\na').encode()
    else:
        first = b"G"
    more = b"a" if kind == "stall" else b"E"
    slots = [Slot(src) for src in sources for _ in range(int(per_source))]
    sel = selectors.DefaultSelector()
    sel.register(sys.stdin, selectors.EVENT_READ)
    opened = closed = 0

    def drop(slot, by_server, now):
        nonlocal closed
        sel.unregister(slot.sock)
        slot.sock.close()
        slot.sock = None
        slot.connected = False
        if by_server:
            closed += 1
        slot.retry_at = now + 2

    def connect(slot, now):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((slot.src, 0))
            s.connect_ex(dest)
        except OSError:
            s.close()
            slot.retry_at = now + 2
            return
        slot.sock, slot.connected = s, False
        sel.register(s, selectors.EVENT_WRITE, slot)

    started = time.monotonic()
    ready_said = False
    while time.monotonic() - started < 600:
        now = time.monotonic()
        for slot in slots:
            if slot.sock is None and now >= slot.retry_at:
                connect(slot, now)
            elif slot.connected and now >= slot.next_send:
                try:
                    slot.sock.send(more)
                    slot.next_send = now + gap
                except OSError:
                    drop(slot, True, now)
        for key, events in sel.select(timeout=0.2):
            if key.fileobj is sys.stdin:
                for slot in slots:
                    if slot.sock is not None:
                        slot.sock.close()
                print(f"done {opened} {closed}", flush=True)
                return
            slot = key.data
            now = time.monotonic()
            if not slot.connected:
                if slot.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    drop(slot, False, now)
                    continue
                try:
                    slot.sock.send(first)
                except OSError:
                    drop(slot, True, now)
                    continue
                slot.connected = True
                opened += 1
                slot.next_send = now + gap
                sel.modify(slot.sock, selectors.EVENT_READ, slot)
                continue
            try:
                if slot.sock.recv(65536):
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            drop(slot, True, now)
        if not ready_said and time.monotonic() - started > 5:
            ready_said = True
            print(f"ready {sum(1 for x in slots if x.connected and x.sock)}", flush=True)


def probe(host, port, count, gap_ms):
    family, dest = target(host, int(port), "-")
    request = f"GET /api/info HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    s = None
    for _ in range(int(count)):
        time.sleep(int(gap_ms) / 1000)
        started = time.monotonic()
        try:
            if s is None:
                s = socket.create_connection(dest, timeout=5)
            s.sendall(request)
            data = b""
            while b"\r\n\r\n" not in data:
                got = s.recv(65536)
                if not got:
                    raise OSError("closed")
                data += got
            head, _, body = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            while len(body) < length:
                got = s.recv(65536)
                if not got:
                    raise OSError("closed")
                body += got
            ok = head.startswith(b"HTTP/1.1 200")
        except OSError:
            ok = False
            if s is not None:
                s.close()
            s = None
        print(f"{(time.monotonic() - started) * 1000:.1f}" if ok else "failed", flush=True)


class Pipeliner:
    """One connection's pipelined GETs and the answers read back: just the
    heads and the Content-Length of each, the bodies are skipped."""

    def __init__(self, sock, request, depth):
        self.sock, self.request, self.depth = sock, request, depth
        self.buf = b""
        self.skip = 0        # body bytes of the current answer still to come
        self.waiting = 0     # answers owed for the requests sent

    def send_round(self):
        self.sock.sendall(self.request * self.depth)
        self.waiting = self.depth

    def feed(self, data, counts):
        """Consumes data; True when every answer of the round is in."""
        self.buf += data
        while True:
            if self.skip:
                taken = min(self.skip, len(self.buf))
                self.skip -= taken
                self.buf = self.buf[taken:]
                if self.skip:
                    return False
                self.waiting -= 1
                if self.waiting == 0:
                    return True
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return False
            head, self.buf = self.buf[:end], self.buf[end + 4:]
            status = int(head.split(b" ", 2)[1])
            counts[status] = counts.get(status, 0) + 1
            self.skip = 0
            for line in head.split(b"\r\n")[1:]:
                if line.lower().startswith(b"content-length:"):
                    self.skip = int(line.split(b":")[1])
            if self.skip == 0:
                self.waiting -= 1
                if self.waiting == 0:
                    return True


def pipeline(host, port, per_source, depth, seconds, path, sources):
    raise_fd_limit()
    family, dest = target(host, int(port), "-")
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    conns = []
    for src in sources:
        for _ in range(int(per_source)):
            try:
                s = socket.create_connection(dest, timeout=10, source_address=(src, 0))
            except OSError:
                continue
            s.setblocking(False)
            p = Pipeliner(s, request, int(depth))
            conns.append(p)
            sel.register(s, selectors.EVENT_READ, p)
    print(f"connected {len(conns)}", flush=True)
    counts = {}
    for p in conns:
        try:
            p.send_round()
        except OSError:
            pass
    sel.register(sys.stdin, selectors.EVENT_READ, None)
    end = time.monotonic() + float(seconds)
    stopped = False
    while time.monotonic() < end and not stopped and len(sel.get_map()) > 1:
        for key, _ in sel.select(timeout=0.2):
            p = key.data
            if p is None:
                stopped = not sys.stdin.buffer.read1(4096)
                continue
            try:
                data = p.sock.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                counts[0] = counts.get(0, 0) + 1
                sel.unregister(p.sock)
                p.sock.close()
                continue
            try:
                if p.feed(data, counts):
                    p.send_round()
            except (OSError, ValueError, IndexError):
                sel.unregister(p.sock)
                p.sock.close()
    for p in conns:
        p.sock.close()
    print("answers " + " ".join(f"{k}={v}" for k, v in sorted(counts.items())), flush=True)


def nonread(host, port, per_source, depth, path, sources):
    raise_fd_limit()
    family, dest = target(host, int(port), "-")
    requests = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode() * int(depth)
    socks = []
    for src in sources:
        for _ in range(int(per_source)):
            s = socket.socket(family, socket.SOCK_STREAM)
            try:
                # Before connecting, so the window it offers stays small.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.bind((src, 0))
                s.settimeout(10)
                s.connect(dest)
                s.sendall(requests)
            except OSError:
                s.close()
                continue
            socks.append(s)
    print(f"sent {len(socks)}", flush=True)
    sys.stdin.read()
    for s in socks:
        s.close()


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "hold":
        hold(args[0], args[1], args[2], args[3], args[4:])
    elif mode == "stream":
        stream(*args)
    elif mode == "hostile":
        hostile(args[0], args[1], args[2], args[3], args[4], args[5:])
    elif mode == "probe":
        probe(*args)
    elif mode == "pipeline":
        pipeline(*args[:6], args[6:])
    elif mode == "nonread":
        nonread(*args[:5], args[5:])
    else:
        sys.exit(f"unknown mode {mode}")
