#!/usr/bin/env python3
"""Glass-to-glass and input latency of a remote desktop through the local
relay: a desk vsession shares a 1920x1080 Xvfb screen, a client vsession
views and controls it.

Glass to glass: a rectangle filled on the desk's X server until a present of
the client's view shows its colour. Input: a Qt mouse move fed into the
client's view until the desk's X server reports the pointer there. Both as
p50 and p95, beside the pacing the stream keeps (the capture's minimum frame
time and the encoder's poll when nothing changed) and the relay's control-call
round trip, measured in the same run.

    remote_latency.py [VSESSION]   (default: build/release/common/vsession;
                                    the desktop package beside its build)
"""
import ctypes
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
VSESSION = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(ROOT, "build", "release", "common", "vsession"))
PACKAGE = os.path.join(os.path.dirname(os.path.dirname(VSESSION)), "plugins", "desktop", "desktop.plugin")
sys.argv[1:] = [VSESSION, ROOT, PACKAGE]
sys.path.insert(0, os.path.join(ROOT, "relay", "bench"))
sys.path.insert(0, os.path.join(ROOT, "plugins", "desktop", "plugin", "tests"))
import desktop_pair  # noqa: E402
import transports  # noqa: E402

W, H = 1920, 1080
ROUNDS = 60
# The pacing of the stream: the capture delivers at most one frame per
# 100 ms, and the encoder looks again 50 ms after finding nothing changed.
MIN_FRAME_MS, UPDATE_POLL_MS = 100, 50
# Away from the pointer, which starts in the middle and may be drawn in.
RECT = (200, 150, 400, 300)
PROBE = (220, 170)
# Colours every depth the stream may pick carries unchanged.
COLOURS = (0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff, 0xffffff)


class Painter:
    """Fills a rectangle of a display's root window, done once XSync returns."""

    def __init__(self, display):
        x = self.x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XCreateGC.restype = ctypes.c_void_p
        x.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
        x.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
        x.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p] + [ctypes.c_int] * 2 + \
            [ctypes.c_uint] * 2
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = x.XOpenDisplay(display.encode())
        self.root = x.XDefaultRootWindow(self.dpy)
        self.gc = x.XCreateGC(self.dpy, self.root, 0, None)

    def fill(self, colour):
        self.x.XSetForeground(self.dpy, self.gc, colour)
        self.x.XFillRectangle(self.dpy, self.root, self.gc, *RECT)
        self.x.XSync(self.dpy, 0)

    def close(self):
        self.x.XCloseDisplay(self.dpy)


class Bench(desktop_pair.RemoteDesktop):
    W, H = W, H

    def runTest(self):
        pass


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def measure():
    b = Bench()
    b.setUp()
    painter = None
    try:
        subprocess.run(["xsetroot", "-display", b.display, "-solid", "#000000"], check=True)
        desk, client = b.desk_on_display()
        client.send('invoke desktop.request {"control":"true"}')
        prompt = desk.wait_for(lambda l: l.startswith("prompt "), "the consent prompt")
        desk.send('reply %s {"action":"continue","control":"true"}' % prompt.split()[1])
        client.wait_for(lambda l: l.startswith("presented "), "the first view frame")
        client.send("pixel %d %d" % PROBE)
        client.wait_for(lambda l: l == "pixel %d %d 000000" % PROBE, "the probe's first colour")
        painter = Painter(b.display)
        glass = []
        for n in range(ROUNDS + 5):
            colour = COLOURS[n % len(COLOURS)]
            time.sleep(random.uniform(0, 0.2))  # land anywhere in the capture's pacing
            start = time.monotonic()
            painter.fill(colour)
            client.wait_for(lambda l: l == "pixel %d %d %06x" % (PROBE + (colour,)), "the changed colour")
            glass.append((time.monotonic() - start) * 1e3)
        inputs = []
        with desktop_pair.PointerMotion(b.display) as motion:
            for n in range(ROUNDS + 5):
                x, y = 300 + n % 2 * 400, 500
                time.sleep(random.uniform(0, 0.05))
                start = time.monotonic()
                client.send("mouse 5 %d %d 0" % (x, y))
                if not motion.reaches(x, y, 30):
                    raise AssertionError("the desk's pointer did not reach %d,%d" % (x, y))
                inputs.append((time.monotonic() - start) * 1e3)
        reference = transports.call_round_trip(b.relay) / 1e3
        for p in (client, desk):
            p.finish()
    finally:
        if painter:
            painter.close()
        b.tearDown()
        b.doCleanups()
    # The first rounds warm both sides up.
    return glass[5:], inputs[5:], reference


def main():
    for tool in ("Xvfb", "xsetroot", "xdotool", "xwd"):
        if not shutil.which(tool):
            print("remote_latency: %s missing" % tool, file=sys.stderr)
            return 1
    if not os.path.exists(VSESSION) or not os.path.exists(PACKAGE):
        print("remote_latency: no %s or %s (build vsession and desktop_package)" % (VSESSION, PACKAGE),
              file=sys.stderr)
        return 1
    glass, inputs, reference = measure()
    print("glass to glass at %dx%d (X fill -> client present): p50 %.1f ms, p95 %.1f ms over %d" % (
        W, H, statistics.median(glass), percentile(glass, 0.95), len(glass)))
    print("  pacing: capture minimum frame %d ms, update poll %d ms; goal p50 <= %d ms (pacing + 10)" % (
        MIN_FRAME_MS, UPDATE_POLL_MS, MIN_FRAME_MS + UPDATE_POLL_MS + 10))
    print("input (client mouse move -> desk X pointer): p50 %.1f ms, p95 %.1f ms over %d" % (
        statistics.median(inputs), percentile(inputs, 0.95), len(inputs)))
    print("  reference: relay control-call round trip %.2f ms" % reference)
    return 0


if __name__ == "__main__":
    sys.exit(main())
