#!/usr/bin/env python3
"""The server side of the HTTP GET/POST tunnel for the tests, on loopback.

Pairs GET and POST requests by the session id in their path
("/webaccess/" + hex of "id=<digits>") and echoes what the POST bodies
carry back through the GET responses. Each connection carries exactly one
request and is closed after its answer. It checks what a real server
checks and prints what it finds wrong as "violation <what>"; it also
prints "post <size>" for every POST and "cookie <value>" for the first
request of each session.

usage: getpost_peer.py <get content length> [proxied|direct [server field [inner:CERT:KEY]]]
(inner: a TLS server inside each session, echoing through it)
With "proxied" a connection may carry several requests one after the other,
as a proxy in front keeps its connections to the server open.
Prints "ready <port>", serves until stdin closes.
"""
import socket
import sys
import threading

from peer_http import read_head

lock = threading.Lock()
server_field = "relay-a"
sessions = {}


def report(line):
    with lock:
        print(line, flush=True)


inner_cert = None  # (certificate, key): a TLS server inside every session


class Session:
    def __init__(self):
        self.data = bytearray()
        self.cond = threading.Condition()
        self.inner = None
        if inner_cert:
            import ssl
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*inner_cert)
            self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.inner = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)

    def arrived(self, chunk):
        """With the lock held: bytes from a POST body."""
        if self.inner is None:
            self.data.extend(chunk)
            return
        import ssl
        self.incoming.write(chunk)
        try:
            while True:
                plain = self.inner.read(1 << 20)
                if not plain:
                    break
                self.inner.write(plain)
        except ssl.SSLWantReadError:
            pass
        self.data.extend(self.outgoing.read())


def session_of(target):
    path = target
    if path.startswith("http://"):
        path = "/" + path.split("/", 3)[3]
    if not path.startswith("/webaccess/"):
        return None
    try:
        query = bytes.fromhex(path[len("/webaccess/"):]).decode()
    except ValueError:
        return None
    if not query.startswith("id=") or not query[3:].isdigit() or not 2 <= len(query) - 3 <= 40:
        return None
    return query[3:]


def serve(conn, get_length, proxied):
    buf = bytearray()
    try:
        count = 0
        while serve_one(conn, buf, get_length):
            count += 1
            if count == 1 and not proxied:
                conn.settimeout(0.2)
                try:
                    if buf or conn.recv(1):
                        report("violation a second request on one connection")
                except socket.timeout:
                    pass
                return
    except (OSError, ValueError) as e:
        report(f"note {e}")
    finally:
        conn.close()


def serve_one(conn, buf, get_length):
    if True:
        got = read_head(conn, buf)
        if got is None:
            return False
        line, fields = got
        method, target, version = line.split(" ")
        sid = session_of(target)
        if sid is None or version != "HTTP/1.1":
            report("violation request " + line)
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return False
        if fields.get("user-agent") != "VORQ" or not fields.get("host"):
            report(f"violation fields {fields}")
        with lock:
            new = sid not in sessions
            session = sessions.setdefault(sid, Session())
        if new:
            report("cookie " + fields.get("cookie", "-"))
        report(f"request {method} {fields.get('cookie', '-')}")
        if method == "GET":
            conn.sendall(f"HTTP/1.1 200 OK\r\nServer: {server_field}\r\nContent-Length: {get_length}\r\n\r\n"
                         .encode())
            left = get_length
            while left > 0:
                with session.cond:
                    while not session.data:
                        session.cond.wait()
                    chunk = bytes(session.data[:left])
                    del session.data[:len(chunk)]
                conn.sendall(chunk)
                left -= len(chunk)
        elif method == "POST":
            if fields.get("content-type") != "application/octet-stream" or \
                    fields.get("cache-control", "").replace(" ", "") != "private,max-age=0":
                report(f"violation post fields {fields}")
            size = int(fields.get("content-length", "-1"))
            report(f"post {size}")
            left = size
            while left > 0:
                if not buf:
                    data = conn.recv(min(left, 1 << 20))
                    if not data:
                        # A client that closes its tunnel ends its open POST early.
                        report("note post body ended early")
                        return False
                    buf.extend(data)
                chunk = bytes(buf[:left])
                del buf[:len(chunk)]
                left -= len(chunk)
                with session.cond:
                    session.arrived(chunk)
                    session.cond.notify_all()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        else:
            report("violation method " + method)
            return False
        return True


def main():
    get_length = int(sys.argv[1])
    proxied = len(sys.argv) > 2 and sys.argv[2] == "proxied"
    global server_field, inner_cert
    if len(sys.argv) > 3:
        server_field = sys.argv[3]
    if len(sys.argv) > 4:
        inner_cert = sys.argv[4].split(":")[1:3]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)

    def loop():
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=serve, args=(conn, get_length, proxied), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    report(f"ready {srv.getsockname()[1]}")
    sys.stdin.read()


if __name__ == "__main__":
    main()
