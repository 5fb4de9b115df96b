"""A relay killed outright and started again on the same port knows none
of the sessions it had: a desk and a client (two vsession processes) that
were joined through it each end with exit status 1 and say why in words.

Needs VSESSION (the vsession program, set by ctest); skipped without it."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.relay_fixture import Relay  # noqa: E402
from tests.vsession_case import VsessionCase, needs_vsession  # noqa: E402


@needs_vsession
class RestartedRelayTest(VsessionCase):
    def test_both_sides_end_in_words_when_the_relay_forgot_their_session(self):
        desk = self.desk()
        code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        client = self.peer("client", "--code", code)
        for p in (desk, client):
            p.wait_for(lambda l: l == "status continue", "continue")
        port = self.relay.port
        self.relay.proc.kill()
        self.relay.proc.wait()
        self.relay.stop()
        # The same port and certificate (the pin holds), and no session.
        self.relay = Relay("--port", str(port), settings=self.settings)
        for p in (desk, client):
            with self.subTest(p.name):
                line = p.wait_for(lambda l: l.startswith("error "), "the end")
                self.assertEqual(line, "error The server no longer knows this session.")
                self.assertEqual(p.proc.wait(timeout=self.pair.WAIT), 1, p.errors())
                self.assertIn("vsession: The server no longer knows this session.", p.stderr_text())
                printed = p.printed()
                self.assertEqual([l for l in printed if l.startswith("error ")], [line])
                self.assertEqual(printed[-1], self.pair.NOTHING_LEFT, printed)
        self.assertEqual(self.relay.admin("stats")["sessions"], 0)


if __name__ == "__main__":
    unittest.main()
