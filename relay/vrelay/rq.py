"""The reconnect-queue endpoint: "RQ / HTTP/1.0".

A client whose connection should outlive drops sends this request first:

    RQ / HTTP/1.0
    Key: <32 lower-case hex digits, one per logical connection>
    State: <data records it has received from us>
    Lb: <optional signed load-balancer number>

and gets "HTTP/1.0 200 OK" with "State" (the records we have received from
it) and "Server" (the host it reconnects to). Everything after the heads, in
both directions, is a stream of records: data is varint (length + 1) and the
payload, control is varint 0, varint body length and a packet body whose last
value is the signed record type (0 a state report with the count of data
records received before it, 1 a request for one). The data payloads form one
logical byte stream, served like any connection (a mux handshake, a tunnel),
which lives on across every connection that presents the same key.
"""
import asyncio
import hashlib
import logging
import re
import time
from collections import deque

from .limits import Deadlines, LimitExceeded, partial_refused
from .packet import PacketError, Reader, Writer, read_vint, vint
from .streams import StreamClosed, WsError, pushed, taker

log = logging.getLogger("relay.rq")

KEY = re.compile(r"[0-9a-f]{32}\Z")
LB = re.compile(r"-?[0-9]{1,10}\Z")
MAX_RECORD = 1 << 25           # a mux frame is below 16 MiB
MAX_CONTROL = 64               # a report is a dozen bytes
MAX_UNCONFIRMED = 64 << 20     # bytes kept for a client that never confirms
REPORT_BYTES = 65536
REPORT_SECONDS = 1.0

REPORT = 0
REQUEST = 1


class Refused(Exception):
    def __init__(self, reason, status):
        super().__init__(reason)
        self.status = status


def parse_request(head):
    """(key, state, lb) of a request head; lb is None when absent."""
    lines = head.decode("latin-1").split("\r\n")
    if lines[0] != "RQ / HTTP/1.0":
        raise Refused("request line %r" % lines[0][:40], "400 Bad Request")
    names, fields = [], {}
    for line in lines[1:]:
        name, sep, value = line.partition(": ")
        if not sep:
            raise Refused("line %r" % line[:40], "400 Bad Request")
        names.append(name)
        fields[name] = value
    if names not in (["Key", "State"], ["Key", "State", "Lb"]):
        raise Refused("fields %r" % names[:5], "400 Bad Request")
    if not KEY.match(fields["Key"]):
        raise Refused("malformed key", "400 Bad Request")
    state = fields["State"]
    if not state.isdigit() or len(state) > 20 or int(state) >= 1 << 64:
        raise Refused("state %r" % state[:24], "400 Bad Request")
    lb = fields.get("Lb")
    if lb is not None and not LB.match(lb):
        raise Refused("lb %r" % lb[:24], "400 Bad Request")
    return fields["Key"], int(state), None if lb is None else int(lb)


def data_record(payload):
    return vint(len(payload) + 1) + payload


def control_record(body):
    return b"\x00" + vint(len(body)) + body


def report_record(count):
    return control_record(Writer().uint(count).int(REPORT).bytes())


def key_id(key):
    """What the log shows of a key: enough to tell keys apart, useless to
    anyone who would take over the connection with it."""
    return hashlib.sha256(key.encode()).hexdigest()[:12]


class RecordReader:
    """Cuts whole records out of the bytes of one connection: yields
    (is_control, body). Announced lengths are checked before any use."""

    def __init__(self, max_data=MAX_RECORD, max_control=MAX_CONTROL):
        self.buf = bytearray()
        self.in_control = False
        self.max_data = max_data
        self.max_control = max_control

    def feed(self, data):
        buf = self.buf
        buf += data
        while True:
            head = read_vint(buf)
            if head is None:
                return
            value, k = head
            if not self.in_control and value == 0:
                self.in_control = True
                del buf[:k]
                continue
            length = value if self.in_control else value - 1
            if length > (self.max_control if self.in_control else self.max_data):
                raise PacketError("record of %d bytes announced" % length)
            if len(buf) < k + length:
                return
            body = bytes(buf[k:k + length])
            del buf[:k + length]
            control, self.in_control = self.in_control, False
            yield control, body


class Logical:
    """One logical connection: our numbered records until the client
    confirms them, the client's records as they arrive, the current
    connection."""

    def __init__(self, relay, key, peer):
        self.relay = relay
        self.key = key
        self.ident = key_id(key)
        self.peer = peer
        self.kept = deque()         # records after `confirmed`, oldest first
        self.kept_bytes = 0
        self.confirmed = 0          # records the client said it has
        self.last_in_buffer = 0     # records made so far
        self.sent = 0               # records handed to a connection
        self.received = 0           # data records received
        self.reader = RecordReader()
        self.bytes_since_report = 0
        self.last_report = time.monotonic()
        self.stream = None          # the current connection
        self.inbox = bytearray()    # payloads not yet read by the stream above
        self.wake = asyncio.Event()
        self.sink = None            # takes payloads at once instead (see Upper.push_to)
        self.closed = False
        self.linger = None
        self.ticker = None

    # -- connections -----------------------------------------------------
    def attach(self, stream, state):
        if not self.confirmed <= state <= self.sent:
            raise Refused("state %d outside %d..%d" % (state, self.confirmed, self.sent),
                          "409 Conflict")
        old, self.stream = self.stream, stream
        if old is not None:
            old.abort()
        if self.linger is not None:
            self.linger.cancel()
            self.linger = None
        self._confirm(state)
        self.sent = state
        self.reader = RecordReader()
        self.bytes_since_report = 0
        self.last_report = time.monotonic()
        stream.write(("HTTP/1.0 200 OK\r\nState: %d\r\nServer: %s\r\n\r\n"
                      % (self.received, _server_of(stream, self.relay))).encode())
        if self.kept:
            stream.write(b"".join(self.kept))
        self.sent = self.last_in_buffer
        if self.ticker is None:
            self.ticker = asyncio.ensure_future(self._tick())

    def detach(self, stream):
        if self.stream is not stream:
            return
        self.stream = None
        # A record cut off with its connection is never finished: the next
        # connection starts afresh, so its bytes go now, not at the time-out.
        self.reader = RecordReader()
        self._account()
        if not self.closed:
            loop = asyncio.get_running_loop()
            self.linger = loop.call_later(self.relay.options.limits.rq_linger_seconds,
                                          self.end, "no reconnect")

    def _account(self):
        """Books the client's unfinished and unread bytes, and what we keep
        for it unconfirmed (only against the relay's total)."""
        relay = self.relay
        if self.closed:
            relay.charge(self, 0)
            relay.charge((self, "kept"), 0, own_limit=False)
            return 0
        held = len(self.reader.buf) + len(self.inbox)
        fits = relay.charge(self, held)
        fits_kept = relay.charge((self, "kept"), self.kept_bytes, own_limit=False)
        if not (fits and fits_kept):
            raise LimitExceeded("memory limit", "RQ key #%s: %d bytes buffered, %d kept" % (
                self.ident, held, self.kept_bytes))
        partial = len(self.reader.buf)
        if not relay.charge_partial(self, partial):
            raise partial_refused("RQ key #%s: %d bytes of an unfinished record" % (self.ident, partial))
        return partial

    def end(self, why, graceful=False):
        if self.closed:
            return
        self.closed = True
        log.info("RQ key #%s: ended (%s)", self.ident, why)
        self.relay.rq.pop(self.key, None)
        self.relay.charge(self, 0)
        self.relay.charge((self, "kept"), 0, own_limit=False)
        if self.linger is not None:
            self.linger.cancel()
        if self.ticker is not None:
            self.ticker.cancel()
        if self.stream is not None:
            # A close from above lets what it wrote last reach the client.
            if graceful:
                self.stream.close()
            else:
                self.stream.abort()
        self.wake.set()
        sink, self.sink = self.sink, None
        if sink is not None:
            sink(None)

    # -- the client's records --------------------------------------------
    def feed(self, data):
        reader = self.reader
        if not reader.buf and not reader.in_control:
            # Exactly one data record, as the client writes them: taken
            # without the reader's buffer.
            head = read_vint(data)
            if head is not None and 0 < head[0] <= reader.max_data + 1 \
                    and head[1] + head[0] - 1 == len(data):
                self._data(data[head[1]:])
                return
        for control, body in reader.feed(data):
            if control:
                self._control(body)
            else:
                self._data(body)

    def _data(self, body):
        self.received += 1
        self.bytes_since_report += len(body)
        if self.sink is not None:
            if not self.sink(body):
                self.sink = None
            return
        self.inbox += body
        self.wake.set()

    def _control(self, body):
        r = Reader(body)
        kind = r.int32()
        if kind == REPORT:
            count = r.uint()
            if count > self.sent:
                raise PacketError("report of %d records, %d sent" % (count, self.sent))
            self._confirm(count)
        elif kind == REQUEST and self.bytes_since_report:
            self._report()

    def _confirm(self, count):
        while self.confirmed < count and self.kept:
            self.kept_bytes -= len(self.kept.popleft())
            self.confirmed += 1
        self.confirmed = max(self.confirmed, count)

    # -- our records -----------------------------------------------------
    def push(self, payload):
        if self.closed:
            return
        record = data_record(bytes(payload))
        self.last_in_buffer += 1
        self.kept.append(record)
        self.kept_bytes += len(record)
        over = self.kept_bytes > MAX_UNCONFIRMED
        if over or not self.relay.charge((self, "kept"), self.kept_bytes, own_limit=False):
            self.relay.limited("rq unconfirmed", "RQ key #%s: %d bytes never confirmed" % (
                self.ident, self.kept_bytes))
            self.end("unconfirmed" if over else "memory limit")
            return
        if self.stream is not None:
            if self.bytes_since_report >= REPORT_BYTES:
                self._report()
            self.stream.write(record)
            self.sent = self.last_in_buffer

    def _report(self):
        self.bytes_since_report = 0
        self.last_report = time.monotonic()
        if self.stream is not None:
            self.stream.write(report_record(self.received))

    async def _tick(self):
        # Reports keep the client's store small while we have nothing to
        # send; requests keep ours small while it has nothing to send.
        while not self.closed:
            await asyncio.sleep(REPORT_SECONDS)
            if self.stream is None:
                continue
            if self.bytes_since_report:
                self._report()
            if self.confirmed < self.sent:
                self.stream.write(control_record(Writer().int(REQUEST).bytes()))


def _server_of(stream, relay):
    """The address the client reached us at, so that its reconnect comes
    back the same way."""
    s = stream
    while s is not None:
        writer = getattr(s, "writer", None)
        if writer is not None:
            name = writer.get_extra_info("sockname")
            if name:
                return name[0]
        s = getattr(s, "lower", None)
    return relay.options.server_name


class Upper:
    """The logical byte stream, as the mux and the tunnels read it."""
    kind = "rq"
    is_rq = True

    def __init__(self, logical, lower):
        self.logical = logical
        self.peer = lower.peer
        self.peer_ip = lower.peer_ip
        self.is_tls = getattr(lower, "is_tls", False)

    async def read(self):
        l = self.logical
        while not l.inbox:
            if l.closed:
                raise StreamClosed()
            l.wake.clear()
            await l.wake.wait()
        data = bytes(l.inbox)
        l.inbox.clear()
        return data

    def push_to(self, take):
        """Hands each payload to take(payload) as it arrives, in the turn of
        the event loop that read it, rather than through read(), until take
        answers False or the stream ends (take(None)); None stops it.
        False when payloads already wait for read()."""
        l = self.logical
        if take is None or l.inbox or l.closed:
            l.sink = None
            return False
        l.sink = take
        return True

    def write(self, data):
        self.logical.push(data)

    async def drain(self):
        stream = self.logical.stream
        if stream is not None:
            try:
                await stream.drain()
            except (ConnectionError, StreamClosed):
                pass

    def close(self):
        self.logical.end("closed by the server side", graceful=True)

    def abort(self):
        self.logical.end("aborted")


async def serve(relay, stream, number, head, rest):
    """Serves one connection that opened with an RQ request."""
    name = "conn %d (%s)" % (number, stream.peer)
    try:
        if getattr(stream, "is_rq", False):
            raise Refused("RQ inside RQ", "400 Bad Request")
        key, state, lb = parse_request(head)
        logical = relay.rq.get(key)
        if logical is None and len(relay.rq) >= relay.options.limits.rq_max_keys:
            relay.limited("rq key limit", "%s: RQ refused: %d keys alive" % (name, len(relay.rq)))
            stream.write(b"HTTP/1.0 503 Service Unavailable\r\n\r\n")
            await stream.drain()
            return
        log.info("%s: RQ request key #%s state %d%s (%s)", name, key_id(key), state,
                 "" if lb is None else " lb %d" % lb, "resumed" if logical else "new")
        if logical is None:
            if state != 0:
                raise Refused("state %d for an unknown key" % state, "404 Not Found")
            logical = Logical(relay, key, stream.peer)
            relay.rq[key] = logical
            logical.attach(stream, state)
            asyncio.ensure_future(_serve_upper(relay, logical, Upper(logical, stream), number))
        else:
            logical.attach(stream, state)
    except Refused as e:
        relay.refused("%s: RQ refused: %s" % (name, e))
        stream.write(("HTTP/1.0 %s\r\n\r\n" % e.status).encode())
        await stream.drain()
        return
    limits = relay.options.limits
    deadlines = Deadlines(asyncio.get_running_loop(), limits, stream)
    push_to = getattr(stream, "push_to", None)
    try:
        if rest:
            logical.feed(rest)
        while logical.stream is stream:
            # A record begun must be finished in time, however slowly it comes.
            deadlines.reading(logical._account())
            failed = None
            try:
                data = None
                if push_to is not None:
                    data, failed = await _pushed(stream, push_to, logical, deadlines)
                if data is None:
                    data = await stream.read()
            except (StreamClosed, ConnectionError):
                if deadlines.expired is None:
                    raise
                if deadlines.expired == "idle":
                    raise asyncio.TimeoutError()
                raise LimitExceeded("frame deadline", "RQ record unfinished after %.0f s"
                                    % limits.frame_seconds)
            if failed is not None:
                failed.reraise()
            if logical.stream is not stream:
                break
            logical.feed(data)
    except LimitExceeded as e:
        relay.limited(e.kind, "%s: %s" % (name, e))
        logical.end(e.kind)
    except asyncio.TimeoutError:
        log.info("%s: RQ key #%s: idle", name, logical.ident)
    except (PacketError, WsError) as e:
        relay.refused("%s: RQ key #%s: %s" % (name, logical.ident, e))
        logical.end("bad record")
    except (StreamClosed, ConnectionError):
        pass
    finally:
        deadlines.cancel()
        logical.detach(stream)


def _pushed(stream, push_to, logical, deadlines):
    """Feeds what the connection brings in the transport's own callback, as
    the read loop would, while the connection stays the key's. Resolves
    with (bytes still to feed, Failure to raise); bytes None: read on."""
    waiter = asyncio.get_running_loop().create_future()

    def step(data):
        if logical.stream is not stream:
            return data, None
        logical.feed(data)
        if logical.stream is stream:
            deadlines.reading(logical._account())
            return True
        return b"", None

    take = taker(waiter, step, (None, None), lambda failure: (b"", failure))
    if not push_to(take):
        return _no_push()
    return pushed(push_to, waiter)


async def _no_push():
    return None, None


async def _serve_upper(relay, logical, upper, number):
    try:
        await relay._guarded(upper, number)
    finally:
        logical.end("stream ended", graceful=True)
