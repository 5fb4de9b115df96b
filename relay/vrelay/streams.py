"""Byte streams the multiplexer runs on: a TCP or TLS connection, or the
WebSocket tunnel on top of one."""
import asyncio
import base64
import hashlib
import logging
import ssl

from .limits import LimitExceeded, partial_refused

log = logging.getLogger("relay.stream")

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
WS_MAX_PAYLOAD = 0x100000      # the client sends at most 1 MiB per frame


class StreamClosed(Exception):
    pass


class PushReader(asyncio.StreamReader):
    """A stream reader that can hand what arrives to a taker inside the
    transport's callback, without a turn of the event loop for a waiting
    task (see Plain.push_to)."""
    sink = None

    def feed_data(self, data):
        sink = self.sink
        if sink is None or not data:
            super().feed_data(data)
        elif not sink(data):
            self.sink = None

    def feed_eof(self):
        super().feed_eof()
        self._ended()

    def set_exception(self, exc):
        super().set_exception(exc)
        self._ended()

    def _ended(self):
        sink, self.sink = self.sink, None
        if sink is not None:
            sink(None)

    def held(self):
        return len(self._buffer)


async def pushed(push_to, waiter):
    """Waits for what a taker handed to push_to resolves waiter with, and
    stops the pushing then, however the wait ends."""
    try:
        return await waiter
    finally:
        push_to(None)


class Failure:
    """Carries an error a taker caught in the transport's callback to its
    task. Not a waiter's result itself: the error's frames hold the taker
    and so its waiter, a cycle that would keep a dead connection and its
    buffers until the next collection; reraise lets go of it."""
    error = None

    def reraise(self):
        error, self.error = self.error, None
        try:
            raise error
        finally:
            error = None


def taker(waiter, step, ended, failed):
    """A taker for push_to that resolves waiter once the pushing must stop:
    step(data) handles bytes and answers True to go on or else the result;
    ended is the result at the end of the stream, failed(failure) the one
    for an error step raised."""
    failure = Failure()

    def take(data):
        if waiter.done():
            return False
        if data is None:
            waiter.set_result(ended)
            return False
        try:
            outcome = step(data)
        except Exception as e:
            if waiter.done():
                return False
            failure.error = e
            outcome = failed(failure)
        if outcome is True:
            return True
        if not waiter.done():
            waiter.set_result(outcome)
        return False
    return take


def start_server(serve, host, port, limit, **kwargs):
    """asyncio.start_server with readers that can push (PushReader)."""
    loop = asyncio.get_running_loop()

    def protocol():
        return asyncio.StreamReaderProtocol(PushReader(limit=limit, loop=loop), serve, loop=loop)
    return loop.create_server(protocol, host, port, **kwargs)


class Plain:
    """A TCP (or TLS) connection; `leftover` are bytes already read past the
    head that chose this stream."""

    def __init__(self, reader, writer, leftover=b""):
        self.reader = reader
        self.writer = writer
        self.leftover = leftover
        info = writer.get_extra_info("peername") or ("?", 0)
        self.peer = "%s:%s" % (info[0], info[1])
        self.peer_ip = info[0]
        self.is_tls = writer.get_extra_info("ssl_object") is not None
        self.kind = "tls" if self.is_tls else "tcp"
        if writer.transport is not None:
            # Room for a few large frames before a writer waits.
            writer.transport.set_write_buffer_limits(high=1 << 20)

    async def read(self):
        if self.leftover:
            data, self.leftover = self.leftover, b""
            return data
        # Large reads keep bulk data to few rounds of the event loop.
        data = await self.reader.read(262144)
        if not data:
            raise StreamClosed()
        return data

    def push_to(self, take):
        """Hands what arrives to take(data) at once, rather than through
        read(), until take answers False or the stream ends (take(None): read
        tells how); None stops it. False when bytes already wait for read(),
        or the reader cannot push."""
        reader = self.reader
        if not isinstance(reader, PushReader):
            return False
        if take is None or self.leftover or reader.held() or reader.at_eof() \
                or reader.exception() is not None:
            reader.sink = None
            return False
        reader.sink = take
        return True

    def write(self, data):
        if not self.writer.is_closing():
            self.writer.write(data)

    async def drain(self):
        await self.writer.drain()

    def close(self):
        self.writer.close()

    def abort(self):
        transport = self.writer.transport
        if transport is not None:
            transport.abort()


class WsError(Exception):
    pass


class Wrapped:
    """A stream on top of another, which it closes with itself."""

    async def drain(self):
        await self.lower.drain()

    def close(self):
        self.lower.close()

    def abort(self):
        self.lower.abort()


class Prefixed:
    """A stream that first gives back bytes already read from it."""

    def __init__(self, lower, data):
        self.lower = lower
        self.data = data

    def __getattr__(self, name):
        return getattr(self.lower, name)

    def write(self, data):
        # Once per message sent: no lookup through __getattr__.
        self.lower.write(data)

    async def read(self):
        if self.data:
            data, self.data = self.data, b""
            return data
        return await self.lower.read()

    def push_to(self, take):
        push_to = getattr(self.lower, "push_to", None)
        if push_to is None or (self.data and take is not None):
            return False
        return push_to(take)


def ws_accept_value(key):
    return base64.b64encode(hashlib.sha1(key.encode("latin-1") + WS_GUID).digest()).decode()


def ws_frame(opcode, payload):
    head = bytearray([0x80 | opcode])
    n = len(payload)
    if n <= 125:
        head.append(n)
    elif n <= 0xFFFF:
        head.append(126)
        head += n.to_bytes(2, "big")
    else:
        head.append(127)
        head += n.to_bytes(8, "big")
    return bytes(head) + payload


def ws_take(buf):
    """Takes one client frame off buf: (fin, opcode, payload) or None."""
    item = ws_parse(buf, 0)
    if item is None:
        return None
    del buf[:item[3]]
    return item[:3]


def ws_parse(buf, at):
    """The client frame that starts at offset at of buf: (fin, opcode,
    payload, offset past it), or None while it is incomplete."""
    head = ws_head(buf, at)
    if head is None:
        return None
    fin, opcode, start, n = head
    with memoryview(buf) as view:
        data = ws_mask(view[start:start + n], bytes(buf[start - 4:start]))
    return fin, opcode, data, start + n


def ws_head(buf, at):
    """The head of the client frame that starts at offset at of buf: (fin,
    opcode, offset of its payload, payload length), once the whole frame is
    there (the mask is the four bytes before the payload); None before.
    Frames are read in place: a buffer of many is neither copied nor
    shifted per frame."""
    if len(buf) < at + 2:
        return None
    b0, b1 = buf[at], buf[at + 1]
    if b0 & 0x70:
        raise WsError("reserved bits set")
    opcode = b0 & 0x0F
    if opcode in (3, 4, 5, 6, 7) or opcode > 10:
        raise WsError("reserved opcode %d" % opcode)
    if not b1 & 0x80:
        raise WsError("unmasked client frame")
    n = b1 & 0x7F
    pos = at + 2
    if n == 126:
        if len(buf) < at + 4:
            return None
        n = int.from_bytes(buf[at + 2:at + 4], "big")
        if n <= 125:
            raise WsError("length not in its shortest form")
        pos = at + 4
    elif n == 127:
        if len(buf) < at + 10:
            return None
        n = int.from_bytes(buf[at + 2:at + 10], "big")
        if n <= 0xFFFF or n >> 63:
            raise WsError("length not in its shortest form")
        pos = at + 10
    if n > WS_MAX_PAYLOAD:
        raise WsError("frame of %d bytes" % n)
    if opcode >= 8 and (n > 125 or not b0 & 0x80):
        raise WsError("bad control frame")
    if len(buf) < pos + 4 + n:
        return None
    return bool(b0 & 0x80), opcode, pos + 4, n


WS_MASK_PIECE = 8192


def ws_mask(data, mask):
    """data XOR the repeated 4-byte mask."""
    n = len(data)
    if n >= _XOR_LEAST and _xor is not None:
        src = data if type(data) is bytes else bytes(data)
        out = bytearray(n)
        with _Target(out) as dst:
            _xor(dst, _address(src), n, mask)
        return bytes(out)
    return b"".join(_mask_pieces(data, mask))


def _mask_pieces(data, mask):
    """data XOR the repeated mask as big integers instead of byte by byte.
    Large payloads go in pieces that stay in the cache, all with the key of
    one piece; each key is exactly as long as its piece, so nothing is cut
    off afterwards."""
    n = len(data)
    take = int.from_bytes
    if n <= WS_MASK_PIECE:
        key = take((mask * ((n >> 2) + 1))[:n], "little")
        return [(take(data, "little") ^ key).to_bytes(n, "little")]
    pattern = mask * (WS_MASK_PIECE // 4)
    key = take(pattern, "little")
    whole = n - n % WS_MASK_PIECE
    with memoryview(data) as view:
        pieces = [(take(view[at:at + WS_MASK_PIECE], "little") ^ key).to_bytes(WS_MASK_PIECE, "little")
                  for at in range(0, whole, WS_MASK_PIECE)]
        if whole < n:
            pieces.append((take(view[whole:], "little") ^ take(pattern[:n - whole], "little"))
                          .to_bytes(n - whole, "little"))
    return pieces


def ws_unmask(buf, parts, size):
    """One buffer of size bytes: in order, for each of parts either the
    payload of the frame at (offset, length) of buf (bytes; its mask is the
    four bytes before it) unmasked, or bytes already unmasked. Payloads go
    straight from the read's buffer into the output, without a bytes object
    of their own on the way. Every offset and length was checked against buf
    by ws_head, and size is their sum: C writes only inside the output."""
    if _xor is None or size < _XOR_LEAST:
        pieces = []
        with memoryview(buf) as view:
            for part in parts:
                if type(part) is tuple:
                    start, n = part
                    pieces += _mask_pieces(view[start:start + n], buf[start - 4:start])
                else:
                    pieces.append(part)
        return b"".join(pieces)
    if type(buf) is not bytes:
        buf = bytes(buf)
    out = bytearray(size)
    src = _address(buf)
    at = 0
    with _Target(out) as dst:
        for part in parts:
            if type(part) is not tuple:
                n = len(part)
                out[at:at + n] = part
            elif part[1] >= _XOR_LEAST:
                start, n = part
                _xor(dst + at, src + start, n, buf[start - 4:start])
            else:
                # Small frames cost less as integers than as calls into C.
                start, n = part
                out[at:at + n] = _mask_pieces(buf[start:start + n], buf[start - 4:start])[0]
            at += n
    return out


def _ofb_xor():
    """XOR at C speed, where the system has it: the output feedback mode of
    libcrypto (the OpenSSL the ssl module runs on) turns each 16-byte block
    of its key stream into the next with the block function, and XORs the
    input with that stream. With the identity (bcopy, the mask four times as
    the initial block) the key stream is the repeated mask. The big integer
    XOR stands in where either is missing, or if the result were ever wrong."""
    try:
        import ctypes
        import ssl  # noqa: F401  (loads the libcrypto it runs on)
        try:
            crypto = ctypes.CDLL("libcrypto.so.3")
        except OSError:
            import ctypes.util
            crypto = ctypes.CDLL(ctypes.util.find_library("crypto"))
        ofb = crypto.CRYPTO_ofb128_encrypt
        identity = ctypes.cast(ctypes.CDLL(None).bcopy, ctypes.c_void_p).value
    except (OSError, AttributeError, TypeError):
        return None, None, None
    ofb.restype = None
    ofb.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                    ctypes.c_char_p, ctypes.POINTER(ctypes.c_int), ctypes.c_void_p]
    used = ctypes.c_int

    def xor(dst, src, n, mask):
        # The block function's "key" is its byte count; the stream position
        # starts at 0 for each payload.
        ofb(src, dst, n, 16, ctypes.create_string_buffer(bytes(mask) * 4, 16),
            ctypes.byref(used(0)), identity)

    def address(data):
        return ctypes.cast(data, ctypes.c_void_p).value

    class Target:
        """The address of a bytearray, held still while in use."""

        def __init__(self, out):
            self.view = (ctypes.c_char * len(out)).from_buffer(out)

        def __enter__(self):
            return ctypes.addressof(self.view)

        def __exit__(self, *exc):
            del self.view

    data = bytes(range(256)) * 4 + b"tail"
    mask = b"\x5a\xc3\x00\xff"
    out = bytearray(len(data) - 3)
    with Target(out) as dst:
        xor(dst, address(data) + 3, len(out), mask)
    if out != bytes(b ^ mask[i & 3] for i, b in enumerate(data[3:])):
        return None, None, None
    return xor, address, Target


# Below this a call into C costs more than it saves.
_XOR_LEAST = 1024
_xor, _address, _Target = _ofb_xor()


def check_upgrade(method, path, version, fields):
    """Checks the tunnel's upgrade request; returns the accept value."""
    if method != "GET" or path != "/webaccess/wstun" or version != "HTTP/1.1":
        raise WsError("not a tunnel request")
    if fields.get("upgrade", "").lower() != "websocket":
        raise WsError("Upgrade is not websocket")
    if "upgrade" not in fields.get("connection", "").lower():
        raise WsError("Connection does not ask for an upgrade")
    if fields.get("sec-websocket-version") != "13":
        raise WsError("unsupported WebSocket version")
    key = fields.get("sec-websocket-key", "")
    try:
        if len(base64.b64decode(key, validate=True)) != 16:
            raise ValueError()
    except ValueError:
        raise WsError("bad Sec-WebSocket-Key")
    if "host" not in fields:
        raise WsError("no Host")
    return ws_accept_value(key)


class WebSocket(Wrapped):
    """The byte stream carried in binary WebSocket messages."""

    def __init__(self, lower, leftover=b"", relay=None):
        self.lower = lower
        self.relay = relay
        # Bytes of frames not taken yet: a read's own buffer while it lasts.
        self.buf = bytes(leftover)
        self.peer = lower.peer
        self.peer_ip = lower.peer_ip
        self.is_tls = lower.is_tls
        self.kind = "wss" if lower.is_tls else "ws"
        self.message = None
        self.ended = False

    async def read(self):
        loop = asyncio.get_running_loop()
        partial_since = None
        while True:
            # Every message already here goes up at once.
            if self.ended:
                raise StreamClosed()
            data = self._take()
            if data:
                self._account()
                return data
            if self.relay is None:
                await self._more()
                continue
            # A frame or message begun must be finished in time.
            held = self._account()
            if not held:
                await self._more()
                continue
            limit = self.relay.options.limits.frame_seconds
            partial_since = partial_since or loop.time()
            expired = []
            timer = loop.call_at(partial_since + limit, lambda: (expired.append(1), self.abort()))
            try:
                await self._more()
            except (StreamClosed, ConnectionError):
                if expired:
                    raise LimitExceeded("frame deadline", "WebSocket frame unfinished after "
                                        "%.0f s" % limit)
                raise
            finally:
                timer.cancel()

    def _take(self):
        """Every message already here, unmasked into one buffer (None when
        there is none): whole binary frames straight from the read."""
        buf = self.buf
        parts = []
        size = 0
        at = 0
        try:
            while True:
                head = ws_head(buf, at)
                if head is None:
                    break
                fin, opcode, start, n = head
                if fin and opcode == 2 and self.message is None:
                    at = start + n
                    if n:
                        parts.append((start, n))
                        size += n
                    continue
                with memoryview(buf) as view:
                    payload = ws_mask(view[start:start + n], bytes(buf[start - 4:start]))
                try:
                    out = self._handle(fin, opcode, payload)
                except StreamClosed:
                    # What came before the close still goes up.
                    if not parts:
                        raise
                    self.ended = True
                    break
                at = start + n
                if out:
                    parts.append(out)
                    size += len(out)
        finally:
            if at:
                self.buf = buf[at:]
        if not parts:
            return None
        if len(parts) == 1 and type(parts[0]) is not tuple:
            return parts[0]
        return ws_unmask(buf, parts, size)

    async def _more(self):
        data = await self.lower.read()
        # An empty buffer takes the read as it is, without a copy.
        self.buf = self.buf + data if self.buf else data

    def _account(self):
        held = len(self.buf) + len(self.message or b"")
        if self.relay is not None:
            if not self.relay.charge(self, held):
                raise LimitExceeded("memory limit", "%d bytes of WebSocket frames buffered" % held)
            if not self.relay.charge_partial(self, held):
                raise partial_refused("%d bytes of unfinished WebSocket frames" % held)
        return held

    def close(self):
        if self.relay is not None:
            self.relay.charge(self, 0)
        self.lower.close()

    def abort(self):
        if self.relay is not None:
            self.relay.charge(self, 0)
        self.lower.abort()

    def _handle(self, fin, opcode, payload):
        if opcode == 0:
            if self.message is None:
                raise WsError("continuation without a message")
            self.message += payload
            if len(self.message) > WS_MAX_PAYLOAD:
                raise WsError("message too long")
            if fin:
                data, self.message = bytes(self.message), None
                return data
            return None
        if opcode in (1, 2):
            if self.message is not None:
                raise WsError("new message inside a fragmented one")
            if opcode == 1:
                raise WsError("text message")
            if not fin:
                self.message = bytearray(payload)
                return None
            return payload
        if opcode == 8:
            raise StreamClosed()
        if opcode == 9:
            self.lower.write(ws_frame(10, payload))
        return None

    def write(self, data):
        for start in range(0, len(data), WS_MAX_PAYLOAD):
            self.lower.write(ws_frame(2, data[start:start + WS_MAX_PAYLOAD]))


async def read_head(stream, limit=16384, timeout=30.0):
    """Reads an HTTP-style head up to its empty line; returns (head, rest)."""
    buf = bytearray()

    async def collect():
        while b"\r\n\r\n" not in buf:
            if len(buf) > limit:
                raise WsError("head too long")
            buf.extend(await stream.read())
    await asyncio.wait_for(collect(), timeout)
    end = buf.index(b"\r\n\r\n")
    if end > limit:
        raise WsError("head too long")
    return bytes(buf[:end]), bytes(buf[end + 4:])


def parse_http_head(head):
    lines = head.split(b"\r\n")
    parts = lines[0].decode("latin-1").split(" ")
    if len(parts) != 3:
        raise WsError("bad request line")
    fields = {}
    for raw in lines[1:]:
        name, sep, value = raw.decode("latin-1").partition(":")
        if not sep or not name.strip():
            raise WsError("bad header line")
        fields[name.strip().lower()] = value.strip()
    return parts[0], parts[1], parts[2], fields



class TlsStream(Wrapped):
    """A TLS server session run inside another stream (a client may put TLS
    inside a tunnel, or speak TLS on the plain port)."""

    def __init__(self, lower, context, leftover=b""):
        self.lower = lower
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.incoming.write(leftover)
        self.ready = False
        self.peer = lower.peer
        self.peer_ip = lower.peer_ip
        self.is_tls = True
        self.kind = lower.kind + "+tls"

    def _flush(self):
        out = self.outgoing.read()
        if out:
            self.lower.write(out)

    async def read(self):
        while True:
            try:
                if not self.ready:
                    self.tls.do_handshake()
                    self.ready = True
                data = self.tls.read(65536)
                if not data:
                    raise StreamClosed()
                self._flush()
                return data
            except ssl.SSLWantReadError:
                self._flush()
            except ssl.SSLZeroReturnError:
                raise StreamClosed()
            await self.lower.drain()
            self.incoming.write(await self.lower.read())

    def write(self, data):
        self.tls.write(data)
        self._flush()


HTTPT_BODY = 1 << 20           # bytes of each GET response
HTTPT_MAX_POST = 1 << 20
HTTPT_IDLE = 120.0


class HttpTunnel:
    """The byte stream carried by a series of GET responses (to the client)
    and POST bodies (from it), all naming one tunnel id."""

    def __init__(self, ident, first, relay=None):
        self.ident = ident
        self.relay = relay
        self.up_bytes = 0           # POSTed bytes the stream above has not read
        self.peer = first.peer
        self.peer_ip = first.peer_ip
        self.is_tls = first.is_tls
        self.kind = "httpt"
        self.up = asyncio.Queue()
        self.down = bytearray()
        self.down_ready = asyncio.Event()
        self.drained = asyncio.Event()
        self.drained.set()
        self.post_lock = asyncio.Lock()
        self.closed = False
        self.active = 0
        self.current_get = None
        self.touched = asyncio.get_running_loop().time()

    # -- the stream the multiplexer runs on ---------------------------------------
    async def read(self):
        data = await self.up.get()
        if data is None:
            raise StreamClosed()
        self._queued(-len(data))
        return data

    def _queued(self, change):
        self.up_bytes += change
        if self.relay is None or self.closed:
            return
        if not self.relay.charge(self, self.up_bytes):
            self.close()
            raise LimitExceeded("memory limit", "tunnel %s: %d bytes posted and not read"
                                % (self.ident[:8], self.up_bytes))

    def write(self, data):
        if not self.closed:
            self.down += data
            self.down_ready.set()
            if len(self.down) > 4 * HTTPT_BODY:
                self.drained.clear()

    async def drain(self):
        await self.drained.wait()

    def close(self):
        if self.relay is not None:
            self.relay.charge(self, 0)
        if not self.closed:
            self.closed = True
            self.up.put_nowait(None)
            self.down_ready.set()
            self.drained.set()

    abort = close

    # -- the HTTP side ----------------------------------------------------------------
    async def serve_get(self, stream, server_field):
        self.active += 1
        try:
            await self._serve_get(stream, server_field)
        finally:
            self.active -= 1
            self.touched = asyncio.get_running_loop().time()

    async def _serve_get(self, stream, server_field):
        # The client keeps one GET open at a time; a newer one supersedes it.
        self.current_get = stream
        self.down_ready.set()
        stream.write(("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      "Content-Length: %d\r\nCache-Control: no-cache\r\nServer: %s\r\n\r\n"
                      % (HTTPT_BODY, server_field)).encode())
        left = HTTPT_BODY
        while left:
            while not self.down and not self.closed and self.current_get is stream:
                self.down_ready.clear()
                await self.down_ready.wait()
            if self.closed or self.current_get is not stream:
                stream.abort()        # the client hears of the end as a broken GET
                return
            piece = bytes(self.down[:left])
            del self.down[:len(piece)]
            left -= len(piece)
            stream.write(piece)
            await stream.drain()
            if len(self.down) <= HTTPT_BODY:
                self.drained.set()
        await stream.drain()

    async def serve_post(self, stream, length, leftover):
        self.active += 1
        try:
            async with self.post_lock:
                await self._serve_post(stream, length, leftover)
        finally:
            self.active -= 1
            self.touched = asyncio.get_running_loop().time()

    async def _serve_post(self, stream, length, leftover):
        left = length
        data = leftover
        while True:
            piece = data[:left]
            if piece:
                self.up.put_nowait(piece)
                self._queued(len(piece))
                left -= len(piece)
            if not left or self.closed:
                break
            data = await stream.read()
        # The client reads an answer only once the whole body is sent.
        stream.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        await stream.drain()

def tunnel_id(target):
    """The tunnel id of a request target ("/webaccess/" and the hex form of
    "id=" and decimal digits, or the whole URL through a proxy), or None."""
    if target.startswith("http://"):
        slash = target.find("/", 7)
        if slash < 0:
            return None
        target = target[slash:]
    if not target.startswith("/webaccess/"):
        return None
    code = target[len("/webaccess/"):]
    if code != code.lower():
        return None
    try:
        text = bytes.fromhex(code).decode("ascii")
    except ValueError:
        return None
    if not text.startswith("id=") or not text[3:].isdigit() or not 2 <= len(text) - 3 <= 40:
        return None
    return text[3:]
