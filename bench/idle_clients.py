#!/usr/bin/env python3
"""Holds many idle keep-alive connections to one server (used by idle.sh).

    idle_clients.py PORT PATH HOST COUNT

Opens COUNT connections, spread over source addresses 127.0.1.1, 127.0.1.2, …
(PER_SOURCE each, so a per-peer cap does not refuse them), sends one GET of
PATH on each and reads its whole answer, so every connection has served a
request and waits for the next. Prints "held N" and waits for a line on
standard input; then closes them all, prints "closed" and waits for another
line before it exits.
"""
import resource
import selectors
import socket
import sys
import time

PER_SOURCE = 25


def main():
    port, path, host, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    socks = []
    for i in range(count):
        src = f"127.0.{1 + i // (PER_SOURCE * 250)}.{1 + (i // PER_SOURCE) % 250}"
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((src, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        socks.append(s)
    sel = selectors.DefaultSelector()
    pending = {}
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        pending[s] = b""
    deadline = time.monotonic() + 20
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            data = s.recv(65536)
            if not data:
                sys.exit(f"server closed a connection before answering: {pending[s][:80]!r}")
            buf = pending[s] + data
            head, sep, body = buf.partition(b"\r\n\r\n")
            if sep:
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    k, _, v = line.partition(b":")
                    if k.strip().lower() == b"content-length":
                        length = int(v)
                if len(body) >= length:
                    sel.unregister(s)
                    del pending[s]
                    continue
            pending[s] = buf
    if pending:
        sys.exit(f"{len(pending)} connections got no complete answer")
    print(f"held {len(socks)}", flush=True)
    sys.stdin.readline()
    for s in socks:
        s.close()
    print("closed", flush=True)
    sys.stdin.readline()


if __name__ == "__main__":
    main()
