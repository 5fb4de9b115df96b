"""Random, truncated and mutated input must never take the relay down: a bad
connection is closed (or left waiting for bytes that never come), and the
next client is served as usual."""
import os
import random
import shutil
import socket
import tempfile
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.muxclient import Closed, MuxClient, connect, frame, request_head  # noqa: E402
from tests.relay_fixture import SETTINGS, Relay, RelayCase  # noqa: E402
from vrelay.packet import Writer, vint  # noqa: E402

ROUNDS = int(os.environ.get("RELAY_FUZZ_ROUNDS", "60"))


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        choice = rng.random()
        if choice < 0.3 and data:
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif choice < 0.5 and data:
            del data[rng.randrange(len(data)):]
        elif choice < 0.7:
            pos = rng.randrange(len(data) + 1)
            data[pos:pos] = os.urandom(rng.randint(1, 16))
        elif data:
            pos = rng.randrange(len(data))
            del data[pos:pos + rng.randint(1, 8)]
    return bytes(data)


def client_frame(body, mask):
    """A masked binary client frame (length of two bytes at most), masked
    byte by byte."""
    n = len(body)
    head = bytes([0x82, 0x80 | n]) if n <= 125 else bytes([0x82, 0x80 | 126]) + n.to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[i & 3] for i, b in enumerate(body))


class Thrower(RelayCase):
    def check_still_serving(self):
        c = connect(self.relay.port)
        c.send_control("ping", ("blob", b"alive"))
        self.assertEqual(c.next_control()[0], "pong")
        c.close()

    def throw(self, data, after_handshake):
        try:
            c = connect(self.relay.port) if after_handshake else MuxClient(self.relay.port)
        except (Closed, ConnectionError):
            self.fail("relay refused a good connection")
        try:
            c.send_raw(data)
            # Closed by the relay, or still waiting for more: both are fine,
            # as long as the relay does not go down.
            c.wait_closed(timeout=0.3)
        except (ConnectionError, OSError):
            pass
        finally:
            c.close()



class RobustnessTest(Thrower):
    def test_random_handshakes(self):
        rng = random.Random(1)
        good = request_head()
        for _ in range(ROUNDS):
            self.throw(mutate(rng, good), after_handshake=False)
        self.throw(os.urandom(20000) + b"\r\n\r\n", after_handshake=False)
        self.check_still_serving()

    def test_random_frames(self):
        rng = random.Random(2)
        samples = [
            frame(0, Writer().bool(False).str("VORQL2").int(2).str("open").bytes()),
            frame(0, Writer().str("ping-stealth").bytes()),
            frame(1, b"\x16\x03\x01\x00\x05hello"),
            frame(2, b"12\nabc"),
        ]
        for _ in range(ROUNDS):
            data = b"".join(mutate(rng, rng.choice(samples)) for _ in range(rng.randint(1, 3)))
            self.throw(data, after_handshake=True)
        for _ in range(10):
            self.throw(os.urandom(rng.randint(1, 4096)), after_handshake=True)
        self.check_still_serving()

    def test_random_tunnel_requests(self):
        rng = random.Random(4)
        tunnel = b"/webaccess/" + b"id=1234567890".hex().encode()
        heads = [
            b"GET /webaccess/wstun HTTP/1.1\r\nConnection: Upgrade\r\nHost: h\r\n"
            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            b"Upgrade: websocket\r\n\r\n",
            b"GET " + tunnel + b" HTTP/1.1\r\nConnection: keep-alive\r\nHost: h\r\n\r\n",
            b"POST " + tunnel + b" HTTP/1.1\r\nContent-Length: 5\r\n"
            b"Content-Type: application/octet-stream\r\nHost: h\r\n\r\nMUXV2",
        ]
        for _ in range(ROUNDS):
            head = rng.choice(heads)
            # Half of the rounds send a good head and mutated (masked) frames.
            if rng.random() < 0.5:
                data = mutate(rng, head)
            else:
                mask = os.urandom(4)
                body = mutate(rng, request_head())
                data = heads[0] + bytes([0x82, 0x80 | min(len(body), 125)]) + mask + bytes(
                    b ^ mask[i & 3] for i, b in enumerate(body[:125]))
                data = mutate(rng, data) if rng.random() < 0.5 else data
            self.throw(data, after_handshake=False)
        # Frames long enough to be unmasked in C, whole or mutated.
        for _ in range(ROUNDS // 4):
            body = mutate(rng, request_head()) + os.urandom(rng.randint(1024, 8192))
            data = heads[0] + client_frame(body, os.urandom(4))
            self.throw(mutate(rng, data) if rng.random() < 0.5 else data, after_handshake=False)
        self.check_still_serving()

    def test_random_calls_and_channel_data(self):
        rng = random.Random(3)
        calls = [Writer().str("alice").str("pw").int(33).bytes(), Writer().int(56).bytes(),
                 Writer().str("1").str("").str("").int(51).bytes(),
                 Writer().str_map({"a": "b"}).int(53).bytes()]
        for _ in range(ROUNDS // 2):
            c = connect(self.relay.port)
            try:
                rpc, msg = c.session_channels()
                payload = mutate(rng, rng.choice(calls))
                c.rpc_send(rpc, b"1\n" + payload)
                c.send(msg, mutate(rng, Writer().str("x").str("id").int(0).bytes()))
                c.send(rng.choice([rpc, msg, 4]), mutate(rng, b"3\nabc"))
                c.wait_closed(timeout=0.3)
            except (Closed, ConnectionError, OSError, socket.timeout):
                pass
            finally:
                c.close()
        self.check_still_serving()
        self.assertEqual(self.relay.wait_stats(lambda s: s["connections"] == 0)["connections"], 0)



def _w():
    return Writer()


# Well-formed requests of each channel, which the rounds below mutate.
CHANNEL_SAMPLES = {
    "PLUGINS": [_w().uint(0).str("pkg").str("download").bytes(),
                _w().uint(99).str("pkg").str("download").bytes(),
                _w().uint((1 << 63) - 1).str("pkg").str("download").bytes(),
                _w().str("pkg").str("cancel").bytes()],
    "PROGRAMS_LIST": [_w().str("127.0.0.1:7615").uint(0).str("").int(3).str_map({"module": "v"})
                      .str("start-boot").bytes(),
                      _w().str("1").str("2").str("v").str("v").str("v").str("get-translations").bytes()],
    "PROGRAMS": [_w().str("x").bytes()],
    "TRANSLATIONS": [_w().str("1").str("2").str("v").str("v").str("v").uint(7).str("download").bytes()],
    "PLUGINS_LIST": [_w().str("v").str("4").str("en").str("").str("").str("mac").str("list").bytes()],
    "PLUGINS2": [_w().uint(0).str("echo.plugin").uint(9).str("download").bytes()],
    "CRASHDUMPS": [_w().map_list([{"name": "a", "size": "5"}, {"name": "b", "size": "x"}])
                   .str("accept_crashdumps").bytes(),
                   _w().raw(b"extra").int(5).map_list([{"name": "a", "size": "3"}])
                   .str("accept_crashdumps").bytes(),
                   _w().raw(b"abcde").int(5).uint(1).str("send_crashdump").bytes()],
}

# One well-formed call of every method the relay answers.
CALL_SAMPLES = [
    _w().int(10), _w().str("alice").str("pw").int(33), _w().str("tok").int(39), _w().int(41),
    _w().str("r" * 32).int(50), _w().str("").str("").str("123456789").int(51),
    _w().str("k").str("s").str("").int(51), _w().uint(0).str("k").str("s").int(55), _w().int(56),
    _w().str("").str("s").str("k").int(57), _w().int(49), _w().int(27), _w().int(29),
    _w().str("").int(44), _w().int(0).bool(True).int(54), _w().int(61), _w().int(0).int(61),
    _w().str("1.0").int(16), _w().str("en").int(18), _w().int(22), _w().int(23),
    _w().str("n").int(24), _w().uint(1).uint(2).bool(True).bool(False).int(25),
    _w().str("c").int(38), _w().str_list(["eth0"]).int(42), _w().str_list(["f"]).int(43),
    _w().str_map({"a": "b"}).int(53), _w().str("r").int(58), _w().str_list(["x"]).int(59),
    _w().int(60), _w().int(99),
]


class ChannelRobustnessTest(Thrower):
    """The same for every named channel, the control calls and the records
    of the reconnect queue: mutated requests on a working connection."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        with open(os.path.join(self.tmp, "pkg"), "wb") as f:
            f.write(os.urandom(5000))
        # Short back-off, so that a run of failed logins and resolves stays quick.
        limits = {"backoff_first_seconds": 0.001, "backoff_max_seconds": 0.005}
        self.relay = Relay(settings=dict(SETTINGS, limits=limits,
                                         downloads={"pkg": os.path.join(self.tmp, "pkg")}))
        self.clients = []

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def on_a_connection(self, send):
        """send(c) on a new connection; whatever the relay made of it, it
        then answers a ping or has closed."""
        c = connect(self.relay.port)
        try:
            send(c)
            c.send_control("ping", ("blob", b"end"))
            while c.next_control(timeout=10)[0] != "pong":
                pass
        except (Closed, ConnectionError, OSError, socket.timeout):
            pass
        finally:
            c.close()

    def rounds_on(self, rng, make_payloads):
        def send(c):
            for _ in range(ROUNDS):
                for channel, payload in make_payloads(c):
                    c.send(channel, payload)
        self.on_a_connection(send)

    def test_random_requests_on_every_channel(self):
        for seed, name in enumerate(sorted(CHANNEL_SAMPLES)):
            with self.subTest(name):
                rng = random.Random(100 + seed)
                opened = {}

                def payloads(c, name=name, rng=rng, opened=opened):
                    if c not in opened or rng.random() < 0.05:
                        opened[c] = c.open(name, rng.random() < 0.5)
                    yield opened[c], mutate(rng, rng.choice(CHANNEL_SAMPLES[name]))
                for _ in range(3):
                    self.rounds_on(rng, payloads)
        self.check_still_serving()

    def test_random_control_calls(self):
        rng = random.Random(7)
        # Calls are whole RPC messages around a mutated call body, and now
        # and then a mutated message.
        def send(c):
            rpc = c.session_channels()[0]
            for number in range(1, ROUNDS + 1):
                body = mutate(rng, rng.choice(CALL_SAMPLES).bytes())
                message = b"%d\n" % number + body
                if rng.random() < 0.1:
                    message = mutate(rng, message)
                c.rpc_send(rpc, message)
        for _ in range(4):
            self.on_a_connection(send)
        self.check_still_serving()

    def test_random_reconnect_queue_records(self):
        rng = random.Random(8)
        records = [vint(1 + len(request_head())) + request_head(), b"\x00" + vint(3) + b"\x01\x01\x00",
                   b"\x00" + vint(4) + Writer().uint(1).int(0).bytes(), vint(6) + b"hello",
                   b"\x00" + vint(2) + Writer().int(1).bytes()]
        for _ in range(ROUNDS):
            key = os.urandom(16).hex()
            data = b"RQ / HTTP/1.0\r\nKey: %s\r\nState: 0\r\n\r\n" % key.encode()
            data += b"".join(mutate(rng, rng.choice(records)) if rng.random() < 0.7
                             else rng.choice(records) for _ in range(rng.randint(1, 4)))
            self.throw(data, after_handshake=False)
        self.check_still_serving()


if __name__ == "__main__":
    unittest.main()
