"""A small blocking client of the relay, written from the client's side of
the protocol (request lines, answer fields, frames, the pinned TLS stream of
channel 1, the control channel, the RPC line framing), for the tests."""
import base64
import collections
import hashlib
import os
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vrelay.packet import Reader, Writer, read_vint, vint  # noqa: E402
from vrelay.streams import ws_mask  # noqa: E402

TIMEOUT = 30.0


def request_head(strict=False, original="127.0.0.1:7615", target="127.0.0.1:7615",
                 check_ip=None, service_address=None, connection_service="Velmora",
                 no_reverse_proxy=False):
    lines = ["MUXV2 / HTTP/1.0",
             "Connection-Data: %s" % ("SSL" if strict else "1"),
             "Udp-Service-Access: 1"]
    if check_ip is not None:
        lines.append("Check-Last-Public-Ip: " + check_ip)
    if service_address:
        lines.append("Service-Address: " + service_address)
    lines += ["Connection-Target-Original: " + original, "Connection-Target: " + target]
    if connection_service:
        lines.append("Connection-Service: " + connection_service)
    if no_reverse_proxy:
        lines.append("Connection-No-Reverse-Proxy: 1")
    lines += ["Lb-Support: 1", "", ""]
    return "\r\n".join(lines).encode()


def frame(channel, payload):
    body = vint(channel) + payload
    return vint(len(body)) + body


def take_frame(buf):
    head = read_vint(buf)
    if head is None:
        return None
    length, used = head
    if len(buf) < used + length:
        return None
    body = bytes(buf[used:used + length])
    del buf[:used + length]
    channel, n = read_vint(body)
    return channel, body[n:]


class Closed(Exception):
    pass


def read_answer(sock):
    """An HTTP answer head: (status, fields by lower-case name, bytes after it)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(4096)
        if not chunk:
            raise Closed("no answer")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    fields = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:]}
    return int(lines[0].split()[1]), fields, rest


class WsSocket:
    """Client side of the WebSocket tunnel: masked binary frames."""

    def __init__(self, sock, host):
        self.sock = sock
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall(("GET /webaccess/wstun HTTP/1.1\r\nConnection: Upgrade\r\nHost: %s\r\n"
                      "Origin: http://%s\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                      "Upgrade: websocket\r\nUser-Agent: VORQ\r\n\r\n" % (host, host, key)).encode())
        status, fields, rest = read_answer(sock)
        if status != 101:
            raise Closed("upgrade refused: %d" % status)
        want = base64.b64encode(hashlib.sha1(key.encode() + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest()).decode()
        if fields.get("sec-websocket-accept") != want:
            raise Closed("bad accept value")
        self.raw = bytearray(rest)

    def sendall(self, data):
        self.sock.sendall(self.encode(data))

    @staticmethod
    def encode(data):
        """One masked binary frame carrying data."""
        mask = os.urandom(4)
        n = len(data)
        head = bytearray([0x82])
        if n <= 125:
            head.append(0x80 | n)
        elif n <= 0xFFFF:
            head.append(0x80 | 126)
            head += n.to_bytes(2, "big")
        else:
            head.append(0x80 | 127)
            head += n.to_bytes(8, "big")
        return bytes(head) + mask + ws_mask(data, mask)

    def recv(self, size):
        while True:
            if len(self.raw) >= 2:
                n = self.raw[1] & 0x7F
                pos = 2
                if n == 126:
                    n = int.from_bytes(self.raw[2:4], "big") if len(self.raw) >= 4 else None
                    pos = 4
                elif n == 127:
                    n = int.from_bytes(self.raw[2:10], "big") if len(self.raw) >= 10 else None
                    pos = 10
                if n is not None and len(self.raw) >= pos + n:
                    opcode = self.raw[0] & 0x0F
                    payload = bytes(self.raw[pos:pos + n])
                    del self.raw[:pos + n]
                    if opcode == 2:
                        return payload
                    if opcode == 8:
                        return b""
                    continue
            chunk = self.sock.recv(65536)
            if not chunk:
                return b""
            self.raw += chunk

    def settimeout(self, t):
        self.sock.settimeout(t)

    def close(self):
        self.sock.close()


class HttptSocket:
    """Client side of the GET/POST tunnel: a long GET response brings the
    relay's bytes, each send goes out as a POST body of its own."""

    def __init__(self, host, port):
        self.addr = (host, port)
        digits = "%d%d" % (int.from_bytes(os.urandom(8), "big"), int.from_bytes(os.urandom(8), "big"))
        self.target = "/webaccess/" + ("id=" + digits).encode().hex()
        self.host = "%s:%d" % (host, port)
        self.get = None
        self.timeout = TIMEOUT
        self._next_get()

    def _request(self, head, body=b""):
        sock = socket.create_connection(self.addr, timeout=TIMEOUT)
        sock.sendall(head.encode() + body)
        return sock

    def _next_get(self):
        if self.get is not None:
            self.get.close()
        self.get = self._request("GET %s HTTP/1.1\r\nConnection: keep-alive\r\nHost: %s\r\n"
                                 "User-Agent: VORQ\r\n\r\n" % (self.target, self.host))
        status, fields, self.pending = read_answer(self.get)
        if status != 200:
            raise Closed("GET answered %d" % status)
        self.left = int(fields["content-length"])

    def sendall(self, data):
        post = self._request(
            "POST %s HTTP/1.1\r\nCache-Control: private,max-age=0\r\nConnection: keep-alive\r\n"
            "Content-Length: %d\r\nContent-Type: application/octet-stream\r\nHost: %s\r\n"
            "User-Agent: VORQ\r\n\r\n" % (self.target, len(data), self.host), data)
        try:
            status, _, _ = read_answer(post)
        finally:
            post.close()
        if status != 200:
            raise Closed("POST answered %d" % status)

    def recv(self, size):
        if not self.left:
            self._next_get()
        if not self.pending:
            self.get.settimeout(self.timeout)
            self.pending = self.get.recv(65536)
            if not self.pending:
                return b""
        data, self.pending = self.pending[:self.left], self.pending[self.left:]
        self.left -= len(data)
        return data

    def settimeout(self, t):
        self.timeout = t

    def close(self):
        self.get.close()


class TlsOver:
    """A TLS client session inside a tunnel, pinned to the given certificate."""

    def __init__(self, lower, cadata):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(cadata=cadata)
        self.lower = lower
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inc, self.out, server_side=False)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self.inc.write(self._lower_recv())
        self._flush()

    def _lower_recv(self):
        data = self.lower.recv(65536)
        if not data:
            raise Closed("tunnel closed")
        return data

    def _flush(self):
        out = self.out.read()
        if out:
            self.lower.sendall(out)

    def sendall(self, data):
        self.tls.write(data)
        self._flush()

    def recv(self, size):
        while True:
            try:
                return self.tls.read(size)
            except ssl.SSLWantReadError:
                self.inc.write(self._lower_recv())

    def settimeout(self, t):
        self.lower.settimeout(t)

    def close(self):
        self.lower.close()


class MuxClient:
    def __init__(self, port, host="127.0.0.1", tls_ca=None, websocket=False, httpt=False,
                 inner_tls=None, source=None):
        if httpt:
            self.sock = HttptSocket(host, port)
        else:
            raw = socket.create_connection((host, port), timeout=TIMEOUT,
                                           source_address=(source, 0) if source else None)
            if tls_ca is not None:
                ctx = ssl.create_default_context(cadata=tls_ca)
                ctx.check_hostname = False
                raw = ctx.wrap_socket(raw)
            self.sock = WsSocket(raw, "%s:%d" % (host, port)) if websocket else raw
        if inner_tls is not None:
            self.sock = TlsOver(self.sock, inner_tls)
        self.buf = bytearray()
        self.secure_buf = bytearray()
        self.tls = None
        self.secure = set()
        self.last_channel = 1
        self.queues = collections.defaultdict(collections.deque)
        self.control = collections.deque()
        self.rpc_rx = collections.defaultdict(bytearray)
        self.rpc_next = 1
        self.answer = None
        self.strict = False
        self.tls_max = None

    # -- raw access -------------------------------------------------------------
    def send_raw(self, data):
        self.sock.sendall(data)

    def recv_raw(self, timeout=TIMEOUT):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except (ConnectionError, ssl.SSLError):
            data = b""
        if not data:
            raise Closed()
        return data

    def wait_closed(self, timeout=TIMEOUT):
        """True when the relay closes the connection within the time-out."""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                self.recv_raw(max(0.1, deadline - time.monotonic()))
        except Closed:
            return True
        except socket.timeout:
            return False
        return False

    def close(self):
        self.sock.close()

    # -- handshake -----------------------------------------------------------
    def handshake(self, strict=False, **fields):
        self.strict = strict
        self.send_raw(request_head(strict=strict, **fields))
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.recv_raw()
        end = self.buf.index(b"\r\n\r\n")
        head = bytes(self.buf[:end]).decode("latin-1").split("\r\n")
        del self.buf[:end + 4]
        status = int(head[0].split(" ")[1])
        answer = {"status": status, "fields": {}}
        for line in head[1:]:
            name, _, value = line.partition(": ")
            answer["fields"][name] = value
        data = answer["fields"].get("Connection-Data")
        if data:
            answer["data"] = Reader(base64.b64decode(data)).str_map()
        self.answer = answer
        return answer

    def start_keys(self, digest="", pinned=None):
        """Runs the TLS stream of channel 1 against the pinned certificate
        (by default the one the relay just published) and asks for the
        connection keys; returns ("connection-keys", map) or
        ("connection-keys-cached", None)."""
        cert = pinned or self.answer["data"]["key_cs"]
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(cadata=cert)
        if self.tls_max is not None:
            ctx.maximum_version = self.tls_max
        self.inc = ssl.MemoryBIO()
        self.out = ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inc, self.out, server_side=False)
        self.tls_ready = False
        self.secure.add(0)
        self.pending_plain = bytearray()
        self._handshake_step()
        self.send_control("connection-keys", ("str", digest))
        command, r = self.next_control()
        if command == "connection-keys":
            return command, Reader(r.buffer()).str_map()
        return command, None

    def _handshake_step(self):
        if not self.tls_ready:
            try:
                self.tls.do_handshake()
                self.tls_ready = True
            except ssl.SSLWantReadError:
                pass
        if self.tls_ready and self.pending_plain:
            self.tls.write(bytes(self.pending_plain))
            self.pending_plain.clear()
        out = self.out.read()
        if out:
            self.send_raw(frame(1, out))

    # -- frames ------------------------------------------------------------------
    def send(self, channel, payload, plain=False):
        if not plain and channel in self.secure and self.tls is not None:
            self.pending_plain += frame(channel, payload)
            self._handshake_step()
        else:
            self.send_raw(frame(channel, payload))

    def send_control(self, command, *fields, plain=False):
        w = Writer()
        for kind, value in fields:
            getattr(w, kind)(value)
        self.send(0, w.str(command).bytes(), plain=plain)

    def pump(self, timeout=TIMEOUT):
        data = self.recv_raw(timeout)
        self.buf += data
        while True:
            item = take_frame(self.buf)
            if item is None:
                break
            channel, payload = item
            if channel == 1:
                self.inc.write(payload)
                self._handshake_step()
                if self.tls_ready:
                    while True:
                        try:
                            chunk = self.tls.read(65536)
                        except ssl.SSLWantReadError:
                            break
                        if not chunk:
                            raise Closed("close notify")
                        self.secure_buf += chunk
                while True:
                    inner = take_frame(self.secure_buf)
                    if inner is None:
                        break
                    self._deliver(*inner, secure=True)
            else:
                self._deliver(channel, payload, secure=False)

    def _deliver(self, channel, payload, secure):
        if channel == 0:
            r = Reader(payload)
            self.control.append((r.str(), r))
        else:
            self.queues[channel].append(payload)

    def wait(self, predicate, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while not predicate():
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("nothing arrived")
            self.pump(left)

    def next_control(self, timeout=TIMEOUT):
        self.wait(lambda: self.control, timeout)
        return self.control.popleft()

    def recv(self, channel, timeout=TIMEOUT):
        self.wait(lambda: self.queues[channel], timeout)
        return self.queues[channel].popleft()

    # -- channels ------------------------------------------------------------------
    def open(self, name, secure):
        self.last_channel += 1
        number = self.last_channel
        if secure and not self.strict:
            self.secure.add(number)
        self.send_control("open", ("bool", secure and not self.strict), ("str", name), ("int", number))
        return number

    def rpc_send(self, channel, message):
        self.send(channel, str(len(message)).encode() + b"\n" + message)

    def rpc_message(self, channel, timeout=TIMEOUT):
        """The next whole message of an RPC channel."""
        rx = self.rpc_rx[channel]
        deadline = time.monotonic() + timeout
        while True:
            end = rx.find(b"\n")
            if end >= 0:
                length = int(rx[:end])
                if len(rx) >= end + 1 + length:
                    message = bytes(rx[end + 1:end + 1 + length])
                    del rx[:end + 1 + length]
                    return message
            rx += self.recv(channel, max(0.1, deadline - time.monotonic()))

    def call(self, channel, method, *args):
        """A numbered control call; returns (status, Reader of the rest)."""
        w = Writer()
        for kind, value in args:
            getattr(w, kind)(value)
        w.int(method)
        number = self.rpc_next
        self.rpc_next += 1
        self.rpc_send(channel, str(number).encode() + b"\n" + w.bytes())
        while True:
            message = self.rpc_message(channel)
            first, _, payload = message.partition(b"\n")
            if first == b"result %d" % number:
                r = Reader(payload)
                return r.int(), r
            self.server_calls.append((first, payload))

    server_calls = None

    def session_channels(self):
        self.server_calls = []
        rpc = self.open("VORQRPC", True)
        msg = self.open("VORQMSG", True)
        self.open("PLUGINS", False)
        return rpc, msg


def connect(port, **kw):
    """A client whose connection is up: answered and keys settled."""
    c = MuxClient(port, **{k: kw.pop(k) for k in ("host", "tls_ca", "websocket", "httpt", "inner_tls", "source")
                           if k in kw})
    answer = c.handshake(**kw)
    assert answer["status"] == 200, answer
    if not c.strict:
        c.start_keys()
    return c


def value_packet(r):
    return Reader(r.buffer())
