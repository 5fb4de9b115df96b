#!/usr/bin/python3
"""A stand-in streamer written with the standard library only: started by the
plug-in as vexa_stream -ipc NAME, it speaks ipc v2 frames and tagged packets
from its own reading of the wire format and reports what it checked as log
lines (tag 2), which the plug-in writes to its log with a "+" in front.

PEER_MODE=tags (default): expects settings then start before anything else
(byte for byte: PEER_SETTINGS_HEX is the settings body), sends one message of
every streamer tag, then expects the test's local_whiteboard(1),
local_whiteboard(0), received("hello") and stop, answering stop with
disconnect. PEER_MODE=unknown: sends tag 99 after its heartbeat.
"""
import os
import socket
import struct
import sys


def private_dir():
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        return runtime + "/velmora"
    tmp = os.environ.get("TMPDIR", "")
    parent = tmp.rstrip("/") or "/" if tmp.startswith("/") else "/tmp"
    return parent + "/velmora-%d" % os.geteuid()


def integer(value):
    """A packet integer: magnitude bytes, low first, then their count (bit 7
    for a negative value)."""
    neg = value < 0
    mag = -value if neg else value
    body = b""
    while mag:
        body += bytes([mag & 0xFF])
        mag >>= 8
    return body + bytes([len(body) | (0x80 if neg else 0)])


def text(s):
    data = s.encode()
    return data + integer(len(data))


def frame(payload):
    return struct.pack("<Q", len(payload)) + payload


class Link:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.heartbeat_seen = False

    def send(self, payload):
        self.sock.sendall(frame(payload))

    def log(self, line):
        self.send(text(line) + integer(2))

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            part = self.sock.recv(n - len(data))
            if not part:
                raise EOFError
            data += part
        return data

    def next_frame(self):
        """The next whole frame, header included, skipping heartbeats (whose
        layout is checked on the way)."""
        while True:
            head = self.read_exact(8)
            (length,) = struct.unpack("<Q", head)
            payload = self.read_exact(length)
            if payload.endswith(b"\x01\x01"):
                ppid = os.getppid()
                if payload != integer(ppid) + b"\x01\x01":
                    self.log("check FAIL heartbeat %s" % payload.hex())
                elif not self.heartbeat_seen:
                    self.log("check ok heartbeat")
                self.heartbeat_seen = True
                continue
            return head + payload


def main():
    args = sys.argv[1:]
    if len(args) != 2 or args[0] != "-ipc":
        return 104
    link = Link(private_dir() + "/" + args[1] + ".ipc")
    mode = os.environ.get("PEER_MODE", "tags")
    link.send(integer(os.getpid()) + integer(1))
    if mode == "unknown":
        link.send(integer(99))
        try:
            while True:
                link.next_frame()
        except EOFError:
            return 0

    def expect(name, wanted):
        got = link.next_frame()
        link.log("check %s %s" % ("ok" if got == wanted else "FAIL", name + ("" if got == wanted else " " + got.hex())))

    settings = bytes.fromhex(os.environ.get("PEER_SETTINGS_HEX", ""))
    expect("settings", frame(settings + integer(30)))
    expect("start", bytes.fromhex("02000000000000000501"))
    link.send(b"RFB 003.009\n" + integer(10))
    link.send(b"T" + integer(30))
    link.send(integer(40))
    link.send(integer(-5) + integer(41))
    link.send(integer(3) + integer(51))
    link.send(text("peer message") + integer(60))
    link.log("sent every tag")
    expect("whiteboard 1", bytes.fromhex("0400000000000000" "0101" "3201"))
    expect("whiteboard 0", bytes.fromhex("0300000000000000" "00" "3201"))
    expect("buf", frame(b"hello" + integer(10)))
    expect("stop", bytes.fromhex("02000000000000001401"))
    link.log("done")
    link.send(integer(21))
    link.sock.shutdown(socket.SHUT_WR)
    try:
        while True:
            link.next_frame()
    except EOFError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
