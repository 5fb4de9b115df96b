"""Server side of one multiplexed client connection.

The client opens with a one-shot text request ("MUXV2 / HTTP/1.0" and fixed
header lines); the relay answers with an HTTP response head naming its grid,
the certificate it publishes and the client's public address. After that
both sides exchange frames: a varint length (of the channel varint and the
payload together), a varint channel number and the payload. Channel 0 is the
multiplexer's own control, channel 1 a TLS stream (the relay is the server,
with the certificate it published) whose plaintext is again frames, carrying
the channels opened as secure. In strict mode the transport itself is TLS and
channel 1 is not used.
"""
import base64
import logging
import ssl

from .packet import PacketError, Writer, read_vint, vint
from .streams import StreamClosed

log = logging.getLogger("relay.mux")

MAX_FRAME = 0x1000000          # a frame length must stay below this
MAX_REQUEST = 16384            # bytes of a handshake request head
REQUEST_LINE = b"MUXV2 / HTTP/1.0"

# The request's header lines in the order the client writes them:
# (name, required, allowed values or None for any).
REQUEST_FIELDS = [
    ("Connection-Data", True, ("SSL", "1")),
    ("Udp-Service-Access", True, ("1",)),
    ("Check-Last-Public-Ip", False, None),
    ("Service-Address", False, None),
    ("Service", False, None),
    ("Connection-Target-Original", True, None),
    ("Connection-Target", True, None),
    ("Connection-Service", False, None),
    ("Connection-No-Reverse-Proxy", False, ("1",)),
    ("Lb-Support", True, ("1",)),
]


class Refused(Exception):
    """A client deviation: the connection is answered or closed, and logged."""

    def __init__(self, reason, status=None):
        super().__init__(reason)
        self.status = status


def parse_request(head):
    """Checks a request head (without its final empty line) and returns its
    fields as a dict; raises Refused with a 400 answer for anything the
    client would not send."""
    lines = head.split(b"\r\n")
    if lines[0] != REQUEST_LINE:
        raise Refused("bad request line %r" % lines[0][:80], 400)
    fields = {}
    position = 0
    for raw in lines[1:]:
        if b"\n" in raw or b"\r" in raw:
            raise Refused("bare line feed in request", 400)
        name, sep, value = raw.partition(b": ")
        if not sep:
            raise Refused("malformed header line %r" % raw[:80], 400)
        name = name.decode("latin-1")
        value = value.decode("latin-1")
        names = [f[0] for f in REQUEST_FIELDS]
        if name not in names:
            raise Refused("unknown header %r" % name, 400)
        index = names.index(name)
        if index < position:
            raise Refused("header %r out of order or repeated" % name, 400)
        for skipped in REQUEST_FIELDS[position:index]:
            if skipped[1]:
                raise Refused("missing header %r" % skipped[0], 400)
        allowed = REQUEST_FIELDS[index][2]
        if allowed is not None and value not in allowed:
            raise Refused("header %r has value %r" % (name, value), 400)
        fields[name] = value
        position = index + 1
    for rest in REQUEST_FIELDS[position:]:
        if rest[1]:
            raise Refused("missing header %r" % rest[0], 400)
    if "Connection-No-Reverse-Proxy" in fields and not (
            "Connection-Service" in fields and "Service-Address" in fields):
        raise Refused("Connection-No-Reverse-Proxy without its service fields", 400)
    return fields


def build_answer(status, reason, fields):
    lines = ["HTTP/1.0 %d %s" % (status, reason)]
    lines += ["%s: %s" % item for item in fields]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def connection_data(grid_id, grid_name, cp_protocol, certificate):
    packed = Writer().str_map({
        "grid_id": grid_id, "grid_name": grid_name,
        "cp_protocol": cp_protocol, "key_cs": certificate}).bytes()
    return base64.b64encode(packed).decode("ascii")


def frame(channel, payload):
    head = vint(channel)
    # One copy of the payload, however large.
    return b"".join((vint(len(head) + len(payload)), head, payload))


def take_frame(buf):
    """Takes one frame off the front of buf (a bytearray). Returns
    (channel, payload) or None when no whole frame is there yet; raises
    PacketError for a frame the client must never send."""
    head = read_vint(buf)
    if head is None:
        return None
    length, used = head
    if length >= MAX_FRAME:
        raise PacketError("unpack_pkt: frame length %d" % length)
    if len(buf) < used + length:
        return None
    channel = read_vint(buf, used)
    if channel is None or channel[1] > length:
        raise PacketError("unpack_pkt: channel does not fit the frame")
    # The payload is copied once, straight out of the buffer.
    with memoryview(buf) as view:
        payload = bytes(view[used + channel[1]:used + length])
    del buf[:used + length]
    return channel[0], payload


def control(command, *fields):
    """Builds a channel-0 message: fields in push order, the command last."""
    w = Writer()
    for kind, value in fields:
        getattr(w, kind)(value)
    return w.str(command).bytes()


class SecureStream:
    """The relay's TLS server inside channel 1, over memory buffers."""

    def __init__(self, context):
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.ready = False

    def feed(self, data):
        """Takes TLS bytes from the client; returns the plaintext they carry."""
        self.incoming.write(data)
        if not self.ready:
            try:
                self.tls.do_handshake()
            except ssl.SSLWantReadError:
                return b""
            self.ready = True
            log.info("TLS handshake on channel 1 done: %s %s",
                     self.tls.version(), self.tls.cipher()[0])
        out = bytearray()
        # Reading stops when TLS holds no more plaintext and no more bytes
        # wait in its input, without a failed read each time.
        while self.incoming.pending or self.tls.pending() or not out:
            try:
                chunk = self.tls.read(65536)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLZeroReturnError:
                raise StreamClosed()
            if not chunk:
                raise StreamClosed()
            out += chunk
        return bytes(out)

    def encrypt(self, plaintext):
        self.tls.write(plaintext)

    def pending(self):
        return self.outgoing.read() if self.outgoing.pending else b""
