#!/usr/bin/env python3
"""A desk and a client, each a vsession process, meet through the local
relay, which lists and serves the signed desktop package: both download,
verify and load it, link its socket, and each side's state shows what the
other announced ("handles" on the session channel, "ready" after it).

With the desk on an Xvfb display of its own: the client asks to view with
control, the desk's user answers the consent prompt (no decision or a
malformed one starts nothing; "continue" does), the desk's streamer process
captures the display and the client's view shows exactly its screen; the
client's mouse moves the desk's X pointer, and "stop" on the view ends the
streamer. While it runs the view publishes its figures in the client
process's state under "debug.performance.vexa" and through the host callback
of the same name, every 100 ms.

    desktop_pair.py VSESSION SOURCE_DIR DESKTOP_PACKAGE [TEST ...]
"""
import ctypes
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(sys.argv[2] if len(sys.argv) > 2 else "", "common", "tests"))
from vsession_pair import NOTHING_LEFT, SessionPair, die_with_parent, package_entry  # noqa: E402
from vrelay.packet import Reader  # noqa: E402

PACKAGE = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else ""


class DesktopPair(SessionPair):
    @staticmethod
    def plugins(folder):
        return {"plugins": [package_entry(PACKAGE, "desktop-ticket")],
                "downloads": {"desktop-ticket": PACKAGE}}

    def test_both_sides_hear_the_announcement(self):
        desk, client, _ = self.pair()
        for p in (desk, client):
            state = json.loads(p.state_holding(
                lambda s: '"can_handle_restart":"true"' in s and '"ready":1' in s)[len("state "):])
            self.assertEqual(state["plugins"]["desktop"]["status"], "connected", p.name)
            remote = state["desktop"]["remote"]
            for key in ("can_handle_admin", "is_admin", "can_handle_unicode", "can_handle_F12", "admin_active",
                        "is_elevated", "can_req_show_control", "can_req_show_hi_color", "can_handle_clipboard",
                        "can_desktop_driver"):
                self.assertEqual(remote[key], "true", (p.name, key))
            self.assertEqual(remote["is_vista"], "false", p.name)
            self.assertEqual(remote["desktop_driver"]["values"], {"0": "Automatic", "2": "Use hooks"}, p.name)
            self.assertEqual(state["desktop"]["whiteboard_timeout"], 10, p.name)
            with open(os.path.join(self.dir, p.name, "log.txt"), errors="replace") as f:
                log = f.read()
            self.assertIn("desktop: remote ver: 10", log, p.name)
            self.assertIn("desktop: channel virtuals basic=true CMD=true RFB=true", log, p.name)
        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())
        for p in (desk, client):
            self.assertEqual(p.printed()[-1], NOTHING_LEFT, p.name)


# The view's figures in their order, each with its description.
FIGURES = {
    "received_bytes": "bytes per second in 2s interval",
    "send_bytes": "bytes per second in 2s interval",
    "update_waits": "avg ms between end frame update to start new update",
    "update_waits_max": "max ms between end frame update to start new update",
    "update_times": "avg ms from first frame byte to last frame byte",
    "update_times_max": "max ms from first frame byte to last frame byte",
    "render_times": "avg ms from end of decode to start of rendering pixels on screen",
    "present_times": "avg ms from start of rendering to swap buffers",
    "render_times_max": "max ms from end of decode to start of rendering pixels on screen",
    "present_times_max": "max ms from start of rendering to swap buffers",
    "rect_times": "max ms for vexa rect decode",
    "fps": "avg. of frames per second in 2s interval",
    "jpeg_pix": "avg. of num. of jpeg decoded pixels per sec in 2s interval",
    "zrle_pix": "avg. of num. of zrle decoded pixels per sec in 2s interval",
}


def read_figures(b):
    """A figures packet: (name, value) pairs in the order written, then
    their count, read from the end."""
    r = Reader(b)
    pairs = []
    for _ in range(r.uint()):
        value = r.int()
        pairs.append((r.str(), value))
    if not r.empty():
        raise ValueError("bytes left before the figures: %r" % r.rest())
    return list(reversed(pairs))


def children(pid):
    """The direct children of a process."""
    kids = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            kids += [int(k) for k in f.read().split()]
    return kids


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(b"\n", 3)
    w, h = map(int, parts[1].split())
    return w, h, parts[3]


def screen_of(display, w, h):
    """The display's root window as R, G, B bytes (xwd of a 24-bit server)."""
    shot = subprocess.run(["xwd", "-root", "-silent", "-display", display], stdout=subprocess.PIPE,
                          check=True).stdout
    header = int.from_bytes(shot[0:4], "big")
    ncolors = int.from_bytes(shot[76:80], "big")
    px = shot[header + 12 * ncolors:]
    out = bytearray(w * h * 3)
    out[0::3] = px[2:w * h * 4:4]
    out[1::3] = px[1:w * h * 4:4]
    out[2::3] = px[0:w * h * 4:4]
    return bytes(out)


class XMotionEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("root", ctypes.c_ulong),
                ("subwindow", ctypes.c_ulong), ("time", ctypes.c_ulong), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("x_root", ctypes.c_int), ("y_root", ctypes.c_int), ("state", ctypes.c_uint),
                ("is_hint", ctypes.c_char), ("same_screen", ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("motion", XMotionEvent), ("pad", ctypes.c_long * 24)]


class PointerMotion:
    """The pointer's moves on a display's root window, as the X server
    reports them: listening has begun when the constructor returns."""
    MOTION_NOTIFY, POINTER_MOTION_MASK = 6, 1 << 6

    def __init__(self, display):
        x = self.x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        for name, args in (("XDefaultRootWindow", [ctypes.c_void_p]),
                           ("XSelectInput", [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]),
                           ("XSync", [ctypes.c_void_p, ctypes.c_int]), ("XPending", [ctypes.c_void_p]),
                           ("XNextEvent", [ctypes.c_void_p, ctypes.c_void_p]),
                           ("XConnectionNumber", [ctypes.c_void_p]), ("XCloseDisplay", [ctypes.c_void_p])):
            getattr(x, name).argtypes = args
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)
        x.XSelectInput(self.dpy, x.XDefaultRootWindow(self.dpy), self.POINTER_MOTION_MASK)
        # Once the server has answered, no move can slip past the selection.
        x.XSync(self.dpy, 0)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.x.XCloseDisplay(self.dpy)

    def reaches(self, want_x, want_y, timeout):
        """Whether the pointer moves to (want_x, want_y) within timeout seconds."""
        event = XEvent()
        end = time.monotonic() + timeout
        while True:
            while self.x.XPending(self.dpy):
                self.x.XNextEvent(self.dpy, ctypes.byref(event))
                if event.type == self.MOTION_NOTIFY and \
                        (event.motion.x_root, event.motion.y_root) == (want_x, want_y):
                    return True
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.x.XConnectionNumber(self.dpy)], [], [], left)[0]:
                return False


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xwd") and shutil.which("xsetroot") and
                     shutil.which("xdotool"), "Xvfb, xwd, xsetroot or xdotool missing")
class RemoteDesktop(SessionPair):
    W, H = 640, 480
    plugins = staticmethod(DesktopPair.plugins)

    def setUp(self):
        super().setUp()
        # Xvfb picks a free display and says which once it is ready; without
        # -noreset it would clear the root's pattern as xsetroot disconnects.
        x = subprocess.Popen(["Xvfb", "-displayfd", "1", "-noreset", "-screen", "0",
                              "%dx%dx24" % (self.W, self.H), "-nolisten", "tcp"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             preexec_fn=die_with_parent())
        self.addCleanup(lambda: (x.kill(), x.wait(), x.stdout.close()))
        self.display = ":" + x.stdout.readline().strip()
        # A plaid of sharp edges: every pixel of the view is checked. Its
        # colours survive every depth the stream may pick.
        subprocess.run(["xsetroot", "-display", self.display, "-mod", "5", "3", "-fg", "#ff0000", "-bg", "#0000ff"],
                       check=True)

    def desk_on_display(self):
        os.environ["DISPLAY"] = self.display
        try:
            desk, client, _ = self.pair()
        finally:
            del os.environ["DISPLAY"]
        desk.send("prompt desktop.streaming_request")
        desk.send("prompt desktop.req_control")
        for p in (desk, client):
            p.state_holding('"ready":1')
        return desk, client

    def test_the_desk_shares_at_once_when_started_to(self):
        os.environ["DISPLAY"] = self.display
        try:
            desk = self.desk("--on-connect", "desktop?show=true")
            code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        finally:
            del os.environ["DISPLAY"]
        client = self.start("client", "--code", code)
        presented = client.wait_for(lambda l: l.startswith("presented "), "the first view frame")
        self.assertEqual(presented.split()[2:], [str(self.W), str(self.H)])
        state = json.loads(desk.state_holding('"active_stream":1')[len("state "):])
        # Started without "control": the viewer only looks.
        self.assertEqual(state["desktop"]["stream"]["id_1"]["options"]["control_mouse"], 0)
        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())

    def ask(self, desk, client):
        """The client's request with control, and the desk's prompt for it."""
        client.send('invoke desktop.request {"control":"true"}')
        client.wait_for(lambda l: l.startswith("result "), "the request's answer")
        prompt = desk.wait_for(lambda l: l.startswith("prompt "), "the consent prompt")
        number, path, args = prompt.split(" ", 3)[1:]
        self.assertEqual(path, "desktop.streaming_request")
        self.assertEqual(json.loads(args)["request_string"], "show_desktop_control")
        return number

    def stop_and_finish(self, desk, client, streamer):
        """"stop" on the client's view ends the desk's streamer and its
        stream; then both sides end cleanly."""
        pidfd = os.pidfd_open(streamer)
        client.send("invoke desktop.view.id_1.stop null")
        self.assertTrue(select.select([pidfd], [], [], 60)[0], "the streamer still runs")
        os.close(pidfd)
        desk.state_holding('"active_stream":0')
        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())

    def test_two_consents_at_once_share_one_stream(self):
        desk, client = self.desk_on_display()
        # Both requests are open before either is answered; both answers then
        # reach the desk in one write and their starts race.
        for _ in range(2):
            client.send('invoke desktop.request {"control":"true"}')
        numbers = [desk.wait_for(lambda l: l.startswith("prompt "), "a consent prompt").split()[1] for _ in range(2)]
        desk.send("\n".join('reply %s {"action":"continue","control":"true"}' % n for n in numbers))
        client.wait_for(lambda l: l.startswith("presented "), "the first view frame")
        desk.state_holding('"active_stream":1')
        streamers = children(desk.proc.pid)
        self.assertEqual(1, len(streamers))

        # "stop" ends the one stream there is: no streamer is left behind.
        self.stop_and_finish(desk, client, streamers[0])
        with open(os.path.join(self.dir, "desk", "log.txt"), errors="replace") as f:
            log = f.read()
        self.assertEqual(1, log.count("rfb stream:"), "streams started")
        self.assertEqual(1, log.count("already streaming"))
        self.assertEqual(desk.printed()[-1], NOTHING_LEFT)

    def test_the_client_views_and_controls_the_desk_screen(self):
        desk, client = self.desk_on_display()

        # No decision, or one the dialog cannot have meant, shares nothing:
        # the desk then answers a third request, so the first two are done.
        for answer in ("{}", '"continue"', '{"action":""}'):
            desk.send("reply %s %s" % (self.ask(desk, client), answer))
        number = self.ask(desk, client)
        with open(os.path.join(self.dir, "desk", "log.txt"), errors="replace") as f:
            self.assertNotIn("streaming_start", f.read())
        self.assertEqual([], children(desk.proc.pid))

        desk.send('reply %s {"action":"continue","control":"true"}' % number)
        presented = client.wait_for(lambda l: l.startswith("presented "), "the first view frame")
        self.assertEqual(presented.split()[2:], [str(self.W), str(self.H)])
        state = json.loads(client.state_holding('"state":"running"')[len("state "):])
        view = state["desktop"]["view"]["id_1"]
        self.assertEqual((view["type"], view["width"], view["height"]), ("view", self.W, self.H))
        self.assertEqual(state["desktop"]["active_view"], 1)
        shot = os.path.join(self.dir, "view.ppm")
        client.send("frame " + shot)
        self.assertEqual(client.wait_for(lambda l: l.startswith("frame "), "the saved view"),
                         "frame %d %d" % (self.W, self.H))
        w, h, got = read_ppm(shot)
        want = screen_of(self.display, self.W, self.H)
        self.assertEqual((w, h), (self.W, self.H))
        # The desk's cursor may be drawn into the picture where it stands.
        same = sum(1 for i in range(0, len(want), 3) if got[i:i + 3] == want[i:i + 3])
        self.assertGreater(same, self.W * self.H - 400, "%d of %d pixels equal" % (same, self.W * self.H))
        streamers = children(desk.proc.pid)
        self.assertEqual(1, len(streamers))
        desk_state = json.loads(desk.state_holding('"active_stream":1')[len("state "):])
        self.assertEqual(desk_state["desktop"]["stream"]["id_1"]["options"]["control_mouse"], 1)

        # Qt's mouse move (type 5) through the client's input proxy.
        with PointerMotion(self.display) as motion:
            client.send("mouse 5 123 77 0")
            self.assertTrue(motion.reaches(123, 77, 60), "the desk's pointer did not move to 123,77")

        # Keys typed into the view reach the X client under the desk's
        # pointer: Qt's key press and release (types 6, 7) of Key_A.
        xev = subprocess.Popen(["stdbuf", "-oL", "xev", "-display", self.display, "-geometry", "200x200+100+50",
                                "-event", "keyboard", "-event", "structure"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (xev.kill(), xev.wait(), xev.stdout.close()))
        for line in xev.stdout:
            if line.startswith("MapNotify"):
                break
        client.send("key 6 65 0 97")
        client.send("key 7 65 0 97")
        typed = ""
        for line in xev.stdout:
            if "keysym 0x61, a)" in line:
                typed = line
                break
        self.assertIn("keysym 0x61, a)", typed)

        # The desk's user takes control back; the viewer asks for it again and,
        # while the desk's user decides, the channel goes on (the monitor
        # choice arrives); "ok" grants it.
        def view_control(value):
            return lambda t: json.loads(t[len("state "):])["desktop"]["view"]["id_1"].get("control") == value
        desk.send('invoke desktop.stream.id_1.control "false"')
        client.state_holding(view_control(0))
        client.send("invoke desktop.view.id_1.request_control null")
        prompt = desk.wait_for(lambda l: l.startswith("prompt ") and " desktop.req_control " in l,
                               "the control request")
        client.send("invoke desktop.view.id_1.monitor 0")
        desk.state_holding('"select_monitor":0')
        desk.send('reply %s {"action":"ok"}' % prompt.split()[1])
        client.state_holding(view_control(1))

        # "stop" on the view ends the stream and the desk's streamer.
        self.stop_and_finish(desk, client, streamers[0])
        for p in (desk, client):
            self.assertEqual(p.printed()[-1], NOTHING_LEFT, p.name)


    def test_a_streamer_that_dies_is_replaced_under_the_same_consent_a_few_times(self):
        desk, client = self.desk_on_display()
        desk.send('reply %s {"action":"continue","control":"true"}' % self.ask(desk, client))
        client.wait_for(lambda l: l.startswith("presented "), "the first view frame")
        client.state_holding('"state":"running"')

        def status(key, value):
            return lambda t: json.loads(t[len("state "):])["desktop"].get(key) == value

        def node(path, key, value):
            def holds(t):
                n = json.loads(t[len("state "):])["desktop"]
                for part in path:
                    n = n.get(part, {})
                return n.get(key) == value
            return holds

        streamers = children(desk.proc.pid)
        self.assertEqual(1, len(streamers))
        for restart in (1, 2, 3):
            os.kill(streamers[0], signal.SIGKILL)
            desk.state_holding(status("streamer_restarts", restart))
            client.state_holding(status("view_status", "restarting"))
            # The killed stream's runner is gone once its streamer is reaped.
            desk.state_holding(node(("stream", "id_%d" % restart), "state", "deleted"))
            # A new stream under the consent given once (no prompt), with the
            # control that was granted: the new view has the desk's size
            # from a new streamer.
            view = client.state_holding(node(("view", "id_%d" % (restart + 1)), "state", "running"))
            self.assertEqual(json.loads(view[len("state "):])["desktop"]["view"]["id_%d" % (restart + 1)]["width"],
                             self.W)
            client.state_holding(status("view_status", "viewing"))
            state = json.loads(desk.state_holding('"active_stream":1')[len("state "):])
            self.assertEqual(state["desktop"]["stream"]["id_%d" % (restart + 1)]["options"]["control_mouse"], 1)
            now = children(desk.proc.pid)
            self.assertEqual(1, len(now))
            self.assertNotEqual(streamers, now)
            streamers = now
        self.assertEqual(1, sum(1 for l in desk.printed() if l.startswith("prompt ")), "asked again")

        # Once more is too often: sharing ends, and both sides say why.
        for p in (desk, client):
            p.send("prompt message.async")
            p.wait_for(lambda l: l == "answering message.async", "the message handler")
        os.kill(streamers[0], signal.SIGKILL)
        for p in (desk, client):
            message = p.wait_for(lambda l: l.startswith("prompt ") and " message.async " in l, "the message")
            self.assertIn("screen streamer ended", json.loads(message.split(" ", 3)[3])["text"], p.name)
            p.send("reply %s {}" % message.split()[1])
        desk.state_holding(status("streamer_restarts", 4))
        client.state_holding(status("view_status", "lost"))
        desk.state_holding('"active_stream":0')
        self.assertEqual([], children(desk.proc.pid))
        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())

    def test_the_view_publishes_its_figures(self):
        desk, client = self.desk_on_display()
        client.send("callback view_id_1")
        desk.send('reply %s {"action":"continue","control":"true"}' % self.ask(desk, client))
        client.wait_for(lambda l: l.startswith("presented "), "the first view frame")
        client.state_holding('"state":"running"')
        client.send("dump debug.performance.vexa")
        node = client.wait_for(lambda l: l.startswith("node debug.performance.vexa "), "the figures' node")
        self.assertEqual(json.loads(node.split(" ", 2)[2]), {"view_id_1": FIGURES})

        # The screen changes, so the figures count what came; each packet
        # holds every figure in ascending name order.
        subprocess.run(["xsetroot", "-display", self.display, "-solid", "#00ff00"], check=True)
        called = []
        while not any(dict(p)["received_bytes"] > 0 and dict(p)["fps"] > 0 for _, p in called) or len(called) < 10:
            line = client.wait_for(lambda l: l.startswith("called view_id_1 "), "the view's figures")
            called.append((time.monotonic(), read_figures(bytes.fromhex(line.split()[2]))))
        for _, figures in called:
            self.assertEqual([name for name, _ in figures], sorted(FIGURES))
            self.assertTrue(all(0 <= v < 2 ** 31 for _, v in figures), figures)
        # Every 100 ms: a scheduled task, neither a burst nor a stall.
        spacing = (called[-1][0] - called[0][0]) / (len(called) - 1)
        self.assertGreater(spacing, 0.05)
        self.assertLess(spacing, 0.5)

        # Switched off, the node's entry goes.
        client.send('invoke desktop.view.id_1.statistics "false"')
        client.wait_for(lambda l: l.startswith("result "), "the statistics switch's answer")
        client.send("dump debug.performance.vexa")
        node = client.wait_for(lambda l: l.startswith("node debug.performance.vexa "), "the figures' node")
        self.assertNotIn("view_id_1", json.loads(node.split(" ", 2)[2]) or {})
        self.stop_and_finish(desk, client, children(desk.proc.pid)[0])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
