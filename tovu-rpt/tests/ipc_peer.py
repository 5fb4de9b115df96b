#!/usr/bin/env python3
"""Independent AF_UNIX peer for the local command socket tests.

Frames are parsed and built here with struct ('=I': 4-byte length in host
byte order), never with the code under test. Every mode prints "ready" once
it listens (or before it connects) and one JSON result line at the end;
byte strings travel as hex.

  server PATH REPLY       accept one client, read one frame, send REPLY
                          (hex, raw bytes; "-" sends nothing), end its
                          sending side, then read until the client closes
  raw PATH                accept one client, read everything until it closes
  client PATH PAYLOAD     connect, send PAYLOAD (hex, raw bytes), end the
                          sending side, read until the server closes

REPLY and PAYLOAD may also be "@FILE": the raw bytes of that file.
--uid N (before the mode) switches to that user first (needs root);
--hold-ms N makes a server wait that long (or until the client closes)
before it answers.
"""
import json
import os
import socket
import struct
import sys


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_all(conn):
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk


def payload(arg):
    if arg.startswith("@"):
        with open(arg[1:], "rb") as f:
            return f.read()
    return bytes.fromhex(arg)


def listen(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(1)
    print("ready", flush=True)
    return s


def main(argv):
    uid = None
    hold_ms = 0
    while argv and argv[0].startswith("--"):
        if argv[0] == "--uid":
            uid = int(argv[1])
        elif argv[0] == "--hold-ms":
            hold_ms = int(argv[1])
        argv = argv[2:]
    if uid is not None:
        os.setgid(uid)
        os.setuid(uid)
    mode, path = argv[0], argv[1]
    result = {}
    if mode == "server":
        s = listen(path)
        conn, _ = s.accept()
        head = read_exact(conn, 4)
        body = b""
        if len(head) == 4:
            (length,) = struct.unpack("=I", head)
            body = read_exact(conn, length)
        result["frame"] = (head + body).hex()
        after = b""
        if hold_ms:
            conn.settimeout(hold_ms / 1000.0)
            try:
                after = conn.recv(65536)
            except socket.timeout:
                pass
            conn.settimeout(None)
        try:
            if argv[2] != "-":
                conn.sendall(payload(argv[2]))
            conn.shutdown(socket.SHUT_WR)
            after += read_all(conn)
        except OSError:
            result["reply_failed"] = "yes"
        result["after"] = after.hex()
    elif mode == "raw":
        s = listen(path)
        conn, _ = s.accept()
        result["received"] = read_all(conn).hex()
    elif mode == "client":
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        print("ready", flush=True)
        c.connect(path)
        try:
            c.sendall(payload(argv[2]))
            c.shutdown(socket.SHUT_WR)
            result["received"] = read_all(c).hex()
        except (BrokenPipeError, ConnectionResetError):
            result["received"] = ""
    else:
        raise SystemExit("unknown mode " + mode)
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
