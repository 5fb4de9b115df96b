#!/usr/bin/env python3
"""A TCP forwarder that cuts every connection it carries a fixed time after
accepting it.

    cutproxy.py TARGET_PORT CUT_SECONDS

prints "ready PORT" once it listens on loopback. A line "stop" on stdin
closes the listener and cuts every connection, so that nothing reaches the
target any more; "count" prints "cuts N" (connections it cut so far).
"""
import socket
import sys
import threading


class Proxy:
    def __init__(self, target, cut):
        self.target = target
        self.cut = cut
        self.lock = threading.Lock()
        self.live = set()
        self.cuts = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            pair = (client, server)
            with self.lock:
                self.live.add(pair)
            for a, b in (pair, pair[::-1]):
                threading.Thread(target=self.copy, args=(a, b), daemon=True).start()
            timer = threading.Timer(self.cut, self.end, args=(pair, True))
            timer.daemon = True
            timer.start()

    @staticmethod
    def copy(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def end(self, pair, counted):
        with self.lock:
            if pair not in self.live:
                return
            self.live.discard(pair)
            if counted:
                self.cuts += 1
        for s in pair:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def stop(self):
        self.listener.close()
        with self.lock:
            pairs = list(self.live)
        for pair in pairs:
            self.end(pair, False)


def main():
    proxy = Proxy(int(sys.argv[1]), float(sys.argv[2]))
    threading.Thread(target=proxy.serve, daemon=True).start()
    print("ready", proxy.listener.getsockname()[1], flush=True)
    for line in sys.stdin:
        word = line.strip()
        if word == "stop":
            proxy.stop()
            print("stopped", flush=True)
        elif word == "count":
            with proxy.lock:
                print("cuts", proxy.cuts, flush=True)


if __name__ == "__main__":
    main()
