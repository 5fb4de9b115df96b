#!/usr/bin/env python3
"""Session-channel throughput through the relay (desk to client, 64 MiB in
64 KiB frames), printed beside a reference: the same bytes through a plain
asyncio forwarder on loopback, the least any relay in Python must do."""
import asyncio
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from tests.muxclient import frame  # noqa: E402
from tests.relay_fixture import Relay  # noqa: E402
from tests.test_session import SessionCase  # noqa: E402

TOTAL = 64 << 20
PIECE = 64 << 10


def relay_figure():
    case = SessionCase()
    case.relay = Relay()
    case.clients = []
    try:
        d, c = case.pair()
        chunk = frame(d.l2, os.urandom(PIECE))
        start = time.monotonic()
        sender = threading.Thread(target=lambda: [d.c.send_raw(chunk) for _ in range(TOTAL // PIECE)])
        sender.start()
        got = 0
        while got < TOTAL:
            got += len(c.c.recv(c.l2))
        sender.join()
        return TOTAL / (time.monotonic() - start) / 1e6
    finally:
        for client in case.clients:
            client.close()
        case.relay.stop()


def reference_figure():
    async def forward(reader, writer):
        peer_r, peer_w = await asyncio.open_connection("127.0.0.1", sink_port)
        while data := await reader.read(65536):
            peer_w.write(data)
            await peer_w.drain()
        peer_w.close()

    sink = socket.create_server(("127.0.0.1", 0))
    sink_port = sink.getsockname()[1]
    ready = threading.Event()
    box = {}

    def loop():
        async def main():
            srv = await asyncio.start_server(forward, "127.0.0.1", 0)
            box["port"] = srv.sockets[0].getsockname()[1]
            ready.set()
            await asyncio.sleep(3600)
        asyncio.run(main())
    threading.Thread(target=loop, daemon=True).start()
    ready.wait()
    out = socket.create_connection(("127.0.0.1", box["port"]))
    inc, _ = sink.accept()
    data = os.urandom(PIECE)
    start = time.monotonic()
    threading.Thread(target=lambda: [out.sendall(data) for _ in range(TOTAL // PIECE)]).start()
    got = 0
    while got < TOTAL:
        got += len(inc.recv(1 << 20))
    return TOTAL / (time.monotonic() - start) / 1e6


if __name__ == "__main__":
    print("relayed session channel: %.0f MB/s" % relay_figure())
    print("reference (plain asyncio forwarder): %.0f MB/s" % reference_figure())
