"""The reconnect-queue endpoint: request checks, a mux carried over records
that survives cut connections, state reports and report requests."""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.muxclient import MuxClient, frame, read_answer  # noqa: E402
from tests.relay_fixture import RelayCase  # noqa: E402
from tests.rqclient import RqSocket, request  # noqa: E402
from vrelay.packet import Reader, Writer  # noqa: E402
from vrelay.rq import report_record  # noqa: E402
from vrelay.webapi import element_bytes  # noqa: E402


def mux_over(sock, port):
    """A mux client whose byte stream is the reconnect queue's."""
    c = MuxClient(port)
    c.sock.close()
    c.sock = sock
    return c


class RqTest(RelayCase):
    def keyed_mux(self):
        """A multiplexer over a fresh request stream, past its handshake and key start."""
        rq = RqSocket(self.relay.port)
        c = self.track(mux_over(rq, self.relay.port))
        c.handshake()
        c.start_keys()
        return rq, c

    def answer(self, head):
        with socket.create_connection(("127.0.0.1", self.relay.port), timeout=30) as s:
            s.sendall(head)
            return read_answer(s)

    def test_report_record_bytes(self):
        self.assertEqual(report_record(300), bytes.fromhex("00042c010200"))
        self.assertEqual(report_record(0), bytes.fromhex("00020000"))

    def test_malformed_requests_are_refused(self):
        key = "0123456789abcdef0123456789abcdef"
        cases = [
            (b"RQ / HTTP/1.1\r\nKey: %s\r\nState: 0\r\n\r\n" % key.encode(), 400),
            (b"RQ / HTTP/1.0\r\nState: 0\r\nKey: %s\r\n\r\n" % key.encode(), 400),
            (b"RQ / HTTP/1.0\r\nKey: %s\r\n\r\n" % key.encode(), 400),
            (request(key.upper(), 0), 400),
            (request(key[:-1], 0), 400),
            (b"RQ / HTTP/1.0\r\nKey: %s\r\nState: -1\r\n\r\n" % key.encode(), 400),
            (request(key, 1 << 64), 400),
            (b"RQ / HTTP/1.0\r\nKey: %s\r\nState: 0\r\nLb: x\r\n\r\n" % key.encode(), 400),
            # Only a connection the relay knows can be resumed.
            (request(key, 5), 404),
        ]
        for head, status in cases:
            with self.subTest(head=head):
                self.assertEqual(self.answer(head)[0], status)
        self.assertIn("RQ refused", self.relay.log())
        # The key itself never reaches the log.
        self.assertNotIn(key, self.relay.log())

    def test_mux_survives_cuts_and_a_resume_must_fit_what_was_sent(self):
        rq = RqSocket(self.relay.port)
        c = self.track(mux_over(rq, self.relay.port))
        self.assertEqual(c.handshake()["status"], 200)
        status, fields = rq.answers[0]
        self.assertEqual((status, fields["state"], fields["server"]), (200, "0", "127.0.0.1"))
        c.start_keys()
        rpc = c.open("VORQRPC", True)
        for round_ in range(3):
            with self.subTest(round=round_):
                status, r = c.call(rpc, 27)
                self.assertEqual(status, 3)
                # Records in flight are resent on the new connection.
                c.rpc_send(rpc, b"%d\n\x1b\x01" % c.rpc_next)
                c.rpc_next += 1
                rq.cut()
                message = c.rpc_message(rpc)
                self.assertTrue(message.startswith(b"result %d\n" % (c.rpc_next - 1)), message)
        states = [int(f["state"]) for _, f in rq.answers]
        self.assertEqual(states, sorted(states))
        self.assertGreater(states[-1], 0)
        self.assertEqual(self.relay.log().count("(resumed)"), 3)

        # A state ahead of what the relay sent is refused; the logical
        # connection carries on.
        status, _, _ = self.answer(request(rq.key, rq.received + 1000))
        self.assertEqual(status, 409)
        rq.cut()
        self.assertEqual(c.call(rpc, 27)[0], 3)

    def test_answers_at_once_and_answers_that_wait_keep_the_order_of_the_calls(self):
        # Web API calls are answered as their bytes are read, control calls
        # by the connection's task: mixed in one write, and again once the
        # task handed back, they are answered in the order they came.
        _, c = self.keyed_mux()
        web = c.open("WEBAPI2", True)
        rpc = c.open("VORQRPC", True)
        order = []
        deliver = c._deliver

        def logged(channel, payload, secure):
            if channel:
                order.append(channel)
            deliver(channel, payload, secure)
        c._deliver = logged
        for round_ in range(3):
            with self.subTest(round=round_):
                del order[:]
                for n in (1, 2):
                    arg = element_bytes({"n": n + 2 * round_})
                    call = Writer(arg).int(len(arg)).str("utils/echo/1").uint(n).bytes()
                    c.pending_plain += frame(web, len(call).to_bytes(4, "big") + call)
                    c.pending_plain += frame(rpc, b"9\nresult 0\n")
                c._handshake_step()
                c.wait(lambda: len(order) == 4)
                self.assertEqual(order, [web, rpc, web, rpc])
                for n in (1, 2):
                    r = Reader(c.recv(web)[4:])
                    self.assertEqual(r.uint(), n)
                    # The echo's answer has the general encoder's bytes.
                    self.assertEqual(r.rest(), element_bytes(
                        {"result": {"code": "OK"}, "data": {"n": n + 2 * round_}}))
                    self.assertEqual(c.rpc_message(rpc), b"result 0\n")
        # A frame the relay refuses still ends the connection.
        c.send(web, b"\x00\x00\x00\x01\x07")
        c.wait_closed()
        self.assertIn("refused: error parsing packet", self.relay.log())

    def test_reports_and_requests_keep_both_stores_small(self):
        rq, c = self.keyed_mux()
        rpc = c.open("VORQRPC", True)
        c.call(rpc, 27)
        # Nothing more to send on either side: the relay confirms what it got
        # on its own and asks for a report of what it sent.
        deadline = time.monotonic() + 30
        while (not rq.reports or rq.reports[-1] < rq.made or not rq.requests) \
                and time.monotonic() < deadline:
            rq.settimeout(0.2)
            try:
                rq.recv(1)
            except socket.timeout:
                pass
        self.assertEqual(rq.reports[-1], rq.made)
        self.assertFalse(rq.kept)
        self.assertGreater(rq.requests, 0)

    def test_a_refusal_from_above_reaches_the_client_before_the_close(self):
        rq = self.track(RqSocket(self.relay.port))
        rq.sendall(b"HELLO / HTTP/1.0\r\n\r\n")
        data = b""
        while True:
            chunk = rq.recv(65536)
            if not chunk:
                break
            data += chunk
        self.assertEqual(data, b"HTTP/1.0 400 Bad Request\r\n\r\n")
        self.assertIn("ended (stream ended)", self.relay.log())

    def test_bad_records_end_the_logical_connection(self):
        for record in (b"\x00\x7f", b"\xff\xff\xff\xff\x7f"):
            with self.subTest(record=record):
                rq = RqSocket(self.relay.port)
                self.track(rq)
                rq.sock.sendall(record)
                rq.sock.settimeout(30)
                self.assertEqual(rq.sock.recv(100), b"")
                self.assertEqual(self.answer(request(rq.key, 1))[0], 404)
        self.assertIn("ended (bad record)", self.relay.log())


if __name__ == "__main__":
    unittest.main()
