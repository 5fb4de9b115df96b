"""The relay's own codecs against the byte examples the client side is
written from."""
import asyncio
import itertools
import os
import random
import sys
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vrelay.mux import MAX_FRAME, frame, parse_request, take_frame, Refused  # noqa: E402
from vrelay.packet import PacketError, Reader, Writer, read_vint, vint  # noqa: E402
from vrelay import streams  # noqa: E402
from vrelay.streams import (WS_MASK_PIECE, StreamClosed, WebSocket, ws_accept_value, ws_mask,  # noqa: E402
                            ws_take, WsError)
from tests.muxclient import request_head  # noqa: E402

H = bytes.fromhex


def masked_frame(opcode, payload, mask, fin=True):
    """A client frame, masked byte by byte: independent of the relay's
    whole-buffer unmasking."""
    n = len(payload)
    head = bytearray([(0x80 if fin else 0) | opcode])
    if n <= 125:
        head.append(0x80 | n)
    elif n <= 0xFFFF:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return bytes(head) + mask + bytes(b ^ mask[i & 3] for i, b in enumerate(payload))


class Pieces:
    """A lower stream that hands over its bytes in the pieces given."""
    peer, peer_ip, is_tls = "test:0", "test", False

    def __init__(self, pieces):
        self.pieces = list(pieces)
        self.written = []

    async def read(self):
        if not self.pieces:
            raise StreamClosed()
        return self.pieces.pop(0)

    def write(self, data):
        self.written.append(data)


class PacketTest(unittest.TestCase):
    def test_integers(self):
        cases = [(0, "00"), (300, "2c0102"), (-1, "0181"), (255, "ff01"), (256, "000102"),
                 (-256, "000182"), (0x7FFFFFFF, "ffffff7f04")]
        for value, hexed in cases:
            with self.subTest(value=value):
                self.assertEqual(Writer().int(value).bytes(), H(hexed))
                self.assertEqual(Reader(H(hexed)).int(), value)

    def test_integer_limits(self):
        too_big = "number too big"
        cases = [
            ("ffffffff04", "int32", too_big),
            ("0000000001" "05", "int32", too_big),
            ("0102030405" "05", "int32", too_big),
            ("0105", "int32", "error parsing"),
            ("", "int32", "error parsing"),
            ("000102", "uint16", None),
            ("00000103", "uint16", too_big),
        ]
        for hexed, reader, error in cases:
            with self.subTest(data=hexed, reader=reader):
                r = Reader(H(hexed))
                if error is None:
                    getattr(r, reader)()
                else:
                    with self.assertRaisesRegex(PacketError, error):
                        getattr(r, reader)()
        self.assertEqual(Reader(H("ffffffff04")).uint(4), 0xFFFFFFFF)

    def test_bool_and_strings(self):
        self.assertEqual(Writer().bool(True).bool(False).bytes(), b"TF")
        with self.assertRaises(PacketError):
            Reader(b"t").bool()
        with self.assertRaisesRegex(PacketError, "error parsing"):
            Reader(b"abc" + H("0a01")).str()
        self.assertEqual(Writer().str("x" * 300).bytes()[-3:], H("2c0102"))

    def test_containers(self):
        self.assertEqual(Writer().str_list(["x", "yz"]).bytes(), H("797a02017801010201"))
        self.assertEqual(Reader(H("797a02017801010201")).str_list(), ["x", "yz"])
        m = H("6101013101016201013201010201")
        self.assertEqual(Writer().str_map({"b": "2", "a": "1"}).bytes(), m)
        self.assertEqual(Reader(m).str_map(), {"a": "1", "b": "2"})
        self.assertEqual(Writer().str_list([]).bytes(), b"\0")
        # A count no message could hold is refused before anything is read.
        with self.assertRaises(PacketError):
            Reader(H("ffffff7f04")).str_list()

    def test_vint(self):
        cases = [(0, "00"), (127, "7f"), (128, "8001"), (300, "ac02"),
                 (2 ** 64 - 1, "ff" * 9 + "01")]
        for value, hexed in cases:
            with self.subTest(value=value):
                self.assertEqual(vint(value), H(hexed))
                self.assertEqual(read_vint(H(hexed)), (value, len(H(hexed))))
        self.assertIsNone(read_vint(H("80")))
        with self.assertRaises(PacketError):
            read_vint(H("ff" * 10 + "01"))


class FrameTest(unittest.TestCase):
    def test_frames(self):
        self.assertEqual(frame(2, b"ab"), H("03026162"))
        buf = bytearray(frame(0, b"x") + frame(300, b"yz")[:-1])
        self.assertEqual(take_frame(buf), (0, b"x"))
        self.assertIsNone(take_frame(buf))
        buf += b"z"
        self.assertEqual(take_frame(buf), (300, b"yz"))

    def test_frame_limits(self):
        # 0xFFFFFF is a legal announced length (waits for its bytes), 0x1000000 is not.
        self.assertIsNone(take_frame(bytearray(vint(MAX_FRAME - 1) + b"\0")))
        with self.assertRaises(PacketError):
            take_frame(bytearray(vint(MAX_FRAME)))
        with self.assertRaises(PacketError):
            take_frame(bytearray(b"\0"))          # no room for the channel
        with self.assertRaises(PacketError):
            take_frame(bytearray(b"\x01\x80"))    # channel varint runs past the frame


class RequestTest(unittest.TestCase):
    def parse(self, data):
        return parse_request(data[:-4])

    def test_request_lines(self):
        fields = self.parse(request_head(check_ip="1.2.3.4", service_address="Velmora",
                                         no_reverse_proxy=True))
        self.assertEqual(fields["Connection-Data"], "1")
        self.assertEqual(fields["Check-Last-Public-Ip"], "1.2.3.4")
        self.assertEqual(self.parse(request_head(strict=True))["Connection-Data"], "SSL")

    def test_deviations(self):
        good = request_head()
        cases = {
            "request line": good.replace(b"MUXV2 /", b"MUXV3 /"),
            "missing": good.replace(b"Udp-Service-Access: 1\r\n", b""),
            "order": good.replace(b"Udp-Service-Access: 1\r\n", b"").replace(
                b"Lb-Support: 1", b"Lb-Support: 1\r\nUdp-Service-Access: 1"),
            "unknown": good.replace(b"Lb-Support", b"X-Thing: 1\r\nLb-Support"),
            "value": good.replace(b"Connection-Data: 1", b"Connection-Data: 2"),
            "separator": good.replace(b"Lb-Support: 1", b"Lb-Support:1"),
            "bare line feed": good.replace(b"Udp-Service-Access: 1\r\n", b"Udp-Service-Access: 1\n"),
            "reverse proxy alone": request_head(no_reverse_proxy=True),
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises(Refused):
                    self.parse(data)


class WebSocketTest(unittest.TestCase):
    def unmaskers(self):
        """Each way of unmasking, as (name, context that selects it): in C
        where the system has it, and as big integers, which stand in
        elsewhere."""
        ways = [("integers", None)]
        if streams._xor is not None:
            ways.insert(0, ("C", streams._xor))
        return [(name, mock.patch.object(streams, "_xor", xor)) for name, xor in ways]

    def test_accept_value(self):
        # The example of RFC 6455 section 1.3.
        self.assertEqual(ws_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")

    def test_mask_of_whole_buffers(self):
        # Every tail length, both sides of the piece size (large payloads go
        # in pieces) and of where C takes over (its blocks are 16 bytes),
        # bytes of every value.
        piece, c = WS_MASK_PIECE, streams._XOR_LEAST
        lengths = list(range(0, 12)) + [255, 256, c - 1, c, c + 1, c + 15, piece - 1, piece,
                                        piece + 1, 2 * piece + 3, 65536, 65539, 1 << 20]
        cases = [(os.urandom(n), os.urandom(4)) for n in lengths]
        cases.append((bytes(range(256)) * 2, b"\xff\0\x80\x01"))
        for name, way in self.unmaskers():
            with self.subTest(unmask=name), way:
                for data, mask in cases:
                    want = bytes(b ^ mask[i & 3] for i, b in enumerate(data))
                    # Bytes, or a view of part of a larger buffer.
                    self.assertEqual(ws_mask(data, mask), want, len(data))
                    with memoryview(b"pad" + data) as view:
                        self.assertEqual(ws_mask(view[3:], mask), want, len(data))

    def test_stream_of_frames_cut_anywhere(self):
        # Payloads of every length mod 4 and on both sides of each length
        # form and of the piece size, in single and fragmented messages with
        # pings between, the wire cut at random points (inside heads, masks
        # and payloads, or many frames to one read): the stream above gets
        # exactly the payloads, in order.
        rng = random.Random(37)
        lengths = list(range(0, 13)) + [125, 126, 127, 65535, 65536, 65537, WS_MASK_PIECE - 1,
                                        WS_MASK_PIECE, WS_MASK_PIECE + 2, 3 * WS_MASK_PIECE + 3]
        lengths += [rng.randrange(1, 40000) for _ in range(12)]
        rng.shuffle(lengths)
        wire, want = bytearray(), bytearray()
        for n in lengths:
            payload = rng.randbytes(n)
            want += payload
            mask = rng.randbytes(4)
            if n > 2 and rng.random() < 0.3:
                cut = rng.randrange(1, n)
                wire += masked_frame(2, payload[:cut], mask, fin=False)
                wire += masked_frame(9, b"ping", rng.randbytes(4))
                wire += masked_frame(0, payload[cut:], rng.randbytes(4))
            else:
                wire += masked_frame(2, payload, mask)
        for (name, way), seed in itertools.product(self.unmaskers(), range(4)):
            with self.subTest(unmask=name, seed=seed), way:
                cuts = random.Random(seed)
                pieces, at = [], 0
                while at < len(wire):
                    size = cuts.choice([1, 2, 3, 7, 14, 200, 5000, 70000, 300000])
                    pieces.append(bytes(wire[at:at + size]))
                    at += size
                lower = Pieces(pieces)
                ws = WebSocket(lower)

                async def read_all():
                    got = bytearray()
                    try:
                        while True:
                            got += await ws.read()
                    except StreamClosed:
                        return bytes(got)
                self.assertEqual(asyncio.run(read_all()), bytes(want))
                self.assertTrue(lower.written)

    def test_masked_frames(self):
        # RFC 6455 section 5.7: a masked "Hello".
        buf = bytearray(H("818537fa213d7f9f4d5158"))
        self.assertEqual(ws_take(buf), (True, 1, b"Hello"))
        with self.assertRaisesRegex(WsError, "unmasked"):
            ws_take(bytearray(H("810548656c6c6f")))
        with self.assertRaisesRegex(WsError, "shortest"):
            ws_take(bytearray(H("82fe0005") + b"\0" * 9))


if __name__ == "__main__":
    unittest.main()
