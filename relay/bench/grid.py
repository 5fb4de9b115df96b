#!/usr/bin/env python3
"""Light sessions held open at once, over three relays sharing a Redis
beside one relay alone on the same machine: the time a client's resolve
takes (following a redirect when it asked a relay that is not the
session's home) and the time until it meets its desk (the first session
bytes from the desk), as median and 95th percentile, and each relay's
memory per session it is home to.

  grid.py [SESSIONS]   (default 1000)"""
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from tests.grid_fixture import Grid, have_redis  # noqa: E402
from tests.muxclient import connect, value_packet  # noqa: E402
from tests.relay_fixture import Relay  # noqa: E402

VALUE, ERROR = 3, 1
LIMITS = {"max_connections_per_source": 100000, "max_connections": 100000}
SETTINGS = {"users": {"bench": "bench password"}, "limits": LIMITS}


class Peer:
    def __init__(self, host, port):
        self.c = connect(port, host=host)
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
    """(resolve seconds, meet seconds, client) of a client that starts at
    relay number first."""
    start = time.monotonic()
    host, port = addresses[first]
    while True:
        c = Peer(host, port)
        v = value_packet(c.call(51, ("str", code), ("str", ""), ("str", "")))
        redirect, key, sid = v.str(), v.str(), v.str()
        if not redirect:
            break
        c.c.close()
        host, port = redirect.rsplit(":", 1)
        port = int(port)
    c.call(57, ("str", ""), ("str", sid), ("str", key))
    resolved = time.monotonic()
    c.l2 = c.c.open("VORQL2", False)
    return resolved - start, c


def run(addresses, sessions):
    desks = [desk(*addresses[i % len(addresses)]) for i in range(sessions)]
    resolves, meets, clients = [], [], []
    for d in desks:
        start = time.monotonic()
        resolve, c = join(addresses, random.randrange(len(addresses)), d.code)
        d.c.send(d.l2, b"hello")
        got = b""
        while len(got) < 5:
            got += c.c.recv(c.l2, 30)
        meets.append(time.monotonic() - start)
        resolves.append(resolve)
        clients.append(c)
    return desks, clients, resolves, meets


def figures(values):
    values = sorted(values)
    return "median %.2f ms, p95 %.2f ms" % (statistics.median(values) * 1000,
                                            values[int(len(values) * 0.95)] * 1000)


def report(name, relays, addresses, sessions):
    base = [r.rss() for r in relays]
    desks, clients, resolves, meets = run(addresses, sessions)
    for r in relays:
        r.wait_stats(lambda st: st["sessions"] >= sessions // len(relays))
    print("%-10s %d sessions: resolve %s; meet %s" % (name, sessions, figures(resolves),
                                                      figures(meets)))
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
