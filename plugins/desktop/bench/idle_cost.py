#!/usr/bin/env python3
"""What a connected viewer costs while the shared screen stands still: the
desk's streamer beside x11vnc on the same Xvfb, each with a viewer whose
update request waits unanswered.

For each, over WINDOW_S seconds: processor time (utime + stime, all threads)
as a share of one core, then over another window under strace the threads
started (clone, clone3), the writev calls (Xlib's requests to the X server),
the plain writes (wake-ups between threads, among others) and the polls
(poll, ppoll). strace slows what it traces, so it does not share the CPU
window.

    idle_cost.py [VSESSION]   (default: build/release/common/vsession;
                               the desktop package beside its build)
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Its start-up finds vsession, the desktop package and the session kit.
from remote_latency import PACKAGE, VSESSION, desktop_pair  # noqa: E402

W, H = 1280, 720
WINDOW_S = 10
SETTLE_S = 2
TICK = os.sysconf("SC_CLK_TCK")
COUNTED = {"clone": "clone", "clone3": "clone", "writev": "writev", "write": "write", "poll": "poll",
           "ppoll": "poll"}


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def cpu_share(pids):
    """Per pid, its processor time over the window as % of one core."""
    start = {p: cpu_s(p) for p in pids}
    t0 = time.monotonic()
    time.sleep(WINDOW_S)
    wall = time.monotonic() - t0
    return {p: (cpu_s(p) - start[p]) / wall * 100 for p in pids}


def syscalls(pid):
    """Counts of thread starts, writes and polls of every thread of pid."""
    out = subprocess.run(["timeout", "-s", "INT", str(WINDOW_S), "strace", "-f", "-c", "-q", "-e",
                          "trace=" + ",".join(COUNTED), "-p", str(pid)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    counts = {"clone": 0, "writev": 0, "write": 0, "poll": 0}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 5 and parts[-1] in COUNTED and parts[3].isdigit():
            counts[COUNTED[parts[-1]]] += int(parts[3])
    return counts


def recv_exact(s, n):
    buf = bytearray(n)
    view, got = memoryview(buf), 0
    while got < n:
        k = s.recv_into(view[got:])
        if not k:
            raise EOFError("the RFB server closed")
        got += k
    return bytes(buf)


class RfbViewer:
    """The least viewer: handshake, one full update in Raw, then an
    incremental request always waiting; whatever comes later is read away."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)
        recv_exact(self.s, 12)
        self.s.sendall(b"RFB 003.008\n")
        types = recv_exact(self.s, recv_exact(self.s, 1)[0])
        if 1 not in types:
            raise RuntimeError("no security type None")
        self.s.sendall(b"\x01")
        if struct.unpack(">I", recv_exact(self.s, 4))[0] != 0:
            raise RuntimeError("security refused")
        self.s.sendall(b"\x01")
        w, h = struct.unpack(">HH", recv_exact(self.s, 4))
        bpp = recv_exact(self.s, 16)[0]
        recv_exact(self.s, struct.unpack(">I", recv_exact(self.s, 4))[0])
        self.s.sendall(struct.pack(">BxHi", 2, 1, 0))  # SetEncodings: Raw
        self.s.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, w, h))
        msg = recv_exact(self.s, 4)
        if msg[0] != 0:
            raise RuntimeError("expected an update, got message %d" % msg[0])
        for _ in range(struct.unpack(">H", msg[2:4])[0]):
            _, _, rw, rh, enc = struct.unpack(">HHHHi", recv_exact(self.s, 12))
            if enc != 0:
                raise RuntimeError("unexpected encoding %d" % enc)
            recv_exact(self.s, rw * rh * bpp // 8)
        self.again = struct.pack(">BBHHHH", 3, 1, 0, 0, w, h)
        self.s.sendall(self.again)
        self.s.settimeout(None)
        self.extra = 0
        threading.Thread(target=self.drain, daemon=True).start()

    def drain(self):
        try:
            while True:
                chunk = self.s.recv(65536)
                if not chunk:
                    return
                self.extra += len(chunk)
                # Whatever came, a request waits again (a few extra do no harm).
                self.s.sendall(self.again)
        except OSError:
            return

    def close(self):
        self.s.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("x11vnc ended with %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("x11vnc does not listen on %d" % port)


class Bench(desktop_pair.RemoteDesktop):
    W, H = W, H

    def runTest(self):
        pass


def ours(b):
    desk, client = b.desk_on_display()
    client.send('invoke desktop.request {"control":"true"}')
    prompt = desk.wait_for(lambda l: l.startswith("prompt "), "the consent prompt")
    desk.send('reply %s {"action":"continue","control":"true"}' % prompt.split()[1])
    client.wait_for(lambda l: l.startswith("presented "), "the first view frame")
    streamers = desktop_pair.children(desk.proc.pid)
    if len(streamers) != 1:
        raise RuntimeError("expected one streamer, found %r" % streamers)
    streamer = streamers[0]
    time.sleep(SETTLE_S)
    cpu = cpu_share([streamer, desk.proc.pid, client.proc.pid])
    calls = syscalls(streamer)
    for p in (client, desk):
        p.finish()
    return cpu[streamer], cpu[desk.proc.pid], cpu[client.proc.pid], calls


def x11vnc(display):
    port = free_port()
    proc = subprocess.Popen(["x11vnc", "-display", display, "-rfbport", str(port), "-localhost", "-nopw",
                             "-forever", "-shared", "-norc", "-nocursor", "-nosel", "-noipv6", "-quiet"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    viewer = None
    try:
        wait_listening(port, proc)
        viewer = RfbViewer(port)
        time.sleep(SETTLE_S)
        cpu = cpu_share([proc.pid])[proc.pid]
        calls = syscalls(proc.pid)
        return cpu, calls, viewer.extra
    finally:
        if viewer:
            viewer.close()
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    missing = [t for t in ("Xvfb", "xsetroot", "x11vnc", "strace", "timeout") if not shutil.which(t)]
    missing += [f for f in (VSESSION, PACKAGE) if not os.path.exists(f)]
    if missing:
        print("idle_cost: missing %s (tools, or build vsession and desktop_package)" % ", ".join(missing),
              file=sys.stderr)
        return 1
    b = Bench()
    b.setUp()
    try:
        streamer, desk, client, calls = ours(b)
        ref_cpu, ref_calls, ref_extra = x11vnc(b.display)
    finally:
        b.tearDown()
        b.doCleanups()
    print("idle cost over %d s of a still %dx%d Xvfb screen, one viewer waiting for an update:" % (
        WINDOW_S, W, H))
    row = "  %-28s CPU %5.2f %% of a core; threads started %4d, writev %5d, write %5d, polls %5d"
    print(row % ("streamer (vexa_stream)", streamer, calls["clone"], calls["writev"], calls["write"], calls["poll"]))
    print("  %-28s CPU %5.2f %%, client vsession %.2f %%" % ("desk vsession", desk, client))
    print(row % ("x11vnc (reference)", ref_cpu, ref_calls["clone"], ref_calls["writev"], ref_calls["write"],
                 ref_calls["poll"]))
    if ref_extra:
        print("  (x11vnc sent %d bytes of updates on the still screen)" % ref_extra)
    ratio = streamer / ref_cpu if ref_cpu > 0 else float("inf") if streamer > 0 else 0.0
    print("  streamer / x11vnc CPU: %.2fx; goal <= 1x and no thread started per poll" % ratio)
    return 0


if __name__ == "__main__":
    sys.exit(main())
