#!/usr/bin/env python3
"""Two figures of the relay, each beside its reference measured in the same
run on the same loopback:

- session-channel throughput (desk to client) when both sides reach the
  relay through the WebSocket tunnel, beside both on plain TCP (goal: at
  least half);
- round trips of a control call through the relay, beside a bare asyncio
  echo of a message of the same size (goal: at most three times as long).
"""
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from tests.muxclient import connect, frame, value_packet  # noqa: E402
from tests.relay_fixture import SETTINGS, Relay  # noqa: E402
from vrelay.packet import Reader, Writer  # noqa: E402

TOTAL = 32 << 20
PIECE = 64 << 10
CALLS = 2000
ROUNDS = 3


def _side(port, **kw):
    c = connect(port, **kw)
    rpc, _ = c.session_channels()
    return c, rpc


def _pair(relay, **kw):
    d, drpc = _side(relay.port, **kw)
    d.call(drpc, 33, ("str", "alice"), ("str", "correct horse"))
    info = value_packet(d.call(drpc, 56)[1])
    for _ in range(4):
        info.str()
    code = info.str()
    c, crpc = _side(relay.port, **kw)
    v = value_packet(c.call(crpc, 51, ("str", code), ("str", ""), ("str", ""))[1])
    v.str()
    key, sid = v.str(), v.str()
    c.call(crpc, 57, ("str", ""), ("str", sid), ("str", key))
    return (d, d.open("VORQL2", False)), (c, c.open("VORQL2", False))


def throughput(relay, **kw):
    """MB/s of session bytes from desk to client."""
    (d, dch), (c, cch) = _pair(relay, **kw)
    try:
        # The sender's bytes are made once, so that the figure is the
        # relay's: over WebSocket one masked frame, sent again and again.
        chunk = frame(dch, os.urandom(PIECE))
        wire = d.sock
        if kw.get("websocket"):
            chunk = wire.encode(chunk)
            wire = wire.sock
        start = time.monotonic()
        sender = threading.Thread(target=lambda: [wire.sendall(chunk) for _ in range(TOTAL // PIECE)])
        sender.start()
        got = 0
        while got < TOTAL:
            got += len(c.recv(cch))
        sender.join()
        return TOTAL / (time.monotonic() - start) / 1e6
    finally:
        d.close()
        c.close()


def call_round_trip(relay, strict=False):
    """Microseconds per control call (server list) through the relay: in
    internal mode (TLS inside channel 1, done in Python on both ends) or in
    strict mode (the transport is TLS)."""
    if strict:
        c, rpc = _side(relay.tls_port, strict=True, tls_ca=relay.cert)
    else:
        c, rpc = _side(relay.port)
    try:
        for _ in range(100):
            c.call(rpc, 27)
        start = time.monotonic()
        for _ in range(CALLS):
            status, _ = c.call(rpc, 27)
        assert status == 3
        return (time.monotonic() - start) / CALLS * 1e6
    finally:
        c.close()


ECHO_SERVER = """
import asyncio, sys
async def echo(reader, writer):
    while data := await reader.read(65536):
        writer.write(data)
        await writer.drain()
async def main():
    srv = await asyncio.start_server(echo, "127.0.0.1", 0)
    print(srv.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
asyncio.run(main())
"""


def echo_round_trip(size):
    """Microseconds per round trip of size bytes through a bare asyncio
    echo, a process of its own like the relay."""
    server = subprocess.Popen([sys.executable, "-c", ECHO_SERVER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        message = os.urandom(size)

        def once():
            s.sendall(message)
            got = 0
            while got < size:
                got += len(s.recv(65536))
        for _ in range(100):
            once()
        start = time.monotonic()
        for _ in range(CALLS):
            once()
        took = (time.monotonic() - start) / CALLS * 1e6
        s.close()
        return took
    finally:
        server.stdin.close()
        server.wait()


def main():
    # The machine is shared: each figure is the best of a few runs, ours
    # and the reference's interleaved.
    tcp, ws, rtt, strict, echo = [], [], [], [], []
    relay = Relay(settings=SETTINGS)
    try:
        for _ in range(ROUNDS):
            tcp.append(throughput(relay))
            ws.append(throughput(relay, websocket=True))
            rtt.append(call_round_trip(relay))
            strict.append(call_round_trip(relay, strict=True))
            # The size of one call and its answer as they cross the wire in TLS frames.
            echo.append(echo_round_trip(120))
    finally:
        relay.stop()
    tcp, ws, rtt, strict, echo = max(tcp), max(ws), min(rtt), min(strict), min(echo)
    print("session channel over WebSocket: %.0f MB/s, over plain TCP: %.0f MB/s (ratio %.2f, goal >= 0.5)"
          % (ws, tcp, ws / tcp))
    print("control call round trip: %.0f us internal mode, %.0f us strict mode; bare asyncio echo: "
          "%.0f us (ratios %.2f and %.2f, goal <= 3)" % (rtt, strict, echo, rtt / echo, strict / echo))


if __name__ == "__main__":
    main()
