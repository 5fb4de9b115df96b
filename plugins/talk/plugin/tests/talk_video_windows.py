#!/usr/bin/env python3
"""Two velmora windows on an Xvfb of the test's own meet by code through the
local relay, which serves the signed `talk` package; each has a GStreamer test
camera. The desk's page places a video call and the client's page accepts
it (both buttons clicked with xdotool): each window's remote video item
shows the other side's camera, grabbed with `import -window`, at a luma
PSNR of at least 28 dB against the pattern, its bar moving on between two
grabs.

    talk_video_windows.py VSESSION SOURCE_DIR TALK_PACKAGE VELMORA_BUNDLE [TEST ...]
"""
import os
import shutil
import signal
import subprocess
import sys
import unittest

BUNDLE = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else ""
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import talk_video_e2e  # noqa: E402
from talk_video_e2e import W, H, bar_of, pattern, psnr  # noqa: E402
from vsession_pair import Peer, SessionPair  # noqa: E402

# The page tells where in its window it puts its button and the remote
# video item (at its size).
ROOT_PAGE = (320, 80)
# How many frames drawn with the remote video the page tells: the local
# preview's redraws count too, and on a slow machine (a sanitizer under load)
# they come many to one picture of the peer.
FRAMES_TOLD = 600


@unittest.skipUnless(all(shutil.which(p) for p in ("Xvfb", "xdotool", "import")), "Xvfb, xdotool or import missing")
class VideoWindows(SessionPair):
    plugins = staticmethod(talk_video_e2e.Video.plugins)
    camera = talk_video_e2e.Video.camera

    def setUp(self):
        super().setUp()
        x = subprocess.Popen(["Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (x.kill(), x.wait(), x.stdout.close()))
        self.display = ":" + x.stdout.readline().strip()

    def window(self, name, *args):
        """A velmora of its own bundle copy with this run's session keys and
        a camera, its log lines read as they come."""
        home = os.path.join(self.dir, name)
        bundle = os.path.join(home, "Velmora.app")
        # The program is a second name of the built file where the folders
        # allow it (~130 MB a copy under the sanitizers); the rest is copied.
        def link_or_copy(src, dst):
            try:
                os.link(src, dst)
            except OSError:
                shutil.copy2(src, dst)
        shutil.copytree(BUNDLE, bundle, symlinks=True,
                        ignore=lambda folder, names: ["velmora"] if os.path.basename(folder) == "MacOS" else [])
        link_or_copy(os.path.join(BUNDLE, "Contents", "MacOS", "velmora"),
                     os.path.join(bundle, "Contents", "MacOS", "velmora"))
        shutil.rmtree(os.path.join(bundle, "Contents", "Resources", "session_keys"), ignore_errors=True)
        shutil.copytree(self.keys, os.path.join(bundle, "Contents", "Resources", "session_keys"))
        cameras = os.path.join(self.dir, "cameras-" + name)
        os.makedirs(cameras)
        self.camera(cameras, "cam1")
        saved = dict(os.environ)
        os.environ.update({"DISPLAY": self.display, "QT_QPA_PLATFORM": "xcb", "LIBGL_ALWAYS_SOFTWARE": "1",
                           "VELMORA_AUDIO": "virtual", "VELMORA_CAMERA_DIR": cameras})
        try:
            program = os.path.join(bundle, "Contents", "MacOS", "velmora")
            trace = os.path.join(os.path.dirname(program), "trace.out")
            p = Peer(name, ["--proxy-address", "127.0.0.1:%d" % self.relay.port] + list(args), home,
                     program=program, log_file=trace)
            p.trace = trace
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.peers.append(p)
        return p

    def said(self, peer, text):
        """The page's log line that starts with text."""
        return peer.wait_for(lambda l: (" qml: " + text) in l, repr(text)).split(" qml: ", 1)[1]

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), check=True, capture_output=True, text=True,
                              env=dict(os.environ, DISPLAY=self.display)).stdout

    def place(self, peer, x):
        """peer's page window (of the page's size; the program has other
        windows of its name), moved to column x of the screen: the windows
        never overlap, so that the pointer and the grabs meet the one meant."""
        found = self.xdotool("search", "--all", "--onlyvisible", "--pid", str(peer.proc.pid), "--name", "^Velmora$").split()
        pages = [w for w in found if "Geometry: %dx%d" % ROOT_PAGE not in self.xdotool("getwindowgeometry", w)]
        self.assertEqual(len(pages), 1, "page windows of %s among %s" % (peer.name, found))
        self.xdotool("windowmove", "--sync", pages[0], str(x), "0")
        return pages[0]

    def at(self, peer, what):
        """The window position the page logged for what."""
        with open(peer.trace, errors="replace") as f:
            lines = [l for l in f if " qml: %s at " % what in l]
        line = lines[-1] if lines else peer.wait_for(lambda l: " qml: %s at " % what in l, what)
        return tuple(int(n) for n in line.rsplit(" ", 1)[1].split(","))

    def click(self, peer, window):
        self.xdotool("mousemove", "--window", window, *map(str, self.at(peer, "video call button")), "click", "1")

    def grab(self, peer, window, name):
        """The remote video item's pixels in the window, as RGB."""
        path = os.path.join(self.dir, name + ".ppm")
        subprocess.run(["import", "-display", self.display, "-window", window, "-depth", "8", path], check=True)
        w, h, rgb = talk_video_e2e.read_ppm(path)
        x0, y0 = self.at(peer, "remote video")
        self.assertGreaterEqual((w, h), (x0 + W, y0 + H), path)
        return b"".join(rgb[((y0 + y) * w + x0) * 3:((y0 + y) * w + x0 + W) * 3] for y in range(H))

    def check_shown(self, peer, window, name):
        """At each frame the page tells it drew while it shows the peer's
        video, a grab: the first that holds the pattern's bar starts the
        check, a later one with the bar moved on ends it. The player draws
        without a lock while the renderer uploads, so one grab may hold a
        picture torn between two; the next must hold a whole one again."""
        bars = []
        torn = None
        for n in range(FRAMES_TOLD):
            peer.wait_for(lambda l: " qml: video frame " in l, "a frame of the remote video")
            rgb = self.grab(peer, window, "%s-%d" % (name, n))
            bar = bar_of(W, H, rgb)
            # The item's first frames come before the peer's first picture,
            # and the X server's copy of the window can trail the page's
            # swap: until the first picture, a flat area is not yet one.
            if not bars and (bar is None or min(rgb) == max(rgb)):
                continue
            quality = psnr(rgb, pattern(bar)) if bar is not None else 0.0
            if quality < 28.0:
                self.assertIsNone(torn, "%s grabs %s and %d: bar %s at %.1f dB" % (name, torn, n, bar, quality))
                torn = n
                continue
            torn = None
            if not bars or bar != bars[-1]:
                bars.append(bar)
            if len(bars) == 2:
                return
        self.fail("%s: the bar of the peer's picture seen at %s only, in %d frames" % (name, bars, FRAMES_TOLD))

    def test_a_video_call_placed_and_taken_on_the_pages_shows_in_both_windows(self):
        login = os.path.join(self.dir, "desk.cmd")
        with open(os.open(login, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("--username desk-user --password %s\n" % self.password)
        desk = self.window("desk", "--cmd", login)
        code = self.said(desk, "code ").split()[1]
        client = self.window("client", "--connect", code)
        for p in (desk, client):
            self.said(p, "video call button at ")
        desk_window, client_window = self.place(desk, 0), self.place(client, 640)
        self.click(desk, desk_window)
        self.said(client, "call incomingCall")
        self.click(client, client_window)
        for p in (desk, client):
            self.said(p, "call callEstablished")
        self.check_shown(client, client_window, "client")
        self.check_shown(desk, desk_window, "desk")
        # The program ends itself on the signal, past its page's farewell.
        for p in (client, desk):
            p.finish(signal.SIGTERM)
            with open(p.trace, errors="replace") as f:
                self.assertIn(" qml: terminate\n", f.read(), p.name)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[5:])
