#!/usr/bin/env python3
"""Light sessions held open at once, over three relays sharing a Redis
beside one relay alone on the same machine: the time a client's resolve
takes (following a redirect when it asked a relay that is not the
session's home) and the time until it meets its desk (the first session
bytes from the desk), as median and 95th percentile, and each relay's
memory per session it is home to. A resolve runs from the client's first
connect until the relay that holds the session answered "I am the client";
it meets its desk when the desk's first session bytes arrive.

  grid.py [SESSIONS]   (default 1000)"""
import os
import random
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from tests.grid_fixture import Grid, have_redis  # noqa: E402
from tests.muxclient import MuxClient, value_packet  # noqa: E402
from tests.relay_fixture import Relay  # noqa: E402

VALUE, ERROR = 3, 1
LIMITS = {"max_connections_per_source": 100000, "max_connections": 100000}
SETTINGS = {"users": {"bench": "bench password"}, "limits": LIMITS}


class Peer:
    def __init__(self, host, port):
        self.c = MuxClient(port, host=host)
        # The calls are small writes that wait for their answers.
        self.c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        assert self.c.handshake()["status"] == 200
        self.c.start_keys()
        self.rpc, self.msg = self.c.session_channels()

    def call(self, method, *args):
        status, r = self.c.call(self.rpc, method, *args)
        if status == ERROR:
            raise RuntimeError("call %d failed with %d" % (method, r.int()))
        return r


def desk(host, port):
    d = Peer(host, port)
    d.call(33, ("str", "bench"), ("str", "bench password"))
    v = value_packet(d.call(56))
    d.desk_key, _, d.key, d.sid, d.code = v.str(), v.str(), v.str(), v.str(), v.str()
    d.l2 = d.c.open("VORQL2", False)
    return d


def join(addresses, first, code):
    """(resolve seconds, client, redirects followed) of a client that starts
    at relay number first."""
    start = time.monotonic()
    host, port = addresses[first]
    hops = 0
    while True:
        c = Peer(host, port)
        v = value_packet(c.call(51, ("str", code), ("str", ""), ("str", "")))
        redirect, key, sid = v.str(), v.str(), v.str()
        if not redirect:
            break
        c.c.close()
        hops += 1
        host, port = redirect.rsplit(":", 1)
        port = int(port)
    c.call(57, ("str", ""), ("str", sid), ("str", key))
    resolved = time.monotonic()
    c.l2 = c.c.open("VORQL2", False)
    return resolved - start, c, hops


def run(addresses, sessions):
    desks = [desk(*addresses[i % len(addresses)]) for i in range(sessions)]
    resolves, meets, clients = [], [], []
    redirected = 0
    for d in desks:
        start = time.monotonic()
        resolve, c, hops = join(addresses, random.randrange(len(addresses)), d.code)
        redirected += hops > 0
        d.c.send(d.l2, b"hello")
        got = b""
        while len(got) < 5:
            got += c.c.recv(c.l2, 30)
        meets.append(time.monotonic() - start)
        resolves.append(resolve)
        clients.append(c)
    return desks, clients, resolves, meets, redirected


def figures(values):
    values = sorted(values)
    return "median %.2f ms, p95 %.2f ms" % (statistics.median(values) * 1000,
                                            values[int(len(values) * 0.95)] * 1000)


def report(name, relays, addresses, sessions):
    base = [r.rss() for r in relays]
    desks, clients, resolves, meets, redirected = run(addresses, sessions)
    for r in relays:
        r.wait_stats(lambda st: st["sessions"] >= sessions // len(relays))
    print("%-10s %d sessions (%d clients redirected): resolve %s; meet %s" % (
        name, sessions, redirected, figures(resolves), figures(meets)))
    for i, r in enumerate(relays):
        homed = r.admin("stats")["sessions"]
        print("%-10s relay %d: %d sessions, %.1f KiB per session" % (
            name, i + 1, homed, (r.rss() - base[i]) / 1024 / max(homed, 1)))
    for p in desks + clients:
        p.c.close()


def main():
    sessions = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    random.seed(84)
    alone = Relay(settings=SETTINGS)
    try:
        report("one relay", [alone], [("127.0.0.1", alone.port)], sessions)
    finally:
        alone.stop()
    if not have_redis():
        print("grid: no redis-server, skipped")
        return 0
    grid = Grid(3, SETTINGS)
    try:
        addresses = [(h, grid.port) for h in grid.hosts]
        report("grid of 3", grid.relays, addresses, sessions)
    finally:
        grid.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
