#!/usr/bin/env python3
"""Stands in for the helper's command socket, written from the wire rules
alone: a frame is a 4-byte length in host byte order and its bytes; a
request is two texts, each its bytes, their length as little-endian
magnitude bytes and a count byte, the command last.

  helper_peer.py SOCKET   listens (through socat) for one client, then
                          prints {"command": ..., "argument": ...}
"""
import json
import struct
import subprocess
import sys


def pop_text(data):
    count = data[-1]
    n = int.from_bytes(data[-1 - count:-1], "little") if count else 0
    end = len(data) - 1 - count
    return data[end - n:end], data[:end - n]


def main():
    socket_path = sys.argv[1]
    got = subprocess.run(["socat", "-u", "UNIX-LISTEN:%s,unlink-early" % socket_path, "STDOUT"],
                         stdout=subprocess.PIPE, check=True).stdout
    (n,) = struct.unpack("=I", got[:4])
    packet = got[4:4 + n]
    command, rest = pop_text(packet)
    argument, rest = pop_text(rest)
    print(json.dumps({"command": command.decode(), "argument": argument.decode(), "left": len(rest)}), flush=True)


if __name__ == "__main__":
    main()
