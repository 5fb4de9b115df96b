#!/usr/bin/env python3
"""A TCP forwarder that cuts every connection it carries a fixed time after
accepting it, and can go silent without closing.

    cutproxy.py TARGET_PORT CUT_SECONDS [--connect]

prints "ready PORT" once it listens on loopback; CUT_SECONDS 0 never cuts
by time. Commands on stdin: "stop" closes the listener and cuts every
connection, so that nothing reaches the target any more ("stopped");
"count" prints "cuts N" (connections it cut so far); "hold" stops passing
bytes both ways (the connections stay open, what arrives waits), "pass"
passes them again, "cut" cuts every connection it carries (each "ok").

With --connect it is a web proxy: each connection begins with "CONNECT
NAME:PORT", which is answered 200 and tunnelled to the target port whatever
the name, so names that resolve nowhere still reach the target. "names"
prints "ok" and the names asked for so far, blank-separated.
"""
import socket
import sys
import threading


class Proxy:
    def __init__(self, target, cut, connect=False):
        self.target = target
        self.cut = cut
        self.connect = connect
        self.names = []
        self.flowing = threading.Event()
        self.flowing.set()
        self.lock = threading.Lock()
        self.live = set()
        self.cuts = 0
        self.stopped = False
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
            if self.stopped:
                client.close()
                return
            try:
                if self.connect:
                    name = self.request(client)
                    with self.lock:
                        self.names.append(name)
                server = socket.create_connection(("127.0.0.1", self.target))
                if self.connect:
                    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            except (OSError, ValueError):
                client.close()
                continue
            pair = (client, server)
            with self.lock:
                self.live.add(pair)
            for a, b in (pair, pair[::-1]):
                threading.Thread(target=self.copy, args=(pair, a, b), daemon=True).start()
            if self.cut > 0:
                timer = threading.Timer(self.cut, self.end, args=(pair, True))
                timer.daemon = True
                timer.start()

    @staticmethod
    def request(client):
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(1)
            if not data or len(head) > 8192:
                raise ValueError("no request")
            head += data
        words = head.split(b"\r\n", 1)[0].split()
        if len(words) != 3 or words[0] != b"CONNECT":
            raise ValueError("not a CONNECT")
        return words[1].decode("latin-1")

    def alive(self, pair):
        with self.lock:
            return pair in self.live

    def copy(self, pair, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                # Held bytes wait here; a cut while holding ends the wait.
                while not self.flowing.wait(0.2):
                    if not self.alive(pair):
                        return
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

    def end_all(self, counted):
        with self.lock:
            pairs = list(self.live)
        for pair in pairs:
            self.end(pair, counted)

    def stop(self):
        # Closing alone would leave the accept under way in the kernel, which
        # lets one more connection through; shutting the listener down ends
        # that accept, and a connection it took anyway is refused.
        self.stopped = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.end_all(False)


def main():
    proxy = Proxy(int(sys.argv[1]), float(sys.argv[2]), "--connect" in sys.argv[3:])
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
        elif word in ("hold", "pass", "cut"):
            if word == "hold":
                proxy.flowing.clear()
            elif word == "pass":
                proxy.flowing.set()
            else:
                proxy.end_all(True)
            print("ok", flush=True)
        elif word == "names":
            with proxy.lock:
                print("ok", *proxy.names, flush=True)


if __name__ == "__main__":
    main()
