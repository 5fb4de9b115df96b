"""The relay's limits, each pushed past by an attacker on loopback: floods
of connections (from one address, from many, up to the descriptor limit),
senders that trickle a head, frame or record, bytes buffered per
connection and in all, open channels, guessed codes and passwords, offsets
of downloads, and sessions whose desk is gone. Each is refused with the
protocol's answer or a clean close, logged once per burst, and afterwards
the relay serves as before."""
import asyncio
import gc
import json
import os
import shutil
import socket
import stat
import sys
import tempfile
import threading
import time
import unittest
import weakref
from types import SimpleNamespace

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.muxclient import MuxClient, WsSocket, connect, frame, request_head  # noqa: E402
from tests.relay_fixture import SETTINGS, Relay  # noqa: E402
from tests.test_session import ERROR, SessionCase, session_info  # noqa: E402
from vrelay.connection import MuxConnection  # noqa: E402
from vrelay.limits import Backoff, Limits  # noqa: E402
from vrelay.packet import Reader, Writer, vint  # noqa: E402
from vrelay.streams import Plain, start_server  # noqa: E402
from vrelay.webapi import element_bytes, parse_element  # noqa: E402

MiB = 1 << 20


def raw_from(source, port):
    """A TCP connection to the relay from another loopback address."""
    return socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))


def closed_or_refused(sock, timeout=10):
    """What the relay did with a connection: "503" when it answered so,
    "closed" for a close without an answer, None when it kept it open."""
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        return None
    except ConnectionError:
        pass
    return "503" if data.startswith(b"HTTP/1.0 503 ") else "closed"


def rq_head(key, state=0):
    return b"RQ / HTTP/1.0\r\nKey: %s\r\nState: %d\r\n\r\n" % (key.encode(), state)


class LimitCase(SessionCase):
    limits = {}
    settings = {}
    nofile = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="relay-limits-")
        self.package = os.urandom(100000)
        with open(os.path.join(self.tmp, "pkg"), "wb") as f:
            f.write(self.package)
        self.relay = Relay(settings=dict(SETTINGS, limits=self.limits,
                                         downloads={"pkg": os.path.join(self.tmp, "pkg")},
                                         **self.settings),
                           nofile=self.nofile)
        self.clients = []
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        super().tearDown()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def sock(self, s):
        self.socks.append(s)
        return s

    def settled(self):
        """Stats once every attacker's connection is gone."""
        stats = self.relay.wait_stats(lambda s: s["open"] == 0 and s["buffered"] == 0)
        self.assertEqual((stats["open"], stats["buffered"]), (0, 0), stats)
        return stats

    def still_serving(self):
        c = connect(self.relay.port)
        c.send_control("ping", ("blob", b"alive"))
        self.assertEqual(c.next_control()[0], "pong")
        c.close()

    def log_lines(self, text):
        return [l for l in self.relay.log().splitlines() if text in l]


class ConnectionFloodTest(LimitCase):
    limits = {"max_connections": 60, "max_connections_per_source": 20}

    def test_one_address_gets_its_share_and_no_more(self):
        socks = [self.sock(raw_from("127.0.0.2", self.relay.port)) for _ in range(100)]
        self.relay.wait_stats(lambda s: s["accepted"] == 100)
        answers = [closed_or_refused(s, timeout=0.05) for s in socks]
        self.assertEqual((answers.count(None), answers.count("503")), (20, 80))
        # Another address is served meanwhile; the flood was logged as one burst.
        self.still_serving()
        self.assertLessEqual(len(self.log_lines("connections open from 127.0.0.2")), 1)
        for s in socks:
            s.close()
        self.settled()

    def test_all_addresses_together_stop_at_the_total(self):
        for n in range(3, 6):
            for _ in range(20):
                self.sock(raw_from("127.0.0.%d" % n, self.relay.port))
        self.relay.wait_stats(lambda s: s["open"] == 60)
        late = self.sock(raw_from("127.0.0.1", self.relay.port))
        self.assertEqual(closed_or_refused(late), "503")
        for s in self.socks:
            s.close()
        self.settled()
        self.still_serving()


class DescriptorLimitTest(LimitCase):
    # 200 descriptors: the relay takes at most 136 connections and never
    # runs out while accepting.
    nofile = 200
    limits = {"max_connections_per_source": 1000}

    def test_flood_past_the_descriptor_limit(self):
        for i in range(300):
            s = self.sock(raw_from("127.0.0.%d" % (2 + i % 50), self.relay.port))
            s.sendall(b"MUXV2")
        self.relay.wait_stats(lambda s: s["accepted"] == 300)
        answers = [closed_or_refused(s, timeout=0.01) for s in self.socks]
        self.assertEqual((answers.count(None), answers.count("503")), (136, 164))
        self.assertLessEqual(len(self.log_lines("refused")), 3)
        for s in self.socks:
            s.close()
        self.socks.clear()
        self.settled()
        self.still_serving()

    def test_unfinished_tls_handshakes_past_the_descriptor_limit(self):
        # Connections still in their TLS handshake are not served yet, so
        # not counted: past the descriptor limit accepting fails, and that
        # is logged per burst, without a traceback.
        for i in range(300):
            self.sock(raw_from("127.0.0.%d" % (2 + i % 50), self.relay.tls_port))
        self.relay.wait_stats(lambda s: any("accept" in t for t in s["last_refusals"]))
        for s in self.socks:
            s.close()
        self.socks.clear()
        self.still_serving()
        self.assertLessEqual(len(self.log_lines("accept")), 4)


def trickle(sock, data, gap=0.1):
    """Sends data a byte at a time until the relay closes the connection;
    returns the seconds that took."""
    start = time.monotonic()
    try:
        for b in data:
            sock.sendall(bytes([b]))
            time.sleep(gap)
    except OSError:
        pass
    return time.monotonic() - start


class DeadlineTest(LimitCase):
    limits = {"head_seconds": 1, "frame_seconds": 1}

    def test_trickled_heads_frames_and_records_are_cut(self):
        port = self.relay.port
        long_frame = vint(1001) + vint(0) + b"x" * 1000

        def mux_after_handshake():
            c = connect(port)
            return c.sock
        key = os.urandom(16).hex()

        def rq_after_head():
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(rq_head(key))
            return s

        def websocket():
            s = socket.create_connection(("127.0.0.1", port))
            WsSocket(s, "127.0.0.1")
            s.sendall(bytes([0x82, 0x80 | 126]) + (1000).to_bytes(2, "big") + b"mask")
            return s
        cases = [
            ("head", lambda: socket.create_connection(("127.0.0.1", port)), request_head() * 10),
            ("frame", mux_after_handshake, long_frame),
            ("record", rq_after_head, vint(1001) + b"y" * 1000),
            ("websocket frame", websocket, b"z" * 1000),
        ]
        for name, make, data in cases:
            with self.subTest(name):
                s = self.sock(make())
                took = trickle(s, data)
                self.assertLess(took, 8, name)
                self.assertIsNotNone(closed_or_refused(s), name)
        self.assertTrue(self.log_lines("unfinished after 1 s"))
        self.settled()
        self.still_serving()


class MemoryTest(LimitCase):
    limits = {"max_connection_bytes": 4 * MiB, "max_total_bytes": 10 * MiB}

    def start_frame(self, c, size, sent):
        try:
            c.sock.sendall(vint(size) + vint(2) + os.urandom(sent))
        except OSError:
            pass            # closed by the relay on the way

    def test_partial_frames_per_connection_and_in_all(self):
        c = self.track(connect(self.relay.port))
        self.start_frame(c, 0xFFFFF0, 5 * MiB)
        self.assertTrue(c.wait_closed(10))
        # Three connections fit in all, the fourth does not.
        conns = [self.track(connect(self.relay.port)) for _ in range(4)]
        for c in conns[:3]:
            self.start_frame(c, 0xFFFFF0, 3 * MiB)
        self.relay.wait_stats(lambda s: s["buffered"] >= 9 * MiB)
        self.start_frame(conns[3], 0xFFFFF0, 3 * MiB)
        self.assertTrue(conns[3].wait_closed(10))
        self.assertFalse(conns[0].wait_closed(0.2))
        self.assertLessEqual(self.relay.admin("stats")["buffered"], 10 * MiB)
        for c in conns:
            c.close()
        self.settled()

    def test_partial_control_calls_on_many_channels(self):
        c = self.track(connect(self.relay.port))
        chans = [c.open("VORQRPC", True) for _ in range(20)]
        try:
            for ch in chans:
                c.send(ch, b"%d\n" % (4 * MiB) + b"x" * MiB)
        except OSError:
            pass
        self.assertTrue(c.wait_closed(10))
        self.settled()
        self.assertTrue(self.log_lines("over the allowance"))

    def test_unfinished_record_is_dropped_with_its_connection(self):
        s = self.sock(socket.create_connection(("127.0.0.1", self.relay.port)))
        s.sendall(rq_head(os.urandom(16).hex()) + vint(30 * MiB + 1) + os.urandom(3 * MiB))
        self.relay.wait_stats(lambda st: st["buffered"] >= 3 * MiB)
        s.close()
        # The key lives on for its time-out, its half record does not.
        stats = self.settled()
        self.assertEqual(stats["rq_keys"], 1)


class PartialFramesInAllTest(LimitCase):
    """The default limits: stalled frames of many connections hold at most
    the bound of all unfinished input together, and a pair exchanging
    normal frames goes on meanwhile."""

    def exchange(self, d, c):
        for size in (100, 64 * 1024, 512 * 1024):
            data = os.urandom(size)
            d.send(data)
            self.assertEqual(c.recv_bytes(size), data)
            c.send(data)
            self.assertEqual(d.recv_bytes(size), data)

    def test_stalled_longest_frames_of_ten_connections(self):
        d, c = self.pair()
        self.exchange(d, c)
        idle = self.relay.rss()
        body = os.urandom(0xFFFFFF - 2)
        attackers = []
        for _ in range(10):
            s = self.track(connect(self.relay.port, source="127.0.0.2"))
            attackers.append(s)
            before = self.relay.admin("stats")
            try:
                s.send_raw(vint(0xFFFFFF) + vint(2) + body)
            except OSError:
                pass        # closed by the relay on the way
            # Each is held whole or closed.
            after = self.relay.wait_stats(lambda st: st["open"] < before["open"]
                                          or st["buffered"] >= before["buffered"] + len(body))
            self.assertTrue(after["open"] < before["open"]
                            or after["buffered"] >= before["buffered"] + len(body), after)
        limit = 32 * MiB         # the default bound of all unfinished input
        grown = self.relay.rss() - idle
        self.assertLessEqual(grown, limit + 16 * MiB, "%.0f MiB more resident" % (grown / MiB))
        stats = self.relay.admin("stats")
        self.assertLessEqual(stats["partial"], limit, stats)
        self.assertEqual(Limits().max_partial_bytes, limit)
        self.assertTrue(self.log_lines("unfinished input is over its allowance"))
        # The pair was never touched and goes on.
        self.exchange(d, c)
        self.still_serving()
        # What the stalled frames held goes with their connections.
        for s in attackers:
            s.close()
        stats = self.relay.wait_stats(lambda st: st["open"] == 2 and st["partial"] == 0)
        self.assertEqual((stats["open"], stats["partial"]), (2, 0), stats)


class EndedInCallbackTest(unittest.TestCase):
    """A connection whose bytes its reader hands over in the transport's
    callback, and which ends there, is freed once its task is done, without
    waiting for the cycle collector: under a flood of connections that each
    buffer megabytes, the collector comes far too late."""

    class Relay:
        options = SimpleNamespace(limits=Limits({"max_connection_bytes": MiB}))

        def charge(self, owner, nbytes, own_limit=True):
            return nbytes <= self.options.limits.max_connection_bytes

        def charge_partial(self, owner, nbytes):
            return True

        def forget(self, conn):
            pass

    def test_connection_is_freed_however_it_ends(self):
        cases = [("refused frame", frame(5, b"x"), False, "PacketError"),
                 ("over the allowance", vint(0xFFFFF0) + vint(2) + bytes(2 * MiB), False, "LimitExceeded"),
                 ("closed by the peer", vint(0xFFFFF0) + vint(2) + bytes(1000), True, "StreamClosed")]
        gc.disable()
        self.addCleanup(gc.enable)
        for name, data, close, ending in cases:
            with self.subTest(name):
                self.assertEqual(asyncio.run(self.serve_one(data, close)), (ending, True))

    async def serve_one(self, data, close):
        loop = asyncio.get_running_loop()
        pushing, done = asyncio.Event(), loop.create_future()
        relay = self.Relay()

        class Signalling(Plain):
            def push_to(self, take):
                taken = super().push_to(take)
                if taken:
                    pushing.set()
                return taken

        async def serve(reader, writer):
            conn = MuxConnection(relay, Signalling(reader, writer), 1)
            ref = weakref.ref(conn)
            try:
                await conn._frames()
                ending = None
            except Exception as e:
                ending = type(e).__name__
            del conn
            writer.close()
            done.set_result((ending, ref))

        server = await start_server(serve, "127.0.0.1", 0, limit=1 << 18)
        async with server:
            port = server.sockets[0].getsockname()[1]
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            await pushing.wait()
            writer.write(data)
            if close:
                writer.close()
            ending, ref = await done
            writer.close()
        return ending, ref() is None


class ChannelLimitTest(LimitCase):
    limits = {"max_channels": 4}

    def test_open_past_the_limit_is_a_channel_error(self):
        c = self.track(connect(self.relay.port))
        for _ in range(4):
            c.open("VORQMSG", True)
        number = c.open("VORQMSG", True)
        command, r = c.next_control()
        self.assertEqual((command, r.int(), r.str()), ("channel-error", number, "too many channels"))
        c.send_control("ping", ("blob", b"still"))
        self.assertEqual(c.next_control()[1].buffer(), b"still")


class BackoffScheduleTest(unittest.TestCase):
    """The delays a run of failures books, on a clock the test moves."""

    def setUp(self):
        self.now = 1000.0
        self.table = Backoff(2, 0.2, 0.8, 300, clock=lambda: self.now)

    def attempt(self, key="k"):
        self.table.failed(key)
        return self.table.delay(key)

    def test_two_free_then_doubling_up_to_the_longest(self):
        waits = []
        for _ in range(7):
            waits.append(self.attempt())
            self.now += waits[-1]          # the next guess comes once the answer did
        self.assertEqual([round(w, 6) for w in waits], [0, 0, 0.2, 0.4, 0.8, 0.8, 0.8])

    def test_attempts_at_once_queue_behind_each_other(self):
        for _ in range(4):
            self.attempt()
        # Slots 0.2 and 0.6 s ahead are booked; each next one lies a gap further.
        self.assertEqual([round(self.attempt(), 6) for _ in range(3)], [1.4, 2.2, 3.0])

    def test_failures_are_forgotten_and_a_success_clears_them(self):
        for _ in range(3):
            self.attempt()
        self.now += 301
        self.assertEqual([self.attempt() for _ in range(2)], [0, 0])
        self.assertGreater(self.attempt(), 0)
        self.table.succeeded("k")
        self.assertEqual(self.attempt(), 0)
        self.assertEqual(self.attempt("other"), 0)


class GuessingTest(LimitCase):
    # A delay far beyond the test: an answer the back-off holds stays held
    # to the end, and one that comes was never held (the schedule itself is
    # BackoffScheduleTest's).
    limits = {"resolve_free_failures": 2, "login_free_failures": 2,
              "backoff_first_seconds": 600, "backoff_max_seconds": 600}

    def send(self, side, method, *args):
        """Sends a control call without waiting; returns a function that
        waits for its answer."""
        w = Writer()
        for kind, value in args:
            getattr(w, kind)(value)
        number = side.c.rpc_next
        side.c.rpc_next += 1
        side.c.rpc_send(side.rpc, b"%d\n" % number + w.int(method).bytes())

        def answer():
            message = side.c.rpc_message(side.rpc)
            self.assertTrue(message.startswith(b"result %d\n" % number), message)
            r = Reader(message.partition(b"\n")[2])
            return r.int(), r.int()
        return answer

    def held(self, count):
        """Waits until the relay holds count answers back."""
        stats = self.relay.wait_stats(lambda s: s.get("held_replies", 0) >= count)
        self.assertEqual(stats.get("held_replies"), count, stats)

    def resolve(self, side, code):
        return self.send(side, 51, ("str", str(code)), ("str", ""), ("str", ""))

    def test_wrong_codes_are_held_after_the_free_ones(self):
        d = self.desk()
        from tests.test_session import Side
        guesser = Side(self)
        for code in (100000000, 100000001):
            self.assertEqual(self.resolve(guesser, code)(), (ERROR, 16))
        self.resolve(guesser, 100000002)
        self.held(1)
        # Guesses from more connections of the same address wait too.
        for n, other in enumerate(Side(self) for _ in range(3)):
            self.resolve(other, 100000009)
            self.held(2 + n)
        # The right code still resolves, at once.
        _, err = self.client(d.info["code"])
        self.assertIsNone(err)
        self.held(4)

    def test_wrong_passwords_are_held_per_user_and_address(self):
        from tests.test_session import Side
        s = Side(self)
        for i in range(2):
            self.assertEqual(self.send(s, 33, ("str", "alice"), ("str", "guess %d" % i))(), (ERROR, 8))
        self.send(s, 33, ("str", "alice"), ("str", "guess 2"))
        self.held(1)
        # Another connection for the same user waits too.
        self.send(Side(self), 33, ("str", "alice"), ("str", "again"))
        self.held(2)
        # The failed user field is not logged as it was sent.
        self.send(Side(self), 33, ("str", "correct horse"), ("str", "wrong field"))
        self.held(3)
        self.assertNotIn("wrong field", self.relay.log())


def web_call(method, argument, call_id):
    arg = element_bytes(argument)
    call = Writer(arg).int(len(arg)).str(method).uint(call_id).bytes()
    return len(call).to_bytes(4, "big") + call


def web_answer(payload):
    """(call id, result element) of a web API answer."""
    r = Reader(payload[4:])
    call_id = r.uint()
    return call_id, parse_element(r.rest())


WRONG_LOGIN = {"result": {"code": "wrong_login", "description": "Wrong login."}}


class WebLoginGuessingTest(LimitCase):
    # A delay far beyond the test: an answer the back-off holds stays held
    # to the end, and one that comes was never held.
    limits = {"login_free_failures": 2, "backoff_first_seconds": 600, "backoff_max_seconds": 600}
    settings = {"users": {"alice": "correct horse", "bob": "battery staple"}}

    def web(self, source="127.0.0.1"):
        c = self.track(connect(self.relay.port, source=source))
        return c, c.open("WEBAPI2", True)

    def web_login(self, source, user, password):
        """Sends a web API login on a new connection; returns a function
        that waits for its answer."""
        return self.web_login_of(source, {"login": user, "password": password})

    def web_login_of(self, source, argument):
        c, web = self.web(source)
        c.send(web, web_call("utils/login/1", argument, 7))
        return lambda: web_answer(c.recv(web))

    def control_login(self, source, user, password):
        """The same for a control-call login; its answer is the error code
        or None."""
        c = self.track(connect(self.relay.port, source=source))
        rpc, _ = c.session_channels()
        c.rpc_send(rpc, b"1\n" + Writer().str(user).str(password).int(33).bytes())

        def answer():
            message = c.rpc_message(rpc)
            self.assertTrue(message.startswith(b"result 1\n"), message)
            r = Reader(message[len(b"result 1\n"):])
            status = r.int()
            return r.int() if status == ERROR else None
        return answer

    def held(self, count):
        """Waits until the relay holds count answers back."""
        stats = self.relay.wait_stats(lambda s: s.get("held_replies", 0) >= count)
        self.assertEqual(stats.get("held_replies"), count, stats)

    def test_guesses_sent_at_once_on_one_connection_wait_their_turn(self):
        c, web = self.web()
        for n in range(1, 11):
            c.pending_plain += frame(web, web_call(
                "utils/login/1", {"login": "alice", "password": "guess %d" % n}, n))
        c._handshake_step()
        for n in (1, 2):
            self.assertEqual(web_answer(c.recv(web)), (n, WRONG_LOGIN))
        self.held(1)
        # Nothing behind the held guess was read.
        logins = [f for f in self.relay.admin("webapi-frames") if f["method"] == "utils/login/1"]
        self.assertEqual([f["argument"]["password"] for f in logins], ["***"] * 3)
        # A right password never waits.
        call_id, answer = self.web_login("127.0.0.1", "alice", "correct horse")()
        self.assertEqual((call_id, answer["result"]), (7, {"code": "OK"}))
        self.assertTrue(answer["data"]["sid"])
        self.assertTrue(self.log_lines("bad web API login for user 'alice'"))
        self.assertNotIn("guess", self.relay.log())

    def test_fields_of_other_kinds_are_a_wrong_login(self):
        cases = [{"login": ["alice"], "password": "correct horse"},
                 {"login": {"alice": 1}, "password": "correct horse"},
                 {"login": "alice", "password": ["correct horse"]},
                 "alice"]
        for n, argument in enumerate(cases):
            with self.subTest(argument=argument):
                # Each from an address of its own, within its free failures.
                self.assertEqual(self.web_login_of("127.0.0.%d" % (10 + n), argument)(),
                                 (7, WRONG_LOGIN))

    def test_failures_count_per_user_and_address_on_both_kinds_of_login(self):
        # Two free failures each: alice's on the web API from .1, bob's as
        # control calls from .2.
        for n in (1, 2):
            self.assertEqual(self.web_login("127.0.0.1", "alice", "guess %d" % n)(), (7, WRONG_LOGIN))
            self.assertEqual(self.control_login("127.0.0.2", "bob", "guess %d" % n)(), 8)
        cases = [
            ("web API, the same address", self.web_login, "127.0.0.1", "nobody", True),
            ("web API, the same user", self.web_login, "127.0.0.3", "alice", True),
            ("web API after control-call failures", self.web_login, "127.0.0.4", "bob", True),
            ("control call after web API failures", self.control_login, "127.0.0.5", "alice", True),
            ("another address and user", self.web_login, "127.0.0.6", "nobody", False),
        ]
        holding = 0
        for name, login, source, user, held in cases:
            with self.subTest(name):
                answer = login(source, user, "another guess")
                if held:
                    holding += 1
                    self.held(holding)
                else:
                    self.assertEqual(answer(), (7, WRONG_LOGIN))
        self.held(holding)


class DeskGoneTest(LimitCase):
    limits = {"desk_gone_seconds": 0.5}

    def test_code_of_a_session_whose_desk_left_no_longer_resolves(self):
        d = self.desk()
        code = d.info["code"]
        d.c.close()
        self.relay.wait_stats(lambda s: s["sessions"] == 0)
        _, err = self.client(code)
        self.assertEqual(err, 16)
        self.assertTrue(self.log_lines("ended: its desk left"))


class DownloadOffsetTest(LimitCase):
    def test_every_offset_is_answered(self):
        c = self.track(connect(self.relay.port))
        ch = c.open("PLUGINS", False)
        size = len(self.package)
        for offset, want in [(1 << 63, "error"), ((1 << 63) - 1, "error"),
                             ((1 << 64) - 1, "error"), (size + 1, "error"),
                             (size, "complete"), (size - 5, "pkt")]:
            with self.subTest(offset=offset):
                c.send(ch, Writer().uint(offset).str("pkg").str("download").bytes())
                r = Reader(c.recv(ch))
                kind = r.str()
                self.assertEqual(kind, want)
                if kind == "error":
                    self.assertEqual((r.str(), r.str()), ("pkg", "bad offset"))
                if kind == "pkt":
                    self.assertEqual((r.str(), r.buffer()), ("pkg", self.package[-5:]))
                    r = Reader(c.recv(ch))
                    self.assertEqual((r.str(), r.str()), ("complete", "pkg"))


class PrivateLogTest(LimitCase):
    def test_log_is_private_and_holds_no_secret(self):
        d, c = self.pair()
        c.send(b"hello")
        self.assertEqual(d.recv_bytes(5), b"hello")
        status, r = d.ok(49)
        resume = Reader(r.buffer()).str_map()["resume_session_string"]
        from tests.test_session import Side
        w = Side(self)
        w.ok(39, ("str", "tok-123"))
        w.call(39, ("str", "wrong-token-value"))
        w.call(33, ("str", "nobody-here"), ("str", "a typed password"))
        self.relay.admin("stats")
        mode = stat.S_IMODE(os.stat(self.relay.log_path).st_mode)
        self.assertEqual(mode, 0o600)
        log = self.relay.log()
        with open(os.path.join(self.relay.keys, "c2c.key")) as f:
            private_key = f.read().splitlines()[1]
        for secret in ("correct horse", "tok-123", "wrong-token-value", "nobody-here",
                       "a typed password", d.info["key"], d.info["desk_key"], resume, private_key):
            self.assertNotIn(secret, log)


if __name__ == "__main__":
    unittest.main()
