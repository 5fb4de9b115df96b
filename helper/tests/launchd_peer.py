#!/usr/bin/env python3
"""A user's launchd for the helper's job submissions, written from the
message rules alone with struct: objects of 24-byte headers (three
little-endian 64-bit words), strings padded to 8 bytes, arrays and
dictionaries with reserved words, keys in byte order; frames of a magic
number and the total length.

  launchd_peer.py SOCKET ARG...

Listens at SOCKET (mode 0777), prints "ready", then for each of three
requests prints "same" when it is, byte for byte, RemoveJob, SubmitJob of a
job running ARG..., RemoveJob in that order (else "differs GOT WANT" in
hex), answering each with an error number 0: its frame header first, and
its body only once the line "body" comes on stdin (the test says it when
the reader has taken the header alone).
"""
import os
import socket
import struct
import sys

MAGIC = 0xD2FEA02366B39A41


def header(kind, word3):
    return struct.pack("<QQQ", kind, 0, word3)


def string(s):
    data = s.encode() + b"\0"
    data += b"\0" * (-len(data) % 8)
    return header(7, len(s.encode())) + data


def boolean(v):
    return header(6, 1 if v else 0)


def array(items, kind=2):
    return header(kind, len(items)) + b"\0" * (8 * len(items)) + b"".join(items)


def dictionary(entries):
    items = []
    for key in sorted(entries, key=lambda k: k.encode()):
        items += [string(key), entries[key]]
    return array(items, 1)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise SystemExit("short message")
        data += chunk
    return data


def main(path, args):
    remove = dictionary({"RemoveJob": string("kandrel.jobsubmit")})
    job = dictionary({
        "KeepAlive": boolean(False),
        "Label": string("kandrel.jobsubmit"),
        "OnDemand": boolean(True),
        "ProgramArguments": array([string(a) for a in args]),
        "RunAtLoad": boolean(True),
    })
    wanted = [remove, dictionary({"SubmitJob": job}), remove]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    os.chmod(path, 0o777)
    s.listen(1)
    print("ready", flush=True)
    for want in wanted:
        conn, _ = s.accept()
        magic, total = struct.unpack("<QQ", read_exact(conn, 16))
        body = read_exact(conn, total - 16) if magic == MAGIC and total > 16 else b""
        frame = struct.pack("<QQ", magic, total) + body
        want_frame = struct.pack("<QQ", MAGIC, 16 + len(want)) + want
        print("same" if frame == want_frame else "differs %s %s" % (frame.hex(), want_frame.hex()), flush=True)
        reply = header(9, 0)
        conn.sendall(struct.pack("<QQ", MAGIC, 16 + len(reply)))
        if sys.stdin.readline() != "body\n":
            raise SystemExit("no word for the body")
        conn.sendall(reply)
        conn.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
