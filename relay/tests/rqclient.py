"""A blocking client of the relay's reconnect-queue endpoint: one logical
byte stream (sendall/recv, as a socket) over records, where cut() replaces
the connection by a new one with the same key and resends what the relay
did not get. It cuts records with the relay's own reader; the client's C++
layer is the independent peer."""
import os
import socket
import sys
from collections import deque

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.muxclient import read_answer  # noqa: E402
from vrelay.packet import Reader, Writer, vint  # noqa: E402
from vrelay.rq import RecordReader  # noqa: E402

TIMEOUT = 30.0


def request(key, state, lb=None):
    lines = ["RQ / HTTP/1.0", "Key: " + key, "State: %d" % state]
    if lb is not None:
        lines.append("Lb: %d" % lb)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class RqSocket:
    def __init__(self, port, host="127.0.0.1", key=None):
        self.port = port
        self.host = host
        self.key = key or os.urandom(16).hex()
        self.kept = deque()         # our records after `confirmed`
        self.confirmed = 0
        self.made = 0
        self.received = 0
        self.reader = RecordReader()
        self.out = bytearray()
        self.reports = []           # counts the relay reported
        self.requests = 0           # report requests the relay sent
        self.answers = []
        self.timeout = TIMEOUT
        self._connect()

    def _connect(self):
        self.sock = socket.create_connection((self.host, self.port), timeout=TIMEOUT)
        self.sock.sendall(request(self.key, self.received))
        status, fields, rest = read_answer(self.sock)
        self.answers.append((status, fields))
        if status != 200:
            raise ConnectionError("answer %d" % status)
        self._confirm(int(fields["state"]))
        self.reader = RecordReader()
        if self.kept:
            self.sock.sendall(b"".join(self.kept))
        self._feed(rest)

    def cut(self):
        self.sock.close()
        self._connect()

    def _confirm(self, count):
        while self.confirmed < count:
            self.kept.popleft()
            self.confirmed += 1

    def _feed(self, data):
        for control, body in self.reader.feed(data):
            if not control:
                self.received += 1
                self.out += body
                continue
            r = Reader(body)
            kind = r.int32()
            if kind == 0:
                count = r.uint()
                self.reports.append(count)
                self._confirm(count)
            elif kind == 1:
                self.requests += 1
                self.send_report()

    def send_report(self):
        body = Writer().uint(self.received).int(0).bytes()
        self.sock.sendall(b"\x00" + vint(len(body)) + body)

    # -- the socket interface the mux client uses ------------------------
    def sendall(self, data):
        record = vint(len(data) + 1) + data
        self.made += 1
        self.kept.append(record)
        self.sock.sendall(record)

    def recv(self, size):
        self.sock.settimeout(self.timeout)
        while not self.out:
            data = self.sock.recv(65536)
            if not data:
                return b""
            self._feed(data)
        data = bytes(self.out[:size])
        del self.out[:size]
        return data

    def settimeout(self, t):
        self.timeout = t

    def close(self):
        self.sock.close()
