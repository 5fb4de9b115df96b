#!/usr/bin/env python3
"""Two vsession hosts meet through the local relay, which serves the signed
`talk` package; each has one GStreamer test camera that draws a gradient with a
white bar moving four pixels a picture (the bar's place is the picture's
number, modulo 80).

A places a video call, B accepts: within 3 s of the first picture B's
remote player shows at least 20 pictures of A's camera at a PSNR of at
least 28 dB against the pattern, their numbers rising, and A's preview
shows them too; the same holds the other way. A's session recording holds
the codec rows of both streams ("opts") before their VP8 frames ("_"),
which `vpxdec` decodes. A's change of the quality B receives to a JPEG row
gives B JPEG pictures that `djpeg` reads; A's end of the call stops B's
camera; a camera plugged in during the call is offered, and unplugging
the one in use moves the capture to it; the settings page's camera test
fills and clears "talk.test.video".

    talk_video_e2e.py VSESSION SOURCE_DIR TALK_PACKAGE [TEST ...]
"""
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest

SOURCE = sys.argv[2] if len(sys.argv) > 2 else ""
sys.path.insert(0, os.path.join(SOURCE, "common", "tests"))
sys.path.insert(0, os.path.join(SOURCE, "modules", "tests"))
sys.path.insert(0, os.path.join(SOURCE, "relay"))
import rec_reader  # noqa: E402
from vrelay.packet import Reader  # noqa: E402
from vsession_pair import SessionPair, package_entry, template_path, WAIT  # noqa: E402

PACKAGE = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else ""
W, H = 320, 240
# The test cameras' rate: their bar moves 4 columns a frame.
FPS = 30


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(b"\n", 3)
    assert parts[0] == b"P6", parts[0]
    w, h = map(int, parts[1].split())
    return w, h, parts[3]


def bar_of(w, h, rgb):
    """The first column of the white bar in the middle row, or None."""
    row = rgb[(h // 2) * w * 3:(h // 2 + 1) * w * 3]
    for x in range(w):
        if min(row[x * 3:x * 3 + 3]) > 200:
            return x
    return None


def pattern(bar, w=W, h=H):
    """The test camera's numbered-bar picture with its bar at column bar, as RGB."""
    out = bytearray(w * h * 3)
    i = 0
    for y in range(h):
        for x in range(w):
            if bar <= x < bar + 8:
                out[i:i + 3] = b"\xff\xff\xff"
            else:
                out[i] = (x + y) & 255
                out[i + 1] = y & 255
                out[i + 2] = x & 255
            i += 3
    return bytes(out)


def luma(rgb):
    return [0.299 * rgb[i] + 0.587 * rgb[i + 1] + 0.114 * rgb[i + 2] for i in range(0, len(rgb), 3)]


def psnr(a, b):
    """Of the luma: the camera's RGB goes to YUV and back by two different
    colour matrices (the conversion's integer one and the VP8 decoder's),
    which shift strong colours by up to 16 levels whatever the codec does.
    The first pixel carries the camera's frame counter, not the pattern."""
    ya, yb = luma(a)[1:], luma(b)[1:]
    err = sum((p - q) * (p - q) for p, q in zip(ya, yb))
    return 99.0 if err == 0 else 10 * math.log10(255 * 255 * len(ya) / err)


class Video(SessionPair):
    @staticmethod
    def plugins(folder):
        return {"plugins": [package_entry(PACKAGE, "talk-ticket")], "downloads": {"talk-ticket": PACKAGE}}

    def camera(self, folder, name, fps=FPS):
        path = os.path.join(folder, name)
        os.makedirs(path)
        with open(os.path.join(path, "name"), "w") as f:
            f.write("Camera " + name)
        with open(os.path.join(path, "fps"), "w") as f:
            f.write(str(fps))
        return path

    def host(self, mode, name, *args):
        cameras = os.path.join(self.dir, "cameras-" + name)
        os.makedirs(cameras)
        self.camera(cameras, "cam1")
        saved = dict(os.environ)
        os.environ.update({"VELMORA_AUDIO": "virtual", "VELMORA_CAMERA_DIR": cameras})
        try:
            peer = self.desk(*args) if mode == "desk" else self.start("client", *args)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        peer.cameras = cameras
        peer.pictures = os.path.join(self.dir, "pictures-" + name)
        os.makedirs(peer.pictures)
        return peer

    def state(self, peer, accepts, timeout=WAIT):
        text = peer.state_holding(lambda s: accepts(json.loads(s[len("state "):])), timeout)
        return json.loads(text[len("state "):])

    def talk(self, peer):
        return self.state(peer, lambda s: True).get("talk", {})

    def invoke(self, peer, path, args):
        peer.send("invoke %s %s" % (path, json.dumps(args)))
        line = peer.wait_for(lambda l: l.startswith(("result ", "failed ")), "answer of " + path)
        self.assertTrue(line.startswith("result "), line)

    def meet(self, *desk_args):
        a = self.host("desk", "a", *desk_args)
        code = a.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        b = self.host("client", "b", "--code", code)
        for p in (a, b):
            p.wait_for(lambda l: l == "status continue", "continue")
            self.state(p, lambda s: s.get("talk", {}).get("video", {}).get("socket_created") == "1")
            p.send("frames vf_ " + p.pictures)
        return a, b

    def call(self, a, b):
        self.invoke(a, "talk.handler", {"action": "request_call", "audio": "1", "video": "1"})
        self.state(b, lambda s: s.get("talk", {}).get("internal_status") == "incomingCall")
        self.invoke(b, "talk.handler", {"action": "accept_call", "type": "video"})
        for p in (a, b):
            self.state(p, lambda s: s.get("talk", {}).get("internal_status") == "callEstablished")

    @staticmethod
    def player(path):
        return os.path.basename(path).rsplit("-", 1)[0]

    @staticmethod
    def saved(line):
        """The file and the present's steady-clock time (seconds, as
        time.monotonic) of a "saved FILE NS" line."""
        path, shown = line[len("saved "):].rsplit(" ", 1)
        return path, int(shown) / 1e9

    def players(self, peer):
        """The players peer saved pictures of so far."""
        return {self.player(self.saved(l)[0]) for l in peer.printed() if l.startswith("saved ")}

    def pictures(self, peer, side, count, skip=(), timeout=WAIT):
        """The next count saved presents of peer's players of side (none of
        those in skip), with the time each was presented."""
        prefix = os.path.join(peer.pictures, "vf_%s_" % side)
        got = []
        end = time.monotonic() + timeout

        def wanted(line):
            return line.startswith("saved " + prefix) and self.player(self.saved(line)[0]) not in skip
        while len(got) < count:
            line = peer.wait_for(wanted, "picture of " + side, max(end - time.monotonic(), 0.01))
            got.append(self.saved(line))
        return got

    def check_stream(self, shots, what):
        """At least 20 pictures within 3 s of the camera's time from the
        first, each close to the pattern, their numbers going forward."""
        bars = []
        for path, _ in shots[:20]:
            w, h, rgb = read_ppm(path)
            self.assertEqual((w, h), (W, H), path)
            bar = bar_of(w, h, rgb)
            self.assertIsNotNone(bar, path)
            self.assertGreaterEqual(psnr(rgb, pattern(bar)), 28.0, path)
            bars.append(bar)
        steps = [(b2 - b1) % W for b1, b2 in zip(bars, bars[1:])]
        self.assertTrue(all(0 < s < W // 2 for s in steps), (what, bars))
        # Counted in camera frames (the bar moves 4 columns a frame), so a
        # loaded machine that reads the pictures late does not fail it.
        self.assertLessEqual(sum(steps) // 4, 3 * FPS, (what, bars))

    def test_a_video_call_both_ways_recorded_then_jpeg_then_ended(self):
        folder = os.path.join(self.dir, "recordings")
        a, b = self.meet("--on-connect", "recording?record=silent&location=" + template_path(folder))
        self.call(a, b)
        # B's watching starts after its own pictures began to flow: take
        # each stream from its player's first picture on.
        self.check_stream(self.pictures(b, "remote", 20), "A to B")
        self.check_stream(self.pictures(a, "local", 20), "A's preview")
        self.check_stream(self.pictures(a, "remote", 20), "B to A")
        self.check_stream(self.pictures(b, "local", 20), "B's preview")

        # A camera plugged in during the call is offered to A's user; A
        # then unplugs the one in use: capture moves to the new one and B's
        # player starts again on its pictures.
        a.send("prompt talk.new_video_dev")
        a.wait_for(lambda l: l.startswith("answering"), "prompt")
        self.camera(a.cameras, "cam2")
        offer = a.wait_for(lambda l: l.startswith("prompt ") and "cam2" in l, "the new camera's offer")
        a.send("reply %s null" % offer.split()[1])
        before = self.players(b)
        shutil.rmtree(os.path.join(a.cameras, "cam1"))
        self.check_stream(self.pictures(b, "remote", 20, skip=before), "A to B on the second camera")

        # A asks for B's pictures in the high-quality JPEG row (id 1 of B's
        # list as A numbered it): B's stream restarts as JPEG.
        self.invoke(a, "talk.video_handler", {"action": "change_quality", "id": "1", "side": "0"})
        self.state(a, lambda s: any(r.get("Using") == "1" and r.get("CodecName") == "libjpeg-normal"
                                    for r in s.get("talk", {}).get("video", {}).get("remoteFormats", [])))
        shots = self.pictures(a, "remote", 2, skip=self.players(a))
        self.assertEqual(read_ppm(shots[-1][0])[:2], (160, 120))

        self.invoke(a, "talk.handler", {"action": "end_call"})
        for p in (a, b):
            self.state(p, lambda s: s.get("talk", {}).get("internal_status") == "")
            self.state(p, lambda s: s.get("talk", {}).get("video", {}).get("camera", {}).get("active") == "0")

        # The settings page's camera test, outside the call: A's camera
        # through the preferred codec into a frame of its own, then cleared.
        def test_video(s):
            return s.get("talk", {}).get("test", {}).get("video", {})
        self.invoke(a, "talk.video_handler", {"action": "test_camera_restart"})
        shown = self.state(a, lambda s: test_video(s).get("camera", {}).get("active") == "1")
        self.assertTrue(test_video(shown)["image"]["local"]["path"].startswith("vf_test_local_"), shown)
        self.invoke(a, "talk.video_handler", {"action": "test_camera_stop"})
        self.state(a, lambda s: test_video(s).get("camera", {}).get("active") == "0"
                   and test_video(s)["image"]["local"] == {"path": "", "width": 0, "height": 0})

        self.assertEqual(b.finish(), 0, b.errors())
        self.assertEqual(a.finish(), 0, a.errors())

        names = os.listdir(folder)
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(folder, names[0]), "rb") as f:
            _, records = rec_reader.read(f.read())
        streams = {r[1]: r[2:] for r in records if r[0] == "C"}
        for side in ("local", "remote"):
            opts = [n for n, names in streams.items() if set(names) == {"video", side, "opts"}]
            frames = [n for n, names in streams.items() if set(names) == {"video", side, "_"}]
            self.assertEqual((len(opts), len(frames)), (1, 1), streams)
            first_opts = next(i for i, r in enumerate(records) if r[0] == "D" and r[1] == opts[0])
            first_frame = next(i for i, r in enumerate(records) if r[0] == "D" and r[1] == frames[0])
            self.assertLess(first_opts, first_frame, side)
            row = Reader(records[first_opts][3]).str_map()
            self.assertEqual(row.get("CodecName"), "vp8-libvpx", row)
            # The VP8 frames up to the first JPEG row, as IVF for vpxdec.
            payloads = []
            for r in records:
                if r[0] == "D" and r[1] == opts[0] and payloads:
                    break
                if r[0] == "D" and r[1] == frames[0]:
                    payloads.append(r[3])
            self.assertGreaterEqual(len(payloads), 20, side)
            ivf = os.path.join(self.dir, side + ".ivf")
            with open(ivf, "wb") as f:
                f.write(b"DKIF" + struct.pack("<HHIHHIIII", 0, 32, 0x30385056, W, H, 10, 1, len(payloads), 0))
                for i, p in enumerate(payloads):
                    f.write(struct.pack("<IQ", len(p), i) + p)
            out = subprocess.run(["vpxdec", "--md5", "--keep-going", ivf], capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stderr)

        # The JPEG pictures B sent after the change: djpeg reads the last.
        jpeg = [r[3] for r in records if r[0] == "D" and streams[r[1]] and "_" in streams[r[1]]
                and r[3][:2] == b"\xff\xd8"]
        self.assertTrue(jpeg, "no JPEG picture recorded")
        path = os.path.join(self.dir, "last.jpg")
        with open(path, "wb") as f:
            f.write(jpeg[-1])
        out = subprocess.run(["djpeg", "-verbose", "-outfile", os.devnull, path], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
