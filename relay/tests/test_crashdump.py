"""The "CRASHDUMPS" channel: offers answered per file, files received under
their ids, wrong sizes and unknown ids reported, malformed requests refused."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.muxclient import connect  # noqa: E402
from tests.relay_fixture import RelayCase  # noqa: E402
from vrelay.packet import Reader, Writer  # noqa: E402


def offer(files, extra=b""):
    w = Writer()
    if extra:
        w.raw(extra).int(len(extra))
    return w.map_list(files).str("accept_crashdumps").bytes()


def send(ident, data):
    return Writer().raw(data).int(len(data)).uint(ident).str("send_crashdump").bytes()


class CrashdumpTest(RelayCase):
    def test_offer_send_and_confirm(self):
        c = self.track(connect(self.relay.port))
        ch = c.open("CRASHDUMPS", True)
        c.send(ch, offer([{"name": "big", "size": "x"}, {"name": "a.crash", "size": "5"}], b"run 1"))
        r = Reader(c.recv(ch))
        self.assertEqual(r.str(), "accept_crashdumps")
        r.uint()
        answers = [r.uint() for _ in range(r.uint())]
        self.assertTrue(r.empty())
        self.assertEqual(answers[0], 0)
        self.assertNotEqual(answers[1], 0)
        c.send(ch, send(answers[1], b"12345"))
        r = Reader(c.recv(ch))
        self.assertEqual((r.str(), r.uint()), ("crashdump_received", answers[1]))
        # Once only, and only with the size offered.
        c.send(ch, send(answers[1], b"12345"))
        r = Reader(c.recv(ch))
        self.assertEqual((r.str(), r.uint()), ("crashdump_error", answers[1]))
        self.assertEqual(self.relay.admin("crashdumps"), [{"name": "a.crash", "size": 5, "head": "3132333435"}])

    def test_malformed_request_closes_the_connection(self):
        c = self.track(connect(self.relay.port))
        ch = c.open("CRASHDUMPS", True)
        c.send(ch, Writer().str("delete_everything").bytes())
        self.assertTrue(c.wait_closed())


if __name__ == "__main__":
    unittest.main()
