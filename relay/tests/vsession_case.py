"""A relay and real vsession peers (a desk logged in as "desk-user", and
clients) for the relay's tests that run the program itself. VSESSION names
the program (ctest sets it); the tests are skipped without it."""
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from tests.relay_fixture import Relay  # noqa: E402

VSESSION = os.environ.get("VSESSION", "")
SOURCE = os.path.dirname(os.path.dirname(HERE))
needs_vsession = unittest.skipUnless(VSESSION and os.access(VSESSION, os.X_OK),
                                     "VSESSION names no vsession program")


class VsessionCase(unittest.TestCase):
    limits = {}

    def setUp(self):
        sys.path.insert(0, os.path.join(SOURCE, "common", "tests"))
        import vsession_pair
        self.pair = vsession_pair
        vsession_pair.VSESSION = VSESSION
        self.dir = tempfile.mkdtemp(prefix="relay-vsession-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.password = secrets.token_hex(12)
        self.settings = {"users": {"desk-user": self.password}, "limits": self.limits}
        self.start_relays()
        self.keys = os.path.join(self.dir, "session-keys")
        subprocess.run([os.path.join(SOURCE, "scripts", "gen-session-keys"), self.keys], check=True,
                       stdout=subprocess.DEVNULL)
        self.password_file = os.path.join(self.dir, "password")
        with open(os.open(self.password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(self.password + "\n")
        self.peers = []

    def start_relays(self):
        self.relay = Relay(settings=self.settings)
        # A relay the test replaced is the one stopped.
        self.addCleanup(lambda: self.relay.stop())

    def tearDown(self):
        for p in self.peers:
            p.close()
        log = self.relay.log()
        self.assertNotIn("Traceback", log)
        self.assertNotIn(self.password, log)

    def peer(self, mode, *args, relay=None):
        home = os.path.join(self.dir, "%s-%d" % (mode, len(self.peers) + 1))
        common = ["--relay", relay or "127.0.0.1:%d" % self.relay.port, "--keys", self.keys,
                  "--log", os.path.join(home, "log.txt"), "--notification-file", home + ".notification"]
        p = self.pair.Peer(mode, [mode] + common + list(args), home)
        self.peers.append(p)
        return p

    def desk(self, *args, relay=None):
        return self.peer("desk", "--user", "desk-user", "--password-file", self.password_file,
                         *args, relay=relay)
