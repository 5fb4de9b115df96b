#!/usr/bin/env python3
"""A video call's capture-to-present delay between two vsession hosts
through the relay, on stand-in cameras, beside its budget from the same
run: one round trip of a control call through the relay, the codec calls
of a frame alone (conversion, VP8 encode, two decodes: the reference of
the video_bench program) and 15 ms; and beside a measured peer, the
closest one this machine runs: a GStreamer pipeline of the same picture
size and rate, a live test source, VP8 at the realtime deadline, RTP over
UDP on loopback, decoded, timed from the source's push to the decoder's
output by the pipeline's own debug log (one process, one clock). It has
no relay, jitter handling or present, so it is the floor of such a call.

A's camera writes the steady-clock time its frame 0 was due
(VELMORA_CAMERA_CLOCKS); frame n is due n periods later and carries its
number modulo 80 in the place of its bar, so each picture B's remote player
presents is matched with the latest due frame of that number before it. A
picture counts as shown at its present, as vsession stamps it; the file
vsession then writes for this script is no part of the delay.

    video_delay.py [VSESSION [TALK_PACKAGE]]   (default: build/release)
"""
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile

# The programs from the arguments, and the test kit's import paths, as the
# call delay benchmark takes them.
from call_delay import PACKAGE, VSESSION  # noqa: E402
import talk_video_e2e  # noqa: E402
import transports  # noqa: E402

# The codec reference is the video_bench program of the same build.
CODEC_BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(VSESSION))), "bench", "video_bench")

FPS = talk_video_e2e.FPS
PERIOD = 1e6 // FPS / 1e6  # the camera's whole microseconds
BARS = talk_video_e2e.W // 4  # the bar comes back to its place every 80 frames
PICTURES = 150
MARGIN_MS = 15


class Bench(talk_video_e2e.Video):
    def runTest(self):
        pass

    def host(self, mode, name, *args):
        clocks = os.path.join(self.dir, "clocks-" + name)
        os.makedirs(clocks)
        saved = os.environ.get("VELMORA_CAMERA_CLOCKS")
        os.environ["VELMORA_CAMERA_CLOCKS"] = clocks
        try:
            peer = super().host(mode, name, *args)
        finally:
            if saved is None:
                del os.environ["VELMORA_CAMERA_CLOCKS"]
            else:
                os.environ["VELMORA_CAMERA_CLOCKS"] = saved
        peer.clocks = clocks
        return peer


def measure():
    b = Bench()
    b.setUp()
    try:
        a, client = b.meet()
        b.call(a, client)
        shots = b.pictures(client, "remote", PICTURES)
        with open(os.path.join(a.clocks, "cam1")) as f:
            first_due = int(f.read()) / 1e9
        delays = []
        for path, shown in shots:
            if shown < first_due:
                continue  # a picture of an earlier start of the camera
            w, h, rgb = talk_video_e2e.read_ppm(path)
            bar = talk_video_e2e.bar_of(w, h, rgb)
            if bar is None:
                continue
            number = bar // 4
            due = first_due + number * PERIOD
            due += ((shown - due) // (BARS * PERIOD)) * BARS * PERIOD
            delays.append((shown - due) * 1e3)
        reference = transports.call_round_trip(b.relay)
        b.invoke(a, "talk.handler", {"action": "end_call"})
        for p in (a, client):
            p.finish()
    finally:
        b.tearDown()
        b.doCleanups()
    return delays, reference


def codec_ms():
    """The codec calls of one frame alone, in milliseconds."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([CODEC_BENCH, "--benchmark_filter=^reference/call_frame", "--benchmark_out=" + out.name,
                        "--benchmark_out_format=json"], stdout=subprocess.DEVNULL, check=True)
        run = json.load(out)["benchmarks"][0]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
    return run["real_time"] * scale


def gstreamer_ms(frames=150):
    """Per-frame delays in ms of the GStreamer VP8-over-RTP loopback pipe."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    caps = "video/x-raw,width=%d,height=%d,framerate=%d/1" % (talk_video_e2e.W, talk_video_e2e.H, FPS)
    pipe = ("videotestsrc is-live=true pattern=ball num-buffers=%d ! %s ! identity name=cap silent=false ! "
            "vp8enc deadline=1 ! rtpvp8pay ! udpsink host=127.0.0.1 port=%d sync=false async=false "
            "udpsrc address=127.0.0.1 port=%d caps=application/x-rtp,media=(string)video,"
            "encoding-name=(string)VP8,clock-rate=(int)90000,payload=(int)96 ! rtpvp8depay ! vp8dec ! "
            "identity name=show silent=false ! fakesink sync=false async=false" % (frames, caps, port, port))
    env = dict(os.environ, GST_DEBUG="identity:7", GST_DEBUG_NO_COLOR="1")
    # The receiving half never sees the end of the stream: the run is cut
    # a few seconds after the last picture is due.
    try:
        run = subprocess.run(["timeout", str(3 + frames // FPS), "gst-launch-1.0", "-q"] + pipe.split(), env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    except FileNotFoundError:
        return []
    seen = {"cap": [], "show": []}
    line = re.compile(r"^(\d+):(\d+):(\d+\.\d+) .*<(cap|show)> chain")
    for l in run.stderr.splitlines():
        m = line.match(l)
        if m:
            seen[m.group(4)].append(int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3)))
    # Loopback loses nothing: the nth picture out is the nth one in.
    return [(out - into) * 1e3 for into, out in zip(seen["cap"], seen["show"])]


def main():
    for path in (VSESSION, PACKAGE, CODEC_BENCH):
        if not os.path.exists(path):
            print("video_delay: no %s (build vsession, velmora_talk_package and video_bench first)" % path,
                  file=sys.stderr)
            return 1
    delays, rtt_us = measure()
    if not delays:
        print("video_delay: no picture of A's camera was shown", file=sys.stderr)
        return 1
    codec = codec_ms()
    budget = rtt_us / 1e3 + codec + MARGIN_MS
    median = statistics.median(delays)
    print("video capture to present through the relay: p50 %.1f ms, max %.1f ms over %d pictures" % (
        median, max(delays), len(delays)))
    print("  reference: relay round trip %.2f ms + codec calls %.2f ms + %d ms = %.1f ms; ratio %.2f (goal <= 1)"
          % (rtt_us / 1e3, codec, MARGIN_MS, budget, median / budget))
    peer = gstreamer_ms()
    if peer:
        print("  measured peer: GStreamer VP8 over RTP/UDP loopback, p50 %.1f ms over %d pictures; ratio %.2f"
              % (statistics.median(peer), len(peer), median / statistics.median(peer)))
    else:
        print("  measured peer: the GStreamer pipe did not run", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
