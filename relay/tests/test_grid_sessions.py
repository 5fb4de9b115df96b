"""Real desks and clients (vsession) on a grid of relays sharing one Redis
on loopback: the redirect answers of a code's resolve and of "I am the
client", the service address of a full relay and the load-balancer
prefix, a relay killed outright and started again, and a relay that does
not come back.

Needs VSESSION (the vsession program, set by ctest) and redis-server;
skipped without them."""
import hashlib
import json
import os
import secrets
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.grid_fixture import Grid, have_redis  # noqa: E402
from tests.vsession_case import VsessionCase, needs_vsession  # noqa: E402


@needs_vsession
@unittest.skipUnless(have_redis(), "no redis-server")
class GridSessionCase(VsessionCase):
    relays = 2
    limits_of = None

    def start_relays(self):
        self.grid = Grid(self.relays, self.settings, self.limits_of)
        self.addCleanup(self.grid.stop)
        self.relay = self.grid.relays[0]

    def tearDown(self):
        for p in self.peers:
            p.close()
        for r in self.grid.relays:
            log = r.log()
            self.assertNotIn("Traceback", log)
            self.assertNotIn(self.password, log)

    def grid_desk(self, i, *args, relay=None):
        return self.desk(*args, relay=relay or self.grid.address(i))

    def asking_desk(self, i, relay=None):
        """A desk that asks its first relay for the service address to use."""
        return self.grid_desk(i, "--conn-option", "query_address=1", relay=relay)

    def grid_client(self, i, code, *args):
        return self.peer("client", "--code", code, *args, relay=self.grid.address(i))

    @staticmethod
    def code_of(desk):
        return desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]

    def joined(self, *peers):
        for p in peers:
            p.wait_for(lambda l: l == "status continue", "continue")

    def sessions(self, i):
        return self.grid.relays[i].admin("sessions")

    def exchange(self, desk, client, tag):
        """A short entry each way, and from the desk a "file" of 160 KiB in
        entries of 4 KiB (the most one may hold), which the client puts
        together again: its digest is returned."""
        data = secrets.token_hex(CHUNKS * 2048)
        for i in range(CHUNKS):
            desk.send("state %s-%02d %s" % (tag, i, data[i * 4096:(i + 1) * 4096]))
        desk.send("state %s-desk yes" % tag)
        client.send("state %s-client yes" % tag)
        return hashlib.sha256(data.encode()).hexdigest()

    def arrived(self, desk, client, tag, digest):
        desk.state_holding('"%s-client"' % tag)
        # Entries arrive in order: the last one tells all are there.
        state = client.state_holding('"%s-desk"' % tag)
        remote = json.loads(state[len("state "):])["remote_state"]
        data = "".join(remote["%s-%02d" % (tag, i)] for i in range(CHUNKS))
        self.assertEqual(hashlib.sha256(data.encode()).hexdigest(), digest)


CHUNKS = 40


class ResolveRedirect(GridSessionCase):
    def test_a_client_resolving_on_another_relay_is_sent_to_the_sessions_home(self):
        desk = self.grid_desk(0)
        client = self.grid_client(1, self.code_of(desk))
        self.joined(desk, client)
        self.assertTrue(self.sessions(0)[0]["paired"], self.sessions(0))
        self.assertEqual(self.sessions(1), [])
        self.assertIn("is at home on relay 1: redirecting", self.grid.relays[1].log())
        self.arrived(desk, client, "met", self.exchange(desk, client, "met"))


class FullRelay(GridSessionCase):
    limits_of = {0: {"max_sessions": 1}}

    def test_a_desk_sent_to_a_full_relay_goes_on_by_service_address(self):
        first = self.asking_desk(0)
        self.code_of(first)
        second = self.asking_desk(0)
        code = self.code_of(second)
        self.assertEqual(len(self.sessions(0)), 1)
        self.assertEqual([s["code"] for s in self.sessions(1)], [code])
        # Its client, sent to the full relay too, meets it.
        client = self.grid_client(0, code)
        self.joined(second, client)
        self.assertTrue(self.sessions(1)[0]["paired"])


class LoadBalancerPrefix(GridSessionCase):
    def test_the_prefix_of_the_target_picks_the_relay_of_the_grid(self):
        desk = self.asking_desk(0, relay="-2-." + self.grid.address(0))
        code = self.code_of(desk)
        self.assertEqual(self.sessions(0), [])
        self.assertEqual([s["code"] for s in self.sessions(1)], [code])
        client = self.grid_client(0, code)
        self.joined(desk, client)


class Restart(GridSessionCase):
    def test_a_relay_killed_and_started_again_loses_nothing(self):
        desk = self.grid_desk(0)
        client = self.grid_client(0, self.code_of(desk))
        self.joined(desk, client)
        self.grid.kill(0)
        # Sent while the relay is away: carried by the reliable channels.
        digest = self.exchange(desk, client, "gap")
        for p in (desk, client):
            p.wait_for(lambda l: l == "channel broken", "the cut")
        self.grid.start(0)
        for p in (desk, client):
            p.wait_for(lambda l: l == "channel session_connect", "the way back")
        self.arrived(desk, client, "gap", digest)
        self.arrived(desk, client, "after", self.exchange(desk, client, "after"))
        for p in (desk, client):
            self.assertFalse([l for l in p.printed() if l.startswith("error ")], p.printed())
            self.assertEqual(p.finish(), 0, p.errors())


class RelayGone(GridSessionCase):
    def test_peers_of_a_relay_that_stays_away_meet_again_on_another(self):
        spare = ("--conn-option", "additional=" + self.grid.hosts[1])
        desk = self.grid_desk(0, *spare)
        client = self.grid_client(0, self.code_of(desk), *spare)
        self.joined(desk, client)
        self.grid.kill(0)
        digest = self.exchange(desk, client, "moved")
        for p in (desk, client):
            p.wait_for(lambda l: l == "channel session_connect", "the way back")
        self.assertEqual(len(self.sessions(1)), 1)
        self.arrived(desk, client, "moved", digest)

    def test_a_client_back_at_the_old_relay_is_sent_to_where_the_desk_took_the_session(self):
        desk = self.grid_desk(0, "--conn-option", "additional=" + self.grid.hosts[1])
        client = self.grid_client(0, self.code_of(desk))
        self.joined(desk, client)
        self.grid.kill(0)
        digest = self.exchange(desk, client, "moved")
        desk.wait_for(lambda l: l == "channel broken", "the cut")
        # Back on a session channel of relay 2, waiting for its peer.
        desk.wait_for(lambda l: l == "channel connected", "the way to relay 2")
        self.assertEqual(len(self.sessions(1)), 1)
        # The relay comes back; the client, which knows no other, reaches it
        # again and is sent on by the answer to "I am the client".
        self.grid.start(0)
        client.wait_for(lambda l: l == "channel session_connect", "the way back")
        self.assertIn("moved to relay 2: redirecting the client", self.grid.relays[0].log())
        self.assertEqual(self.sessions(0), [])
        self.assertTrue(self.sessions(1)[0]["paired"])
        self.arrived(desk, client, "moved", digest)


if __name__ == "__main__":
    unittest.main()
