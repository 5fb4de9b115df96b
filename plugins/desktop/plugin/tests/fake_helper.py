#!/usr/bin/env python3
"""A fake privileged helper on a local command socket, reading frames
from the wire rules: a frame is a 4-byte length in host byte order and its
bytes, a packet whose texts are taken off its end, the command first, then
its argument.

  fake_helper.py SOCKET REPLY

Serves one client: prints "ready" once it listens, then one JSON line with
the command, the argument and, when the argument names a file, what lstat
says of it at that moment (mode, owner, kind); then answers
with REPLY as the reply frame's text ("" for success) and removes SOCKET.
"""
import json
import os
import socket
import stat
import struct
import sys

# Messages as the relay reads and writes them (relay/vrelay/packet.py).
sys.path.insert(0, os.path.join(os.environ.get("VELMORA_SOURCE_DIR", ""), "relay"))
from vrelay.packet import Reader  # noqa: E402


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise SystemExit("short frame")
        data += chunk
    return data


def main(path, reply):
    if os.path.lexists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(1)
    print("ready", flush=True)
    conn, _ = s.accept()
    (length,) = struct.unpack("=I", read_exact(conn, 4))
    packet = read_exact(conn, length)
    r = Reader(packet)
    command = r.blob()
    argument = r.blob()
    result = {"command": command.decode(), "argument": argument.decode(), "left": r.rest().hex()}
    try:
        st = os.lstat(argument)
        result.update(mode=oct(st.st_mode & 0o7777), uid=st.st_uid, kind="file" if stat.S_ISREG(st.st_mode) else "other")
    except OSError as e:
        result["lstat"] = e.strerror
    print(json.dumps(result), flush=True)
    data = reply.encode()
    conn.sendall(struct.pack("=I", len(data)) + data)
    conn.close()
    os.unlink(path)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
