"""Sessions over loopback: desk login, session codes, the client joining,
relayed session channels, reconnects, control calls, server calls, named
messages and the admin commands."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.muxclient import connect, value_packet  # noqa: E402
from tests.relay_fixture import RelayCase  # noqa: E402
from vrelay.packet import Reader, Writer, vint  # noqa: E402

DONE, VALUE, ERROR = 2, 3, 1


class Side:
    """One peer's connection with its control and message channels."""

    def __init__(self, case, port=None):
        self.c = case.track(connect(port or case.relay.port))
        self.rpc, self.msg = self.c.session_channels()
        self.l2 = None

    def call(self, method, *args):
        return self.c.call(self.rpc, method, *args)

    def ok(self, method, *args):
        status, r = self.call(method, *args)
        if status == ERROR:
            raise AssertionError("call %d failed: %d" % (method, r.int()))
        return status, r

    def open_l2(self):
        self.l2 = self.c.open("VORQL2", False)
        return self.l2

    def send(self, data):
        self.c.send(self.l2, data)

    def recv_bytes(self, size, timeout=30):
        data = b""
        while len(data) < size:
            data += self.c.recv(self.l2, timeout)
        return data

    def control(self):
        return self.c.next_control()


def session_info(r):
    v = value_packet(r)
    out = {"desk_key": v.str(), "grid": v.str(), "key": v.str(), "sid": v.str(),
           "code": v.str(), "seq": v.uint(), "server": v.int32(), "dbid": v.str()}
    assert v.empty()
    return out


class SessionCase(RelayCase):
    def desk(self, login=True):
        d = Side(self)
        if login:
            self.assertEqual(d.ok(33, ("str", "alice"), ("str", "correct horse"))[0], DONE)
        status, r = d.ok(56)
        self.assertEqual(status, VALUE)
        d.info = session_info(r)
        return d

    def client(self, code=None, sid="", key=""):
        c = Side(self)
        status, r = c.call(51, ("str", code or ""), ("str", sid), ("str", key)) if code else \
            c.call(51, ("str", ""), ("str", sid), ("str", key))
        if status == ERROR:
            return c, r.int()
        v = value_packet(r)
        c.info = {"redirect": v.str(), "key": v.str(), "sid": v.str(), "seq": v.uint(), "extra": v.str()}
        status, r = c.ok(57, ("str", ""), ("str", c.info["sid"]), ("str", c.info["key"]))
        c.redirect = value_packet(r).str()
        return c, None

    def pair(self):
        d = self.desk()
        c, err = self.client(d.info["code"])
        self.assertIsNone(err)
        d.open_l2()
        c.open_l2()
        return d, c


class PairingTest(SessionCase):
    def test_desk_and_client_meet_by_code(self):
        d, c = self.pair()
        self.assertEqual(len(d.info["code"]), 9)
        self.assertTrue(d.info["code"].isdigit())
        self.assertEqual(c.info["sid"], d.info["sid"])
        self.assertEqual(c.info["key"], d.info["key"])
        self.assertEqual((d.info["grid"], d.info["server"], d.info["seq"]), ("local", 1, 0))
        self.assertEqual(c.redirect, "")
        c.send(b"client hello")
        self.assertEqual(d.recv_bytes(12), b"client hello")
        big = os.urandom(300000)
        d.send(big)
        self.assertEqual(c.recv_bytes(len(big)), big)
        [view] = self.relay.admin("sessions")
        self.assertTrue(view["paired"])

    def test_bytes_sent_before_the_peer_arrives_are_held(self):
        d = self.desk()
        d.open_l2()
        d.send(b"early")
        c, _ = self.client(d.info["code"])
        c.open_l2()
        self.assertEqual(c.recv_bytes(5), b"early")

    def test_longest_frame_is_relayed_whole(self):
        d, c = self.pair()
        body = vint(d.l2) + os.urandom(0xFFFFFF - len(vint(d.l2)))
        d.c.send_raw(vint(len(body)) + body)
        got = c.recv_bytes(len(body) - len(vint(d.l2)), timeout=120)
        self.assertEqual(got, body[len(vint(d.l2)):])

    def test_reconnect_after_cut(self):
        d, c = self.pair()
        sid, key, desk_key = d.info["sid"], d.info["key"], d.info["desk_key"]
        self.assertEqual(self.relay.admin("kill-conns")["killed"], 2)
        for side in (d, c):
            self.assertTrue(side.c.wait_closed())
        # The client comes back first this time; it waits for the desk.
        c2, err = self.client(sid=sid, key=key)
        self.assertIsNone(err)
        c2.open_l2()
        c2.send(b"after the cut")
        d2 = Side(self)
        self.assertEqual(d2.ok(55, ("uint", 0), ("str", desk_key), ("str", sid))[0], DONE)
        d2.open_l2()
        self.assertEqual(d2.recv_bytes(13), b"after the cut")
        d2.send(b"back")
        self.assertEqual(c2.recv_bytes(4), b"back")

    def test_one_side_reconnecting_restarts_the_other(self):
        d, c = self.pair()
        c.send(b"x")
        d.recv_bytes(1)
        c2, _ = self.client(sid=d.info["sid"], key=d.info["key"])
        c2.open_l2()
        # The old client channel and the desk's channel, whose end-to-end
        # stream belonged to it, are both closed at their clients.
        for side in (c, d):
            command, r = side.control()
            self.assertEqual((command, r.int()), ("channel-closed", side.l2))
        d2 = Side(self)
        d2.ok(55, ("uint", 0), ("str", d.info["desk_key"]), ("str", d.info["sid"]))
        d2.open_l2()
        d2.send(b"fresh")
        self.assertEqual(c2.recv_bytes(5), b"fresh")


class JoinTest(SessionCase):
    def test_a_code_lets_one_client_in_and_the_next_once_it_left(self):
        d, c = self.pair()
        # Another client with the code is refused, and the pair goes on.
        intruder, err = self.client(d.info["code"])
        self.assertEqual(err, 16)
        c.send(b"still here")
        self.assertEqual(d.recv_bytes(10), b"still here")
        [view] = self.relay.admin("sessions")
        self.assertTrue(view["paired"])
        # The client leaves: the desk's channel is closed at once, so the
        # desk knows and waits afresh.
        c.c.close()
        command, r = d.control()
        self.assertEqual((command, r.int()), ("channel-closed", d.l2))
        c2, err = self.client(d.info["code"])
        self.assertIsNone(err)
        d.open_l2()
        c2.open_l2()
        c2.send(b"new client")
        self.assertEqual(d.recv_bytes(10), b"new client")

    def test_the_joined_client_comes_back_with_the_sessions_id(self):
        d, c = self.pair()
        # Its old connection may still look alive to the relay.
        c2, err = self.client(sid=d.info["sid"], key=d.info["key"])
        self.assertIsNone(err)


class RefusalTest(SessionCase):
    def test_bad_login_and_codes(self):
        d = Side(self)
        status, r = d.call(33, ("str", "alice"), ("str", "wrong"))
        self.assertEqual((status, r.int()), (ERROR, 8))
        status, r = d.call(33, ("str", "mallory"), ("str", "correct horse"))
        self.assertEqual((status, r.int()), (ERROR, 8))
        status, r = d.call(56)
        self.assertEqual((status, r.int()), (ERROR, 14))
        self.assertEqual(d.ok(39, ("str", "tok-123"))[0], DONE)
        self.assertEqual(d.ok(56)[0], VALUE)
        for args in ([("str", "000000000"), ("str", ""), ("str", "")],
                     [("str", ""), ("str", "0" * 32), ("str", "1" * 32)]):
            with self.subTest(args=args):
                c = Side(self)
                status, r = c.call(51, *args)
                self.assertEqual((status, r.int()), (ERROR, 16))
        status, r = d.call(55, ("uint", 0), ("str", "bad key"), ("str", "0" * 32))
        self.assertEqual((status, r.int()), (ERROR, 16))
        self.assertGreaterEqual(self.relay.admin("stats")["refusals"], 4)

    def test_session_channel_outside_a_session(self):
        s = Side(self)
        l2 = s.open_l2()
        command, r = s.control()
        self.assertEqual((command, r.int()), ("channel-error", l2))

    def test_refuse_next_session_channels(self):
        self.relay.admin("refuse-vorql2", "1")
        d = self.desk()
        l2 = d.open_l2()
        command, r = d.control()
        self.assertEqual((command, r.int()), ("channel-closed", l2))
        # Data already on its way to the closed channel is dropped quietly.
        d.send(b"late")
        d.open_l2()
        c, _ = self.client(d.info["code"])
        c.open_l2()
        c.send(b"ok")
        self.assertEqual(d.recv_bytes(2), b"ok")

    def test_pause_session(self):
        d, c = self.pair()
        view = self.relay.admin("pause-session", d.info["code"])
        self.assertTrue(view["paused"])
        for side in (d, c):
            first, payload = side.c.rpc_message(side.rpc).split(b"\n", 1)
            self.assertTrue(first.isdigit())
            self.assertEqual(payload, b"pause_connection")
            # The client answers a server call with an empty reply.
            side.c.rpc_send(side.rpc, b"result " + first + b"\n")
        status, r = d.call(55, ("uint", 0), ("str", d.info["desk_key"]), ("str", d.info["sid"]))
        self.assertEqual((status, r.int()), (ERROR, 17))
        status, r = c.call(51, ("str", ""), ("str", d.info["sid"]), ("str", d.info["key"]))
        self.assertEqual((status, r.int()), (ERROR, 17))
        self.relay.admin("unpause-session", d.info["sid"])
        self.assertEqual(d.ok(55, ("uint", 0), ("str", d.info["desk_key"]), ("str", d.info["sid"]))[0], DONE)

    def test_malformed_calls(self):
        s = Side(self)
        cases = {
            "unknown method": [("int", 99)],
            "left-over bytes": [("str", "extra"), ("int", 27)],
            "missing argument": [("int", 33)],
        }
        for name, fields in cases.items():
            with self.subTest(name):
                w = Writer()
                for kind, value in fields:
                    getattr(w, kind)(value)
                s.c.rpc_send(s.rpc, b"5\n" + w.bytes())
                first, payload = s.c.rpc_message(s.rpc).split(b"\n", 1)
                r = Reader(payload)
                self.assertEqual((first, r.int(), r.int()), (b"result 5", ERROR, 1))
        # A reply to a call the relay never made ends the connection.
        s.c.rpc_send(s.rpc, b"result 77\n")
        self.assertTrue(s.c.wait_closed())


class CallsTest(SessionCase):
    def test_queries(self):
        d = self.desk()
        status, r = d.ok(27)
        self.assertEqual(r.str_list(), ["server1.relay.local", "server2.relay.local"])
        self.assertTrue(r.empty())
        status, r = d.ok(29)
        self.assertEqual(r.map_list(), [{"name": "echo", "version": "1.0.0", "platform": "mac"}])
        status, r = d.ok(44)
        v = value_packet(r)
        self.assertEqual((v.str(), v.str(), v.str()), ("join", "<b>join</b>", "Join"))
        status, r = d.ok(49)
        info = value_packet(r).str_map()
        self.assertEqual(info["username"], "alice")
        status, r = d.ok(10)
        self.assertEqual(r.bool(), False)
        status, r = d.ok(61, ("int", 3))
        v = value_packet(r)
        self.assertEqual((v.str().endswith(d.info["code"]), v.bool()), (True, True))
        self.assertEqual(d.ok(25, ("int", 0), ("int", 443), ("bool", True), ("bool", False))[0], DONE)

    def test_one_way_calls_are_answered_and_recorded(self):
        d = self.desk()
        one_way = [(16, [("str", "4.3.0")]), (18, [("str", "en")]), (22, []), (23, []),
                   (24, [("str", "CODE=1")]), (38, [("str", "")]),
                   (42, [("str_list", ["10.0.0.1"])]), (43, [("str_list", ["00:11:22:33:44:55"])]),
                   (53, [("str_map", {"platform": "mac", "caps": "rsess;rattach"})]),
                   (58, [("str", "f")]), (59, [("str_list", [])]), (60, [])]
        for method, args in one_way:
            with self.subTest(method=method):
                self.assertEqual(d.call(method, *args)[0], DONE)
        facts = self.relay.admin("facts")
        self.assertEqual(facts[0]["call"], "cversion")
        self.assertEqual(facts[8]["value"]["caps"], "rsess;rattach")

    def test_server_calls_and_messages(self):
        d, c = self.pair()
        self.relay.admin("message", d.info["sid"], "client", '{"message": "hi", "chat": "1"}')
        self.relay.admin("features", d.info["code"], "desk", '{"desktop": {"a": "1"}}')
        self.relay.admin("call", d.info["sid"], "client", "dont_reconnect")
        first, payload = c.c.rpc_message(c.rpc).split(b"\n", 1)
        self.assertEqual(Reader(payload).str_map(), {"chat": "1", "message": "hi"})
        first, payload = d.c.rpc_message(d.rpc).split(b"\n", 1)
        self.assertEqual(payload[:9], b"features\0")
        self.assertEqual(Reader(payload[9:]).map_of_maps(), {"desktop": {"a": "1"}})
        self.assertEqual(c.c.rpc_message(c.rpc).split(b"\n", 1)[1], b"dont_reconnect")
        self.relay.admin("post", d.info["sid"], "desk", "rec", Writer().uint(5).bytes().hex())
        r = Reader(d.c.recv(d.msg))
        self.assertEqual((r.int(), r.str(), r.uint()), (0, "rec", 5))

        def post(side, name, payload=b""):
            side.c.send(side.msg, Writer(payload).str(name).int(0).bytes())
        post(d, "software_type", Writer().str("desk").bytes())
        post(d, "id", Writer().str(d.info["sid"]).str(d.info["key"]).bytes())
        post(d, "chat_live", Writer().str_list(["hello"]).bytes())
        post(d, "message", Writer().str("session_message").str_map({"actionType": "cmd"}).bytes())
        post(d, "rec", Writer().blob(b"VRQ_SR").bytes())
        post(d, "rec", Writer().uint(3).blob(b"D").bytes())
        # A call on the control channel shows the messages were taken first.
        d.ok(10)
        messages = self.relay.admin("messages")
        self.assertEqual([m["name"] for m in messages],
                         ["software_type", "id", "chat_live", "message", "rec", "rec"])
        self.assertEqual((messages[4]["value"], messages[5]["seq"]), (b"VRQ_SR".hex(), 3))

    def test_rpc_ping_and_close_session(self):
        d = self.desk()
        d.c.rpc_send(d.rpc, b"result 0\n")
        self.assertEqual(d.c.rpc_message(d.rpc), b"result 0\n")
        self.assertEqual(d.ok(41)[0], DONE)
        c, err = self.client(d.info["code"])
        self.assertEqual(err, 16)

    def test_redirected_client(self):
        d = self.desk()
        self.relay.admin("redirect-client", "server2.relay.local:7615")
        c, _ = self.client(d.info["code"])
        self.assertEqual(c.redirect, "server2.relay.local:7615")


if __name__ == "__main__":
    unittest.main()
