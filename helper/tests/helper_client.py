#!/usr/bin/env python3
"""A client of the helper's command socket, framing by the wire
rules: a frame is a 4-byte length in host byte order and its bytes; a
request is two texts (argument first, command last).

  helper_client.py SOCKET COMMAND ARGUMENT   one request
  helper_client.py SOCKET --length N [--send M]
                                           a frame announcing N bytes, then
                                           M bytes of zeros (N by default)
  helper_client.py SOCKET --one TEXT       a request of one text only
  helper_client.py SOCKET --silent         connect, say "connected", send
                                           nothing until stdin closes

Prints one JSON line: {"reply": TEXT} or {"reply": null} when the server
closed without a whole reply frame.
"""
import json
import os
import socket
import struct
import sys

# Messages as the relay reads and writes them (relay/vrelay/packet.py).
sys.path.insert(0, os.path.join(os.environ.get("VELMORA_SOURCE_DIR", ""), "relay"))
from vrelay.packet import Writer  # noqa: E402


def reply_of(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    if len(data) < 4:
        return None
    (n,) = struct.unpack("=I", data[:4])
    return data[4:4 + n].decode() if len(data) >= 4 + n else None


def main(argv):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(argv[0])
    if argv[1] == "--silent":
        print("connected", flush=True)
        sys.stdin.read()
        return
    if argv[1] == "--one":
        packet = Writer().str(argv[2]).bytes()
        frame = struct.pack("=I", len(packet)) + packet
    elif argv[1] == "--length":
        n = int(argv[2])
        m = int(argv[4]) if len(argv) > 4 else n
        frame = struct.pack("=I", n) + bytes(m)
    else:
        packet = Writer().str(argv[2]).str(argv[1]).bytes()
        frame = struct.pack("=I", len(packet)) + packet
    try:
        s.sendall(frame)
        s.shutdown(socket.SHUT_WR)
        reply = reply_of(s)
    except (BrokenPipeError, ConnectionResetError):
        reply = None
    print(json.dumps({"reply": reply}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
