"""A second host for tests: a named network namespace joined to the test's
own (private) namespace by a veth pair.

    with PeerHost() as peer:          # test side 10.77.0.1/24, peer 10.77.0.2/24
        peer.run(["curl", ...])        # runs inside the peer namespace
        peer.popen([...])

Only usable inside tests/in-netns.sh, which gives each test run a private
/run/netns, so names never collide with the machine's.
"""
import itertools
import subprocess
import time

_counter = itertools.count()


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


class PeerHost:
    def __init__(self, local_ip="10.77.0.1", peer_ip="10.77.0.2", prefix=24, default_route=True,
                 ipv6=True):
        n = next(_counter)
        self.ns = f"fbpeer{n}"
        self.local_if = f"veth-fb{n}a"
        self.peer_if = f"veth-fb{n}b"
        self.local_ip = local_ip
        self.peer_ip = peer_ip
        self.prefix = prefix
        self.default_route = default_route
        self.ipv6 = ipv6

    def __enter__(self):
        sh("ip", "netns", "add", self.ns)
        sh("ip", "link", "add", self.local_if, "type", "veth", "peer", "name", self.peer_if,
           "netns", self.ns)
        for args in (["sysctl", "-qw", f"net.ipv6.conf.{self.local_if}.accept_dad=0"],):
            sh(*args, check=False)
        self.exec_ok(["sysctl", "-qw", f"net.ipv6.conf.{self.peer_if}.accept_dad=0"])
        sh("ip", "addr", "add", f"{self.local_ip}/{self.prefix}", "dev", self.local_if)
        sh("ip", "link", "set", self.local_if, "up", "multicast", "on")
        self.exec_ok(["ip", "link", "set", "lo", "up"])
        self.exec_ok(["ip", "addr", "add", f"{self.peer_ip}/{self.prefix}", "dev", self.peer_if])
        self.exec_ok(["ip", "link", "set", self.peer_if, "up", "multicast", "on"])
        # Multicast routes so plain sendto() to 224.0.0.251 finds the veth.
        sh("ip", "route", "add", "224.0.0.0/4", "dev", self.local_if, check=False)
        self.exec_ok(["ip", "route", "add", "224.0.0.0/4", "dev", self.peer_if])
        if self.default_route:
            # lanIP() learns its address from the default route.
            sh("ip", "route", "add", "default", "dev", self.local_if, check=False)
            self.exec_ok(["ip", "route", "add", "default", "dev", self.peer_if])
        self.wait_link_local()
        return self

    def wait_link_local(self, timeout=3.0):
        if not self.ipv6:
            return
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = sh("ip", "-6", "addr", "show", "dev", self.local_if).stdout
            if "fe80" in out and "tentative" not in out:
                return
            time.sleep(0.05)

    def __exit__(self, *exc):
        sh("ip", "link", "del", self.local_if, check=False)
        sh("ip", "netns", "del", self.ns, check=False)
        sh("ip", "route", "del", "default", "dev", self.local_if, check=False)

    def exec_ok(self, cmd):
        return sh("ip", "netns", "exec", self.ns, *cmd, check=False)

    def run(self, cmd, timeout=30, check=False, **kw):
        return subprocess.run(["ip", "netns", "exec", self.ns, *cmd], timeout=timeout,
                              check=check, capture_output=True, **kw)

    def popen(self, cmd, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.ns, *cmd], **kw)

    def http(self, method, path, body=None, headers=None, timeout=10):
        """curl from the peer to the program on the test side; (status, body bytes)."""
        cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method,
               "-H", f"Host: {self.local_ip}:5757"]
        for k, v in (headers or {}).items():
            cmd += ["-H", f"{k}: {v}"]
        if body is not None:
            cmd += ["--data-binary", "@-"]
        cmd.append(f"http://{self.local_ip}:5757{path}")
        r = self.run(cmd, timeout=timeout, input=body if body is not None else None)
        out, _, code = r.stdout.rpartition(b"\n")
        return int(code or 0), out
