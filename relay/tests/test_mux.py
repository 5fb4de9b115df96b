"""The connection layer over loopback: handshake answers, the pinned TLS
stream of channel 1, connection keys, control messages, channel opening,
frame limits and refusals, over TCP, TLS and the WebSocket tunnel."""
import os
import shutil
import ssl
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.muxclient import Closed, MuxClient, connect, frame, request_head  # noqa: E402
from tests.relay_fixture import SETTINGS, Relay, RelayCase, key_dir  # noqa: E402
from vrelay.packet import Reader, Writer, vint  # noqa: E402


class HandshakeTest(RelayCase):
    relay_args = ("--server-name", "server7.relay.local", "--grid-id", "g1", "--grid-name", "grid one")

    def test_answer_and_keys(self):
        c = self.track(MuxClient(self.relay.port))
        answer = c.handshake()
        self.assertEqual(answer["status"], 200)
        f = answer["fields"]
        self.assertEqual(f["Protocol"], "MUXV2")
        self.assertEqual(f["Public-Ip"], "127.0.0.1")
        self.assertEqual(f["Server"].split()[2], "server7.relay.local")
        self.assertEqual(answer["data"], {"grid_id": "g1", "grid_name": "grid one",
                                          "cp_protocol": "1", "key_cs": self.relay.cert})
        self.assertNotIn("Georeconnect", f)
        self.assertNotIn("Service-Address", f)
        command, keys = c.start_keys()
        self.assertEqual(command, "connection-keys")
        self.assertEqual(sorted(keys), ["key_cc_cert", "key_cc_key", "key_hash"])
        self.assertIn("BEGIN CERTIFICATE", keys["key_cc_cert"])

        # A second connection naming the key set it holds is told to keep it.
        c2 = self.track(MuxClient(self.relay.port))
        c2.handshake()
        self.assertEqual(c2.start_keys(digest=keys["key_hash"]), ("connection-keys-cached", None))

    def test_tls_1_2_stream(self):
        # The client's TLS library speaks TLS 1.2 only.
        c = self.track(MuxClient(self.relay.port))
        c.handshake()
        c.tls_max = ssl.TLSVersion.TLSv1_2
        self.assertEqual(c.start_keys()[0], "connection-keys")
        self.assertEqual(c.tls.version(), "TLSv1.2")

    def test_pinned_certificate_of_another_relay_fails(self):
        with open(os.path.join(key_dir("other"), "server.pem")) as f:
            other = f.read()
        c = self.track(MuxClient(self.relay.port))
        c.handshake()
        with self.assertRaises(ssl.SSLCertVerificationError):
            c.start_keys(pinned=other)

    def test_control_messages(self):
        c = self.track(connect(self.relay.port))
        c.send_control("ping", ("blob", b"\x00hello"))
        command, r = c.next_control()
        self.assertEqual((command, r.buffer()), ("pong", b"\x00hello"))
        # The keep-alive probe goes outside the TLS stream and comes back so.
        c.send_control("ping-stealth", plain=True)
        command, r = c.next_control()
        self.assertEqual((command, r.empty()), ("pong-stealth", True))

    def test_open_channels(self):
        c = self.track(connect(self.relay.port))
        self.assertEqual(c.open("VORQRPC", True), 2)
        self.assertEqual(c.open("PLUGINS", False), 3)
        unknown = c.open("NOSUCH", False)
        command, r = c.next_control()
        self.assertEqual(command, "channel-error")
        self.assertEqual(r.int(), unknown)
        self.assertTrue(r.str())
        # The relay answers on the secure channel inside the TLS stream.
        c.rpc_send(2, b"1\n" + Writer().int(27).bytes())
        message = c.rpc_message(2)
        self.assertTrue(message.startswith(b"result 1\n"))

    def test_georeconnect_and_service_answers(self):
        self.relay.stop()
        self.relay = Relay("--georeconnect", "--service-address", "other.example:7615,443",
                           "--udp-service", "udp.example:3478")
        c = self.track(MuxClient(self.relay.port))
        f = c.handshake(check_ip="?", service_address="Velmora", no_reverse_proxy=True)["fields"]
        self.assertEqual(f["Georeconnect"], "1")
        self.assertEqual((f["Service-Address"], f["Service-Ports"], f["Service-Here"]),
                         ("other.example", "7615,443", "0"))
        self.assertEqual((f["Udp-Service-Address"], f["Udp-Service-Ports"]), ("udp.example", "3478"))
        # A client that did not ask for a service address hears of none, and
        # one whose address did not change is not sent elsewhere.
        c2 = self.track(MuxClient(self.relay.port))
        f = c2.handshake(check_ip="127.0.0.1")["fields"]
        self.assertNotIn("Service-Address", f)
        self.assertNotIn("Georeconnect", f)


class TransportTest(RelayCase):
    def test_tls_port_strict_mode(self):
        c = self.track(MuxClient(self.relay.tls_port, tls_ca=self.relay.cert))
        self.assertEqual(c.handshake(strict=True)["status"], 200)
        rpc = c.open("VORQRPC", True)
        c.rpc_send(rpc, b"1\n" + Writer().int(27).bytes())
        self.assertTrue(c.rpc_message(rpc).startswith(b"result 1\n"))
        # Channel 1 does not exist in strict mode.
        c.send_raw(frame(1, b"\x16\x03\x01"))
        self.assertTrue(c.wait_closed())

    def test_internal_mode_over_tls(self):
        c = self.track(connect(self.relay.tls_port, tls_ca=self.relay.cert))
        c.send_control("ping", ("blob", b"x"))
        self.assertEqual(c.next_control()[0], "pong")

    def test_websocket_tunnel(self):
        c = self.track(connect(self.relay.port, websocket=True))
        c.send_control("ping", ("blob", b"through the tunnel"))
        command, r = c.next_control()
        self.assertEqual(r.buffer(), b"through the tunnel")
        # Over the TLS port as well (the "wss" methods).
        c2 = self.track(connect(self.relay.tls_port, websocket=True, tls_ca=self.relay.cert))
        c2.send_control("ping", ("blob", b"y"))
        self.assertEqual(c2.next_control()[0], "pong")

    def test_tls_inside_tunnels_and_on_the_plain_port(self):
        cert = self.relay.cert
        for name, kw in {"plain port": dict(tls_ca=cert),
                         "websocket": dict(websocket=True, inner_tls=cert),
                         "get/post": dict(httpt=True, inner_tls=cert)}.items():
            with self.subTest(name):
                c = self.track(connect(self.relay.port, **kw))
                c.send_control("ping", ("blob", name.encode()))
                self.assertEqual(c.next_control()[1].buffer(), name.encode())

    def test_get_post_tunnel(self):
        c = self.track(connect(self.relay.port, httpt=True))
        # More than one GET response's worth comes back through the tunnel.
        big = os.urandom(700000)
        for _ in range(3):
            c.send_control("ping", ("blob", big))
            self.assertEqual(c.next_control()[1].buffer(), big)

    def test_newer_get_supersedes_the_open_one(self):
        c = self.track(connect(self.relay.port, httpt=True))
        first = c.sock.get
        c.sock.get = None
        c.sock._next_get()
        first.settimeout(30)
        try:
            while first.recv(65536):
                pass            # what it still had on its way, then the end
        except ConnectionError:
            pass
        first.close()
        c.send_control("ping", ("blob", b"on the new GET"))
        self.assertEqual(c.next_control()[1].buffer(), b"on the new GET")

    def test_tunnel_refusals(self):
        c = self.track(MuxClient(self.relay.port))
        c.send_raw(b"GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(b"404", c.recv_raw())
        c = self.track(MuxClient(self.relay.port))
        c.send_raw(b"GET /webaccess/wstun HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                   b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.assertIn(b"400", c.recv_raw())
        for name, head in {
            "POST for no tunnel": "POST /webaccess/%s HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\nx" % b"id=12".hex(),
            "upper-case id": "GET /webaccess/%s HTTP/1.1\r\nHost: x\r\n\r\n" % b"id=12".hex().upper(),
        }.items():
            with self.subTest(name):
                c = self.track(MuxClient(self.relay.port))
                c.send_raw(head.encode())
                self.assertTrue(c.wait_closed())
        # An unmasked client frame after the upgrade ends the tunnel.
        c = self.track(MuxClient(self.relay.port, websocket=True))
        c.sock.sock.sendall(b"\x82\x03abc")
        self.assertTrue(c.wait_closed())


class ServiceChannelTest(RelayCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.package = os.urandom(200000)
        with open(os.path.join(self.tmp, "echo.plugin"), "wb") as f:
            f.write(self.package)
        self.relay = Relay(settings=dict(
            SETTINGS, downloads={"ticket-1": os.path.join(self.tmp, "echo.plugin")},
            plugin_packages=[{"file_name": "echo.plugin", "size": "200000", "uniq": "1"}]))
        self.clients = []

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_download_with_offset(self):
        c = self.track(connect(self.relay.port))
        ch = c.open("PLUGINS", False)
        c.send(ch, Writer().uint(1000).str("ticket-1").str("download").bytes())
        got = b""
        while True:
            r = Reader(c.recv(ch))
            kind = r.str()
            self.assertEqual(r.str(), "ticket-1")
            if kind == "complete":
                break
            self.assertEqual(kind, "pkt")
            got += r.buffer()
        self.assertEqual(got, self.package[1000:])
        # A download can be cancelled while it runs, and pings are answered meanwhile.
        c.send(ch, Writer().uint(0).str("ticket-1").str("download").bytes())
        c.send_control("ping", ("blob", b"during"))
        c.send(ch, Writer().str("ticket-1").str("cancel").bytes())
        self.assertEqual(c.next_control()[1].buffer(), b"during")
        c.send(ch, Writer().uint(199990).str("ticket-1").str("download").bytes())
        # What the first download sent before its cancel was read comes first.
        while True:
            r = Reader(c.recv(ch))
            if r.str() == "pkt" and r.str() == "ticket-1" and r.buffer() == self.package[-10:]:
                break
        r = Reader(c.recv(ch))
        self.assertEqual((r.str(), r.str()), ("complete", "ticket-1"))

    def test_service_answers(self):
        c = self.track(connect(self.relay.port))
        chans = {name: c.open(name, False) for name in
                 ("PROGRAMS_LIST", "TRANSLATIONS", "PLUGINS_LIST", "PLUGINS2", "PROGRAMS")}
        w = Writer().str("127.0.0.1:7615").uint(0).str("").int(chans["PROGRAMS"])
        c.send(chans["PROGRAMS_LIST"], w.str_map({"module": "velmora"}).str("start-boot").bytes())
        self.assertEqual(Reader(c.recv(chans["PROGRAMS_LIST"])).str(), "boot-none")
        five = Writer().str("1").str("2").str("velmora").str("velmora").str("velmora")
        c.send(chans["PROGRAMS_LIST"], Writer(five.bytes()).str("get-translations").bytes())
        r = Reader(c.recv(chans["PROGRAMS_LIST"]))
        self.assertEqual((r.str(), r.buffer()), ("translations", b""))
        c.send(chans["TRANSLATIONS"], Writer(five.bytes()).uint(7).str("download").bytes())
        r = Reader(c.recv(chans["TRANSLATIONS"]))
        self.assertEqual((r.str(), r.uint()), ("error", 7))
        c.send(chans["PLUGINS_LIST"], Writer().str("velmora").str("4").str("en").str("").str("")
               .str("mac").str("list").bytes())
        r = Reader(c.recv(chans["PLUGINS_LIST"]))
        self.assertEqual((r.str(), r.map_list()),
                         ("list", [{"file_name": "echo.plugin", "size": "200000", "uniq": "1"}]))
        c.send(chans["PLUGINS2"], Writer().uint(0).str("echo.plugin").uint(9).str("download").bytes())
        r = Reader(c.recv(chans["PLUGINS2"]))
        self.assertEqual((r.str(), r.uint()), ("error", 9))


class StatsWaitTest(RelayCase):
    def test_wait_stats_answers_once_a_figure_changed(self):
        before = self.relay.admin("stats")
        # Nothing happens: the answer comes at its time-out, unchanged.
        same = self.relay.admin("wait-stats", str(before["version"]), "0.1")
        self.assertEqual(same["version"], before["version"])
        answers = []
        waiter = threading.Thread(target=lambda: answers.append(
            self.relay.admin("wait-stats", str(before["version"]), "20")))
        waiter.start()
        self.track(connect(self.relay.port))
        waiter.join()
        self.assertGreater(answers[0]["version"], before["version"])
        self.assertGreater(answers[0]["accepted"], before["accepted"])
        with self.assertRaises(AssertionError):
            self.relay.admin("wait-stats", "soon")


class RefusalTest(RelayCase):
    def refused_with(self, data):
        c = self.track(MuxClient(self.relay.port))
        c.send_raw(data)
        answer = b""
        try:
            while True:
                answer += c.recv_raw()
        except Closed:
            pass
        return answer

    def test_bad_handshakes(self):
        good = request_head()
        for name, data in {
            "request line": good.replace(b"MUXV2", b"MUXV1"),
            "missing field": good.replace(b"Lb-Support: 1\r\n", b""),
            "strict over plain TCP": request_head(strict=True),
            "other protocol": b"RQ / HTTP/1.0\r\nKey: 00\r\n\r\n",
        }.items():
            with self.subTest(name):
                answer = self.refused_with(data)
                self.assertTrue(answer.startswith(b"HTTP/1.0 400 "), answer)
        self.assertGreaterEqual(self.relay.admin("stats")["refusals"], 4)

    def test_refuse_next_handshakes(self):
        self.relay.admin("refuse-mux", "2")
        for _ in range(2):
            self.assertTrue(self.refused_with(request_head()).startswith(b"HTTP/1.0 503 "))
        self.track(connect(self.relay.port))

    def test_protocol_deviations_close_the_connection(self):
        cases = {
            "frame too long": vint(0x1000000),
            "empty frame": b"\x00",
            "open outside TLS": frame(0, Writer().bool(False).str("VORQRPC").int(2).str("open").bytes()),
            "unknown command": None,
            "data on a channel never opened": None,
            "channel number reused": None,
            "secure channel data outside TLS": None,
        }
        for name in cases:
            with self.subTest(name):
                c = self.track(connect(self.relay.port))
                if cases[name] is not None:
                    c.send_raw(cases[name])
                elif name == "unknown command":
                    c.send_control("opne")
                elif name == "data on a channel never opened":
                    c.send_raw(frame(9, b"x"))
                elif name == "channel number reused":
                    c.open("VORQMSG", True)
                    c.last_channel -= 1
                    c.open("VORQMSG", True)
                else:
                    rpc = c.open("VORQRPC", True)
                    c.send(rpc, b"2\n", plain=True)
                self.assertTrue(c.wait_closed(), name)
        # The relay itself stays up for the next client.
        self.track(connect(self.relay.port))


if __name__ == "__main__":
    unittest.main()
