"""A real desk and client (two vsession processes) meet through the relay
and exchange peer commands while an attacker on other loopback addresses
holds one attack at full rate: the join succeeds while the attack still
runs, within a generous deadline (how long it takes beside an unloaded join
is relay/bench/join_under_attack.py's figure), the relay's memory stays
under a bound, and once the attack stops its connections, buffered bytes
and reconnect-queue keys are back at their baseline.

Each attack runs in a process of its own (this file, run as a script), so
that it competes with the relay and not with the test's own threads; it
stops by itself after a bounded time and number of connections.

Needs VSESSION (the vsession program, set by ctest); skipped without it."""
import contextlib
import os
import secrets
import signal
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from tests.muxclient import connect, frame, request_head  # noqa: E402
from tests.vsession_case import VsessionCase, needs_vsession  # noqa: E402
from vrelay.packet import Writer, vint  # noqa: E402

MiB = 1 << 20

LIMITS = {"max_connection_bytes": 20 * MiB, "max_total_bytes": 64 * MiB,
          "head_seconds": 2, "frame_seconds": 2, "rq_linger_seconds": 1,
          "desk_gone_seconds": 1}
# What the relay may hold beyond its idle size: the buffered bytes it
# allows in all, twice over for copies on their way through, and some room.
MEMORY_ROOM = 2 * LIMITS["max_total_bytes"] + 48 * MiB
ATTACK_SECONDS = 60          # an attack process ends by itself after this
ATTACK_CONNECTIONS = 20000   # ... or after this many connections
# Far beyond a join on a loaded machine, and well inside an attack's time.
JOIN_SECONDS = ATTACK_SECONDS / 2


# -- the attacks (run in their own process) -------------------------------------------
class Attack:
    def __init__(self, port, source):
        self.port = port
        self.source = source
        self.end = time.monotonic() + ATTACK_SECONDS
        self.made = 0

    def running(self):
        return time.monotonic() < self.end and self.made < ATTACK_CONNECTIONS

    def sock(self, timeout=5):
        self.made += 1
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                     source_address=(self.source, 0))
        return s

    def mux(self):
        self.made += 1
        return connect(self.port, source=self.source)


def _quietly(step):
    try:
        step()
    except (OSError, EOFError, ValueError, AssertionError):
        time.sleep(0.01)


def attack_connections(a):
    """Opens connections as fast as it can and keeps up to 200 of them."""
    held = []
    while a.running():
        def step():
            held.append(a.sock())
            if len(held) >= 200:
                held.pop(0).close()
        _quietly(step)


def attack_slow(a):
    """40 connections, each trickling a head or a frame a byte at a time."""
    import selectors
    conns = []
    data = request_head() + frame(0, b"x" * 4000)
    while a.running():
        while len(conns) < 40 and a.running():
            try:
                conns.append([a.sock(), 0])
            except OSError:
                break
        for c in list(conns):
            try:
                c[0].send(data[c[1]:c[1] + 1])
                c[1] += 1
            except OSError:
                c[0].close()
                conns.remove(c)
        time.sleep(0.05)


def attack_frames(a):
    """Connections that each begin the longest legal frame and stall."""
    body = b"\0" * (15 * MiB)
    conns = []
    while a.running():
        def step():
            c = a.sock()
            c.sendall(request_head())
            c.sendall(vint(0xFFFFF0) + vint(2))
            c.sendall(body)
            conns.append(c)
            if len(conns) > 8:
                conns.pop(0).close()
        _quietly(step)


def attack_rpc(a):
    """A connection with 20 control-call channels, each holding most of a
    4 MiB message."""
    while a.running():
        def step():
            c = a.mux()
            try:
                chans = [c.open("VORQRPC", True) for _ in range(20)]
                for ch in chans:
                    c.send(ch, b"%d\n" % (4 * MiB) + b"x" * (4 * MiB - 100))
                c.wait_closed(5)
            finally:
                c.close()
        _quietly(step)


def attack_rq(a):
    """Reconnect-queue connections that leave a 30 MiB record unfinished."""
    piece = b"\0" * (10 * MiB)
    while a.running():
        def step():
            s = a.sock()
            try:
                s.sendall(b"RQ / HTTP/1.0\r\nKey: %s\r\nState: 0\r\n\r\n" % os.urandom(16).hex().encode())
                s.sendall(vint(30 * MiB + 1) + piece)
            finally:
                s.close()
        _quietly(step)


def attack_resolve(a):
    """Guesses session codes on 20 connections."""
    conns = []
    rng = secrets.SystemRandom()
    while a.running():
        def step():
            if len(conns) < 20:
                c = a.mux()
                conns.append((c, c.session_channels()[0]))
            c, rpc = conns[rng.randrange(len(conns))]
            c.call(rpc, 51, ("str", str(rng.randrange(100000000, 999999999))), ("str", ""), ("str", ""))
        _quietly(step)


def attack_login(a):
    """Guesses the desk user's password on 20 connections."""
    conns = []
    n = 0
    while a.running():
        def step():
            nonlocal n
            if len(conns) < 20:
                c = a.mux()
                conns.append((c, c.session_channels()[0]))
            c, rpc = conns[n % len(conns)]
            n += 1
            c.call(rpc, 33, ("str", "desk-user"), ("str", "guess %d" % n))
        _quietly(step)


ATTACKS = {name[len("attack_"):]: f for name, f in globals().items() if name.startswith("attack_")}


# -- the test ------------------------------------------------------------------------------------
@needs_vsession
class JoinUnderAttackTest(VsessionCase):
    limits = LIMITS

    def setUp(self):
        super().setUp()
        self.joins = 0

    def join(self, seconds=JOIN_SECONDS):
        """Seconds from starting a desk until desk and client both run the
        session (which must be within seconds); then a peer command crosses
        and both end."""
        self.joins += 1
        start = time.monotonic()
        left = lambda: max(start + seconds - time.monotonic(), 0)
        desk = self.desk()
        code = desk.wait_for(lambda l: l.startswith("code "), "code", left()).split()[1]
        client = self.peer("client", "--code", code)
        for p in (desk, client):
            p.wait_for(lambda l: l == "status continue", "continue", left())
        took = time.monotonic() - start
        desk.send("state mark-%d yes" % self.joins)
        client.state_holding('"mark-%d"' % self.joins)
        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())
        return took

    def baseline(self):
        stats = self.relay.wait_stats(lambda s: s["open"] == 0 and s["buffered"] == 0
                                      and s["rq_keys"] == 0 and s["sessions"] == 0)
        return {k: stats[k] for k in ("open", "buffered", "rq_keys", "sessions")}

    @contextlib.contextmanager
    def attack(self, n, name):
        """Attack name from its own address, under way once this yields; the
        attacker's process is yielded."""
        attacker = subprocess.Popen([sys.executable, os.path.abspath(__file__), name,
                                     str(self.relay.port), "127.0.0.%d" % (2 + n)])
        try:
            before = self.relay.admin("stats")["accepted"]
            self.relay.wait_stats(lambda s: s["accepted"] >= before + 5)
            yield attacker
        finally:
            attacker.kill()
            attacker.wait()

    def test_join_while_each_attack_runs(self):
        self.join()                   # warms up caches and the relay
        idle = self.baseline()
        idle_rss = self.relay.rss()
        for n, name in enumerate(sorted(ATTACKS)):
            with self.subTest(name):
                with self.attack(n, name) as attacker:
                    self.join()
                    peak = self.relay.rss()
                    self.assertIsNone(attacker.poll(), "%s ended before the join did" % name)
                self.assertEqual(self.baseline(), idle, name)
                after = self.relay.rss()
                print("%s: relay %.0f MiB under attack, %.0f MiB after (idle %.0f MiB)"
                      % (name, peak / MiB, after / MiB, idle_rss / MiB), file=sys.stderr)
                self.assertLessEqual(peak, idle_rss + MEMORY_ROOM, name)
                self.assertLessEqual(after, idle_rss + MEMORY_ROOM, name)
        self.assertTrue(self.relay.alive())


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] in ATTACKS:
    ATTACKS[sys.argv[1]](Attack(int(sys.argv[2]), sys.argv[3]))
elif __name__ == "__main__":
    unittest.main()
