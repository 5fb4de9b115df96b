#!/usr/bin/env python3
"""Stands in for the helper's command socket, reading frames
from the wire rules: a frame is a 4-byte length in host byte order and its
bytes, a request of two texts, the command last.

  helper_peer.py SOCKET   listens (through socat) for one client, then
                          prints {"command": ..., "argument": ...}
"""
import json
import os
import struct
import subprocess
import sys

# Messages as the relay reads and writes them (relay/vrelay/packet.py).
sys.path.insert(0, os.path.join(os.environ.get("VELMORA_SOURCE_DIR", ""), "relay"))
from vrelay.packet import Reader  # noqa: E402


def main():
    socket_path = sys.argv[1]
    got = subprocess.run(["socat", "-u", "UNIX-LISTEN:%s,unlink-early" % socket_path, "STDOUT"],
                         stdout=subprocess.PIPE, check=True).stdout
    (n,) = struct.unpack("=I", got[:4])
    packet = got[4:4 + n]
    r = Reader(packet)
    command = r.blob()
    argument = r.blob()
    print(json.dumps({"command": command.decode(), "argument": argument.decode(), "left": len(r)}), flush=True)


if __name__ == "__main__":
    main()
