#!/usr/bin/env python3
"""A call's capture-to-playback delay between two vsession hosts through
the relay, on the virtual devices, beside its budget from the same run:
the jitter margin (160 ms), two device periods, two 20 ms frames and one
round trip of a control call through the relay, and beside a measured
peer: the same burst played into a PulseAudio null sink "mic" and looped
(module-loopback, its default latency) to a null sink "spk", both
monitors recorded with parec. Each recording's first sample is placed at
the earliest time its bytes could have been taken (arrival time less the
samples so far), so the peer's figure is good to a few milliseconds.

A's microphone plays a 4 s loop with a 1 kHz burst 2 s in; both devices
write the steady-clock time of their first sample (VELMORA_AUDIO_CLOCKS),
so each burst's time at A's microphone and at B's speakers is known.

    call_delay.py [VSESSION [TALK_PACKAGE]]   (default: build/release)
"""
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "common", "tests"))
import bench_hosts  # noqa: E402

VSESSION, PACKAGE = bench_hosts.setup(ROOT, "plugins/talk/talk.plugin", os.path.join(ROOT, "plugins", "talk", "plugin", "tests"))
import talk_e2e  # noqa: E402
import transports  # noqa: E402

LOOP = 4.0
BURST_AT = 2.0
DEVICE_PERIOD_MS = 6  # 320 samples' whole milliseconds at 48 kHz
CALL_SECONDS = 22


class Bench(talk_e2e.Talk):
    def runTest(self):
        pass


def clock(path):
    with open(path + ".clock") as f:
        return int(f.read()) / 1e9


class Recording:
    """parec of a source, with the earliest steady-clock time its first
    sample could have been taken."""

    def __init__(self, env, source):
        self.proc = subprocess.Popen(["parec", "-d", source, "--format=s16le", "--rate=%d" % talk_e2e.RATE,
                                      "--channels=1", "--raw", "--latency-msec=5"], stdout=subprocess.PIPE, env=env)
        self.data = bytearray()
        self.first = float("inf")
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            now = time.monotonic()
            self.data += chunk
            self.first = min(self.first, now - len(self.data) / 2 / talk_e2e.RATE)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join()
        d = bytes(self.data)
        return [int.from_bytes(d[i:i + 2], "little", signed=True) for i in range(0, len(d) - 1, 2)]


def onsets(samples):
    out, at = [], 0
    while True:
        onset = talk_e2e.tone_onset(samples, 1000, at)
        if onset is None:
            return out
        out.append(onset)
        at = onset + talk_e2e.RATE


def pulse_loopback(b, wav):
    """Delays in ms of the burst from the "mic" sink's monitor to the "spk"
    sink's monitor through PulseAudio's loopback."""
    env = b.pulse_daemon("reference")
    subprocess.run(["pactl", "load-module", "module-loopback", "source=mic.monitor", "sink=spk"], check=True,
                   env=env, stdout=subprocess.DEVNULL)
    mic, spk = Recording(env, "mic.monitor"), Recording(env, "spk.monitor")
    player = subprocess.Popen(["sh", "-c", 'while paplay -d mic "$0"; do :; done', wav], env=env,
                              start_new_session=True)
    time.sleep(3 * LOOP)  # a few loops of the burst to be recorded
    os.killpg(player.pid, 9)
    player.wait()
    heard_mic, heard_spk = mic.stop(), spk.stop()
    said = [mic.first + o / talk_e2e.RATE for o in onsets(heard_mic)]
    delays = []
    for o in onsets(heard_spk):
        played = spk.first + o / talk_e2e.RATE
        before = [t for t in said if t <= played]
        if before:
            delays.append((played - before[-1]) * 1e3)
    return delays


def measure():
    b = Bench()
    b.setUp()
    try:
        a_in = os.path.join(b.dir, "a-in.wav")
        b.sox("-n", "-r", "16000", "-b", "16", "-c", "1", a_in, "synth", "0.5", "sine", "1000", "vol", "0.3",
              "pad", str(BURST_AT), str(LOOP - BURST_AT - 0.5))
        a_out, b_out = os.path.join(b.dir, "a-out.wav"), os.path.join(b.dir, "b-out.wav")
        common = {"VELMORA_AUDIO": "virtual", "VELMORA_AUDIO_CLOCKS": "1"}
        desk, client = b.meet(dict(common, VELMORA_AUDIO_WAV_IN=a_in, VELMORA_AUDIO_WAV_OUT=a_out),
                              dict(common, VELMORA_AUDIO_WAV_IN="", VELMORA_AUDIO_WAV_OUT=b_out))
        b.call(desk, client)
        heard = b.heard(client, b_out, CALL_SECONDS)
        mic, speakers = clock(a_in), clock(b_out)
        delays = []
        at = 0
        while True:
            onset = talk_e2e.tone_onset(heard, 1000, at)
            if onset is None:
                break
            played = speakers + onset / talk_e2e.RATE
            # The burst of the loop round just before it was heard.
            rounds = int((played - mic - BURST_AT) // LOOP)
            delays.append((played - (mic + BURST_AT + rounds * LOOP)) * 1e3)
            at = onset + talk_e2e.RATE
        reference = transports.call_round_trip(b.relay)
        b.end(desk, client)
        for p in (desk, client):
            p.finish()
        peer = pulse_loopback(b, a_in)
    finally:
        b.tearDown()
        b.doCleanups()
    return delays, reference, peer


def main():
    for path in (VSESSION, PACKAGE):
        if not os.path.exists(path):
            print("call_delay: no %s (build vsession and velmora_talk_package first)" % path, file=sys.stderr)
            return 1
    delays, rtt_us, peer = measure()
    if not delays:
        print("call_delay: no burst was heard", file=sys.stderr)
        return 1
    budget = 160 + 2 * DEVICE_PERIOD_MS + 2 * 20 + rtt_us / 1e3
    median = statistics.median(delays)
    print("capture to playback through the relay: median %.1f ms, max %.1f ms over %d bursts" % (
        median, max(delays), len(delays)))
    print("  reference: jitter margin 160 ms + 2 device periods %d ms + 2 frames 40 ms + relay round trip "
          "%.2f ms = %.1f ms; ratio %.2f (goal <= 1)" % (2 * DEVICE_PERIOD_MS, rtt_us / 1e3, budget,
                                                         median / budget))
    if peer:
        print("  measured peer: PulseAudio loopback between null sinks, median %.1f ms over %d bursts; "
              "ratio %.2f" % (statistics.median(peer), len(peer), median / statistics.median(peer)))
    else:
        print("  measured peer: PulseAudio loopback heard no burst", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
