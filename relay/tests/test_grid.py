"""Relays sharing one registry in Redis, driven by independent Python
clients: codes resolved on a relay that is not the session's home are
redirected there, the load-balancer prefix and a full relay send a new
connection on by service address, a relay killed outright finds its
sessions again, and a registry that goes away and comes back loses no
write. Skipped without redis-server."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.grid_fixture import Grid, have_redis  # noqa: E402
from tests.muxclient import connect, value_packet  # noqa: E402
from tests.relay_fixture import SETTINGS  # noqa: E402
from tests.test_session import DONE, ERROR, VALUE, Side, session_info  # noqa: E402
from vrelay.packet import Writer  # noqa: E402

E_ERROR, E_NO_SESSION = 2, 16


class GridSide(Side):
    def __init__(self, case, i, **fields):
        grid = case.grid
        self.c = case.track(connect(grid.port, host=grid.hosts[i], **fields))
        self.rpc, self.msg = self.c.session_channels()
        self.l2 = None


@unittest.skipUnless(have_redis(), "no redis-server")
class GridCase(unittest.TestCase):
    relays = 2
    limits_of = None

    def setUp(self):
        self.grid = Grid(self.relays, SETTINGS, self.limits_of)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        logs = [r.log() for r in self.grid.relays if r is not None]
        self.grid.stop()
        for log in logs:
            self.assertNotIn("Traceback", log)
            self.assertNotIn("correct horse", log)

    def track(self, client):
        self.clients.append(client)
        return client

    def desk(self, i):
        d = GridSide(self, i)
        self.assertEqual(d.ok(33, ("str", "alice"), ("str", "correct horse"))[0], DONE)
        status, r = d.ok(56)
        self.assertEqual(status, VALUE)
        d.info = session_info(r)
        return d

    def resolve(self, i, code="", sid="", key=""):
        c = GridSide(self, i)
        status, r = c.call(51, ("str", code), ("str", sid), ("str", key))
        if status == ERROR:
            return c, r.int(), None
        v = value_packet(r)
        return c, None, {"redirect": v.str(), "key": v.str(), "sid": v.str(), "seq": v.uint(),
                         "extra": v.str()}

    def i_am_client(self, c, info):
        status, r = c.ok(57, ("str", ""), ("str", info["sid"]), ("str", info["key"]))
        return value_packet(r).str()


class Redirects(GridCase):
    def test_a_code_is_resolved_at_its_home_and_redirected_there_from_elsewhere(self):
        d = self.desk(0)
        self.assertEqual(d.info["server"], 1)
        _, err, elsewhere = self.resolve(1, code=d.info["code"])
        self.assertIsNone(err)
        # The other relay hands out no keys, only its home's address.
        self.assertEqual(elsewhere, {"redirect": self.grid.address(0), "key": "", "sid": "",
                                     "seq": 0, "extra": ""})
        c, err, home = self.resolve(0, code=d.info["code"])
        self.assertEqual((err, home["redirect"], home["sid"]), (None, "", d.info["sid"]))
        self.assertEqual(self.i_am_client(c, home), "")
        # An unknown code is unknown everywhere.
        self.assertEqual(self.resolve(1, code="100000000")[1], E_NO_SESSION)

    def test_codes_are_unique_across_the_grid(self):
        codes = [self.desk(i % 2).info["code"] for i in range(20)]
        self.assertEqual(len(set(codes)), len(codes))
        keys = self.grid.redis.keys()
        for code in codes:
            self.assertIn("velmora:code:" + code, keys)

    def test_a_desk_that_comes_back_through_another_relay_takes_its_session_along(self):
        d = self.desk(0)
        c, _, info = self.resolve(0, code=d.info["code"])
        self.assertEqual(self.i_am_client(c, info), "")
        d.c.close()
        # The desk continues on relay 2: the session's home moves there.
        moved = GridSide(self, 1)
        self.assertEqual(moved.ok(55, ("uint", 0), ("str", d.info["desk_key"]),
                                  ("str", d.info["sid"]))[0], DONE)
        self.assertEqual([s["sid"] for s in self.grid.relays[1].admin("sessions")], [d.info["sid"]])
        # The client, back at relay 1 by sid and key, is sent to relay 2 by
        # the answer to "I am the client".
        back, err, info = self.resolve(0, sid=d.info["sid"], key=d.info["key"])
        self.assertIsNone(err)
        self.assertEqual(info["redirect"], "")
        self.assertEqual(self.i_am_client(back, info), self.grid.address(1))
        self.grid.relays[0].wait_stats(lambda st: st["sessions"] == 0)
        there, err, info = self.resolve(1, sid=d.info["sid"], key=d.info["key"])
        self.assertEqual((err, self.i_am_client(there, info)), (None, ""))

    def test_a_client_whose_sessions_home_went_away_meanwhile_is_let_in(self):
        d = self.desk(0)
        c, err, info = self.resolve(1, sid=d.info["sid"], key=d.info["key"])
        self.assertIsNone(err)
        # Between the resolve and "I am the client" the home relay dies and
        # its heartbeat runs out.
        self.grid.kill(0)
        self.grid.redis.cli("DEL", "velmora:relay:1")
        self.assertEqual(self.i_am_client(c, info), "")
        self.assertEqual([s["sid"] for s in self.grid.relays[1].admin("sessions")], [d.info["sid"]])

    def test_the_load_balancer_prefix_names_the_relay_to_use(self):
        here = self.grid.address(0)
        for target, sent_to in (("-2-." + here, self.grid.hosts[1]), ("-1-." + here, None),
                                ("-7-." + here, None), (here, None)):
            with self.subTest(target):
                c = self.track(connect(self.grid.port, host=self.grid.hosts[0], target=target,
                                       original=here, service_address="Velmora"))
                fields = c.answer["fields"]
                self.assertEqual(fields.get("Service-Address"), sent_to)
                if sent_to:
                    self.assertEqual(fields["Service-Ports"], str(self.grid.port))
                    self.assertEqual(fields["Service-Here"], "0")


class FullRelay(GridCase):
    limits_of = {0: {"max_sessions": 1}}

    def test_a_full_relay_sends_new_contacts_on_but_keeps_those_sent_to_it(self):
        here = self.grid.address(0)
        first = self.track(connect(self.grid.port, host=self.grid.hosts[0], target=here,
                                   original=here, service_address="Velmora"))
        self.assertNotIn("Service-Address", first.answer["fields"])
        self.desk(0)
        for original, sent_to in ((here, self.grid.hosts[1]), (self.grid.address(1), None)):
            c = self.track(connect(self.grid.port, host=self.grid.hosts[0], target=here,
                                   original=original, service_address="Velmora"))
            self.assertEqual(c.answer["fields"].get("Service-Address"), sent_to, original)


class SharedBackoff(GridCase):
    limits_of = {i: {"login_free_failures": 1, "backoff_first_seconds": 600,
                     "backoff_max_seconds": 600} for i in range(2)}

    def test_an_accounts_failed_logins_count_on_every_relay(self):
        first = GridSide(self, 0)
        status, r = first.call(33, ("str", "alice"), ("str", "guess 1"))
        self.assertEqual((status, r.int()), (ERROR, 8))
        # The second guess goes to the other relay, from a fresh connection:
        # only the account's count, kept in the registry, is past the free one.
        second = GridSide(self, 1)
        w = Writer().str("alice").str("guess 2").int(33)
        second.c.rpc_send(second.rpc, b"%d\n" % second.c.rpc_next + w.bytes())
        relay = self.grid.relays[1]
        self.assertEqual(relay.wait_stats(lambda st: st["held_replies"] == 1)["held_replies"], 1)
        self.assertEqual(self.grid.redis.cli("GET", "velmora:login-failures:alice"), "2")


class Recovery(GridCase):
    def test_a_relay_killed_outright_knows_its_sessions_when_it_comes_back(self):
        d = self.desk(0)
        self.grid.relays[0].admin("pause-session", d.info["sid"])
        self.grid.relays[0].admin("unpause-session", d.info["sid"])
        self.grid.kill(0)
        # Its peer does not take the session while it is only restarting.
        self.grid.start(0)
        self.assertEqual([s["sid"] for s in self.grid.relays[0].admin("sessions")], [d.info["sid"]])
        desk = GridSide(self, 0)
        self.assertEqual(desk.ok(55, ("uint", 0), ("str", d.info["desk_key"]),
                                 ("str", d.info["sid"]))[0], DONE)
        c, err, info = self.resolve(0, sid=d.info["sid"], key=d.info["key"])
        self.assertEqual((err, self.i_am_client(c, info)), (None, ""))
        # The code still names it, once.
        self.assertEqual(self.resolve(1, code=d.info["code"])[2]["redirect"], self.grid.address(0))


class RegistryDown(GridCase):
    relays = 1

    def test_live_sessions_go_on_new_ones_fail_in_words_and_nothing_is_lost(self):
        relay = self.grid.relays[0]
        d = self.desk(0)
        c, _, info = self.resolve(0, code=d.info["code"])
        self.i_am_client(c, info)
        d.open_l2()
        c.open_l2()
        relay.wait_stats(lambda st: any(s["paired"] for s in relay.admin("sessions")))
        self.grid.redis.kill()

        # Live sessions keep running.
        d.send(b"while the registry is away")
        self.assertEqual(c.recv_bytes(26), b"while the registry is away")
        # A client coming back to it, too.
        back, err, again = self.resolve(0, sid=d.info["sid"], key=d.info["key"])
        self.assertEqual((err, self.i_am_client(back, again)), (None, ""))
        # New codes and logins fail with an error that says why.
        status, r = d.call(56)
        self.assertEqual(status, ERROR)
        # The connection is already in a session: a fresh desk asks.
        fresh = GridSide(self, 0)
        status, r = fresh.call(33, ("str", "alice"), ("str", "correct horse"))
        self.assertEqual(status, ERROR)
        self.assertEqual(r.int(), E_ERROR)
        self.assertIn("registry is unavailable", r.str())
        anonymous = GridSide(self, 0)
        status, r = anonymous.call(51, ("str", "123456789"), ("str", ""), ("str", ""))
        self.assertEqual((status, r.int()), (ERROR, E_ERROR))
        # A change made meanwhile is kept, not dropped.
        relay.admin("pause-session", d.info["sid"])
        st = relay.wait_stats(lambda st: st["registry"]["pending"] >= 1)
        self.assertFalse(st["registry"]["up"])
        self.assertIn("registry write kept for later", relay.log())

        self.grid.redis.start()
        relay.wait_stats(lambda st: st["registry"]["up"] and st["registry"]["pending"] == 0)
        self.assertIn("registry available again", relay.log())
        self.assertEqual(self.grid.redis.cli("HGET", "velmora:session:" + d.info["sid"], "paused"),
                         "1")
        again = self.desk(0)
        self.assertNotEqual(again.info["code"], d.info["code"])


if __name__ == "__main__":
    unittest.main()
