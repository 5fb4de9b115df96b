#!/usr/bin/env python3
"""A WebSocket server peer for the tunnel tests, on loopback.

Checks the client's upgrade head and frames as RFC 6455 asks of a client:
the upgrade fields, masked frames, binary FIN frames of at most 1 MiB with
the length in its shortest form. Every client frame is also fed to
python3-wsproto's frame decoder (server side), an independent reader.
What it finds wrong it prints as "violation <what>" on stdout.

Prints "ready <port>", then serves connections until stdin closes; a
second argument "tls:CERT:KEY" serves HTTPS. The behaviour is the first
argument:
  echo        echo every message back as one unmasked binary frame
  fragments   first send a binary message in three fragments with a ping
              between them, and a pong, then echo
  close       answer the first message with a close frame
  text        answer the first message with a text frame
  badaccept   answer the upgrade with a wrong Sec-WebSocket-Accept
  inner:CERT:KEY  run a TLS server inside the WebSocket stream and echo
              what arrives through it
"""
import base64
import hashlib
import socket
import struct
import sys
import threading

from peer_http import read_head

try:
    from wsproto.frame_protocol import FrameProtocol, Opcode
except ImportError:  # the independent check is skipped without wsproto
    FrameProtocol = None

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX = 1 << 20
lock = threading.Lock()


def report(line):
    with lock:
        print(line, flush=True)


def frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def read_exact(conn, n, buf):
    while len(buf) < n:
        data = conn.recv(1 << 20)
        if not data:
            raise EOFError
        buf.extend(data)
    out = bytes(buf[:n])
    del buf[:n]
    return out


def upgrade(conn, buf, mode):
    got = read_head(conn, buf)
    if got is None:
        raise EOFError
    first, fields = got
    if first != "GET /webaccess/wstun HTTP/1.1":
        report("violation request line " + first)
    # A proxy in front (nginx) may rewrite the Connection field's case.
    if "upgrade" not in fields.get("connection", "").lower():
        report("violation field connection=" + fields.get("connection", ""))
    checks = {"upgrade": "websocket", "sec-websocket-version": "13", "user-agent": "VORQ"}
    for name, value in checks.items():
        if fields.get(name) != value:
            report(f"violation field {name}={fields.get(name)}")
    key = fields.get("sec-websocket-key", "")
    if len(base64.b64decode(key + "==")[:17]) != 16 or len(key) != 24:
        report("violation key " + key)
    report("host " + fields.get("host", "") + " origin " + fields.get("origin", ""))
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    if mode == "badaccept":
        accept = base64.b64encode(b"x" * 20).decode()
    conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())


def serve(conn, mode, ctx):
    buf = bytearray()
    if ctx is not None:
        try:
            conn = ctx.wrap_socket(conn, server_side=True)
        except OSError:
            conn.close()
            return
    decoder = FrameProtocol(client=False, extensions=[]) if FrameProtocol else None
    try:
        upgrade(conn, buf, mode)
        if mode == "fragments":
            conn.sendall(frame(2, b"frag", fin=False) + frame(9, b"ping!") + frame(0, b"men", fin=False)
                         + frame(10, b"pong") + frame(0, b"ts"))
        answered = False
        inner = None
        if mode.startswith("inner:"):
            import ssl
            inner_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            inner_ctx.load_cert_chain(*mode.split(":")[1:3])
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            inner = inner_ctx.wrap_bio(incoming, outgoing, server_side=True)
        while True:
            b0, b1 = read_exact(conn, 2, buf)
            raw = bytes([b0, b1])
            code = b1 & 0x7F
            if code == 126:
                ext = read_exact(conn, 2, buf)
                n = struct.unpack(">H", ext)[0]
                if n < 126:
                    report("violation length form")
            elif code == 127:
                ext = read_exact(conn, 8, buf)
                n = struct.unpack(">Q", ext)[0]
                if n < 65536:
                    report("violation length form")
            else:
                ext = b""
                n = code
            if not b1 & 0x80:
                report("violation unmasked frame")
                key = b"\0\0\0\0"
            else:
                key = read_exact(conn, 4, buf)
            if n > MAX:
                report("violation frame above 1 MiB")
            body = read_exact(conn, n, buf)
            payload = bytes(c ^ key[i & 3] for i, c in enumerate(body)) if n < 4096 else \
                (int.from_bytes(body, "big") ^ int.from_bytes((key * (n // 4 + 1))[:n], "big")).to_bytes(n, "big")
            opcode = b0 & 0x0F
            if decoder is not None:
                decoder.receive_bytes(raw + ext + (key if b1 & 0x80 else b"") + body)
                for f in decoder.received_frames():
                    if f.opcode not in (Opcode.BINARY, Opcode.PONG) or not f.frame_finished or not f.message_finished:
                        report(f"violation wsproto {f.opcode} {f.frame_finished} {f.message_finished}")
            if opcode == 10:
                report("pong " + payload.decode("latin-1"))
                continue
            if opcode != 2 or not b0 & 0x80 or b0 & 0x70:
                report(f"violation frame kind {b0:#x}")
            if mode in ("close", "text") and not answered:
                answered = True
                conn.sendall(frame(8, b"\x03\xe8") if mode == "close" else frame(1, b"text"))
                continue
            if inner is not None:
                incoming.write(payload)
                try:
                    while True:
                        data = inner.read(1 << 20)
                        if not data:
                            break
                        inner.write(data)
                except ssl.SSLWantReadError:
                    pass
                out = outgoing.read()
                while out:
                    conn.sendall(frame(2, out[:MAX]))
                    out = out[MAX:]
                continue
            conn.sendall(frame(2, payload))
    except (EOFError, OSError):
        pass
    except Exception as e:  # a decoder complaint
        report(f"violation {type(e).__name__} {e}")
    finally:
        conn.close()


def main():
    mode = sys.argv[1]
    ctx = None
    if len(sys.argv) > 2 and sys.argv[2].startswith("tls:"):
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*sys.argv[2].split(":")[1:3])
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)

    def loop():
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=serve, args=(conn, mode, ctx), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    report(f"ready {srv.getsockname()[1]} {'wsproto' if FrameProtocol else 'no-wsproto'}")
    sys.stdin.read()


if __name__ == "__main__":
    main()
