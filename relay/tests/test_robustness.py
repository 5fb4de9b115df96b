"""Random, truncated and mutated input must never take the relay down: a bad
connection is closed (or left waiting for bytes that never come), and the
next client is served as usual."""
import os
import random
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.muxclient import Closed, MuxClient, connect, frame, request_head  # noqa: E402
from tests.relay_fixture import RelayCase  # noqa: E402
from vrelay.packet import Writer  # noqa: E402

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


class RobustnessTest(RelayCase):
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
        deadline = time.monotonic() + 30
        while self.relay.admin("stats")["connections"] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.relay.admin("stats")["connections"], 0)


if __name__ == "__main__":
    unittest.main()
