#!/usr/bin/env python3
"""A scripted reconnect-queue server for the filter's tests.

Listens on 127.0.0.1 and 127.0.0.2 on one port and prints "ready PORT". For
each connection it prints "request N ADDRESS HEAD" (the head's line ends
shown as "|") and then "data N HEX" for every chunk it receives. Commands on
stdin:
    answer N STATUS STATE SERVER [HEX]   the answer head, then raw bytes
    close N                              ends connection N
"""
import errno
import socket
import sys
import threading

lock = threading.Lock()
conns = {}


def say(line):
    with lock:
        print(line, flush=True)


def serve(number, sock, address):
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            return
        buf += data
    end = buf.index(b"\r\n\r\n") + 4
    say("request %d %s %s" % (number, address, buf[:end].decode("latin-1").replace("\r\n", "|")))
    rest = buf[end:]
    if rest:
        say("data %d %s" % (number, rest.hex()))
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                break
            say("data %d %s" % (number, data.hex()))
    except OSError:
        pass
    say("closed %d" % number)


def accept(listener, address, counter):
    while True:
        sock, _ = listener.accept()
        with lock:
            counter[0] += 1
            number = counter[0]
            conns[number] = sock
        threading.Thread(target=serve, args=(number, sock, address), daemon=True).start()


def main():
    # One port on both addresses: the free port the kernel gives on the first
    # can be taken on the second by another test; then take another.
    while True:
        first = socket.socket()
        first.bind(("127.0.0.1", 0))
        port = first.getsockname()[1]
        second = socket.socket()
        try:
            second.bind(("127.0.0.2", port))
            break
        except OSError as e:
            if e.errno != errno.EADDRINUSE:
                raise
            first.close()
            second.close()
    counter = [0]
    for listener, address in ((first, "127.0.0.1"), (second, "127.0.0.2")):
        listener.listen(8)
        threading.Thread(target=accept, args=(listener, address, counter), daemon=True).start()
    say("ready %d" % port)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        sock = conns.get(int(words[1]))
        if words[0] == "answer":
            head = "HTTP/1.0 %s X\r\nState: %s\r\nServer: %s\r\n\r\n" % (words[2], words[3], words[4])
            sock.sendall(head.encode() + (bytes.fromhex(words[5]) if len(words) > 5 else b""))
        elif words[0] == "close":
            sock.shutdown(socket.SHUT_RDWR)
            sock.close()


if __name__ == "__main__":
    main()
