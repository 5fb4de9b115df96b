#!/usr/bin/env python3
"""A video call's capture-to-present delay between two vsession hosts
through the relay, on stand-in cameras, beside its budget from the same
run: one round trip of a control call through the relay, the codec calls
of a frame alone (conversion, VP8 encode, two decodes: the reference of
the video_bench program) and 15 ms.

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
    return 0


if __name__ == "__main__":
    sys.exit(main())
