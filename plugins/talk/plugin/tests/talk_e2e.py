#!/usr/bin/env python3
"""Two vsession hosts meet through the local relay, which lists and serves
the signed `talk` package; each plays its microphone from a WAV file and
records its speakers into another (the virtual audio devices).

The desk A calls, the client B rings and accepts: both call states run
their course, A's 1 kHz tone reaches B's speakers within 2 s and B's
700 Hz A's, espeak-ng speech from A matches B's playback (envelope
correlation of at least 0.8), and A's end of the call puts the line
"Call ended" in A's chat. A's session recording holds the Speex streams
of both sides, which the system's libspeex decodes back to the tones.

    talk_e2e.py VSESSION SOURCE_DIR TALK_PACKAGE [TEST ...]
"""
import ctypes
import ctypes.util
import json
import math
import os
import shutil
import subprocess
import sys
import time
import unittest
import wave

SOURCE = sys.argv[2] if len(sys.argv) > 2 else ""
sys.path.insert(0, os.path.join(SOURCE, "common", "tests"))
sys.path.insert(0, os.path.join(SOURCE, "modules", "tests"))
import rec_reader  # noqa: E402
import ready_line  # noqa: E402
from vsession_pair import SessionPair, package_entry, WAIT  # noqa: E402

PACKAGE = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else ""
RATE = 16000
BLOCK = 320  # 20 ms
SPEECH = ("Velmora carries this sentence from the desk to the client through the relay, "
          "so that the envelope of what is heard can be compared with what was said.")


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert (w.getsampwidth(), w.getnchannels()) == (2, 1), path
        data = w.readframes(w.getnframes())
    return [int.from_bytes(data[i:i + 2], "little", signed=True) for i in range(0, len(data) - 1, 2)]


def tone_share(block, freq):
    """The share of the block's energy at freq (Goertzel), 0 for silence."""
    k = 2 * math.cos(2 * math.pi * freq / RATE)
    s1 = s2 = 0.0
    energy = 0.0
    for x in block:
        s1, s2 = x + k * s1 - s2, s1
        energy += x * x
    if energy < len(block) * 100 ** 2:
        return 0.0
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    return 2 * power / (len(block) * energy)


def tone_onset(samples, freq, start=0):
    """The first sample of three 20 ms blocks in a row that are mostly freq."""
    run = 0
    for i in range(start, len(samples) - BLOCK, BLOCK):
        run = run + 1 if tone_share(samples[i:i + BLOCK], freq) > 0.5 else 0
        if run == 3:
            return i - 2 * BLOCK
    return None


def envelope(samples):
    """The loudness of each 20 ms block in dB: the automatic gain control
    evens out levels, loudness keeps the shape of the speech."""
    return [10 * math.log10(1 + sum(x * x for x in samples[i:i + BLOCK]) / BLOCK)
            for i in range(0, len(samples) - BLOCK + 1, BLOCK)]


def pearson(a, b):
    n = len(a)
    ma, mb = sum(a) / n, sum(b) / n
    cov = sum((x - ma) * (y - mb) for x, y in zip(a, b))
    va = sum((x - ma) ** 2 for x in a)
    vb = sum((y - mb) ** 2 for y in b)
    return cov / math.sqrt(va * vb) if va and vb else 0.0


def best_correlation(ref, heard, first, last):
    """The envelope correlation of ref against heard at the best block lag
    from first to last. The jitter buffer may shift the sound by a few
    blocks while it plays: each 2 s piece is aligned again within 200 ms
    of that lag before the whole is compared."""
    best, lag = -1.0, None
    for at in range(max(first, 0), min(last, len(heard) - len(ref)) + 1):
        c = pearson(ref, heard[at:at + len(ref)])
        if c > best:
            best, lag = c, at
    if lag is None:
        return best
    aligned = []
    for start in range(0, len(ref), 100):
        piece = ref[start:start + 100]
        shifts = [s for s in range(-10, 11) if 0 <= lag + start + s and lag + start + s + len(piece) <= len(heard)]
        shift = max(shifts, key=lambda s: pearson(piece, heard[lag + start + s:lag + start + s + len(piece)]))
        aligned.extend(heard[lag + start + shift:lag + start + shift + len(piece)])
    return max(best, pearson(ref, aligned))


class Speex:
    """The system's libspeex, wideband, through ctypes."""

    def __init__(self):
        lib = ctypes.CDLL(ctypes.util.find_library("speex") or "libspeex.so.1")
        lib.speex_lib_get_mode.restype = ctypes.c_void_p
        lib.speex_decoder_init.restype = ctypes.c_void_p
        lib.speex_decoder_init.argtypes = [ctypes.c_void_p]
        lib.speex_decode_int.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        lib.speex_bits_read_from.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib = lib
        self.state = lib.speex_decoder_init(lib.speex_lib_get_mode(1))
        self.bits = ctypes.create_string_buffer(256)
        lib.speex_bits_init(self.bits)

    def decode(self, payload):
        """Samples of the length-prefixed records; a shorter tail is not one."""
        out = []
        pos = 0
        pcm = (ctypes.c_short * 320)()
        while len(payload) - pos >= 5:
            n = int.from_bytes(payload[pos:pos + 4], "little", signed=True)
            frame = payload[pos + 4:pos + 4 + n]
            assert 0 < n == len(frame), (n, len(frame))
            self.lib.speex_bits_read_from(self.bits, frame, n)
            self.lib.speex_decode_int(self.state, self.bits, pcm)
            out.extend(pcm)
            pos += 4 + n
        return out


class Talk(SessionPair):
    @staticmethod
    def plugins(folder):
        return {"plugins": [package_entry(PACKAGE, "talk-ticket")], "downloads": {"talk-ticket": PACKAGE}}

    def sox(self, *args):
        subprocess.run(["sox", "-q", "-V1"] + list(args), check=True)

    def make_inputs(self):
        tone_a = os.path.join(self.dir, "tone-a.wav")
        self.sox("-n", "-r", str(RATE), "-b", "16", "-c", "1", tone_a, "synth", "3", "sine", "1000", "vol", "0.3")
        raw = os.path.join(self.dir, "speech-raw.wav")
        subprocess.run(["espeak-ng", "-w", raw, SPEECH], check=True)
        self.speech = os.path.join(self.dir, "speech.wav")
        self.sox(raw, "-r", str(RATE), "-b", "16", "-c", "1", self.speech, "norm", "-6", "pad", "0", "10", "trim", "0", "10")
        quiet = os.path.join(self.dir, "quiet.wav")
        self.sox("-n", "-r", str(RATE), "-b", "16", "-c", "1", quiet, "trim", "0", "1")
        a_in = os.path.join(self.dir, "a-in.wav")
        self.sox(tone_a, self.speech, quiet, a_in)
        b_in = os.path.join(self.dir, "b-in.wav")
        self.sox("-n", "-r", str(RATE), "-b", "16", "-c", "1", b_in, "synth", "30", "sine", "700", "vol", "0.3")
        return a_in, b_in

    def start_with_devices(self, mode, env, *args):
        saved = dict(os.environ)
        os.environ.update(env)
        try:
            if mode == "desk":
                return self.desk(*args)
            return self.start("client", *args)
        finally:
            os.environ.clear()
            os.environ.update(saved)

    def state(self, peer, accepts, timeout=WAIT):
        text = peer.state_holding(lambda s: accepts(json.loads(s[len("state "):])), timeout)
        return json.loads(text[len("state "):])

    def call_state(self, peer, wanted):
        self.state(peer, lambda s: s.get("talk", {}).get("internal_status") == wanted)

    def invoke(self, peer, path, args):
        peer.send("invoke %s %s" % (path, json.dumps(args)))
        line = peer.wait_for(lambda l: l.startswith(("result ", "failed ")), "answer of " + path)
        self.assertTrue(line.startswith("result "), line)

    def heard(self, path, seconds, timeout=WAIT):
        """The speakers' recording once it holds at least seconds of sound."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                samples = read_wav(path)
                if len(samples) >= seconds * RATE:
                    return samples
            except (OSError, EOFError, wave.Error):
                pass
            time.sleep(0.2)
        self.fail("%s never held %s s" % (path, seconds))

    def meet(self, desk_env, client_env, *desk_args):
        desk = self.start_with_devices("desk", desk_env, *desk_args)
        code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        client = self.start_with_devices("client", client_env, "--code", code)
        for p in (desk, client):
            p.wait_for(lambda l: l == "status continue", "continue")
            # Both audio sockets are open once each heard the other's "init".
            self.state(p, lambda s: "remote" in s.get("talk", {}).get("audio", {}).get("devices", {})
                       .get("playback", {}))
        return desk, client

    def call(self, desk, client):
        """The desk calls, the client accepts: the time of the accept."""
        self.invoke(desk, "talk.handler", {"action": "request_call", "audio": "1"})
        self.call_state(desk, "requestCall")
        self.call_state(client, "incomingCall")
        self.invoke(client, "talk.handler", {"action": "accept_call", "type": "audio"})
        accepted = time.monotonic()
        self.call_state(client, "callEstablished")
        self.call_state(desk, "callEstablished")
        return accepted

    def end(self, desk, client):
        self.invoke(desk, "talk.handler", {"action": "end_call"})
        self.call_state(desk, "")
        self.call_state(client, "")
        self.state(desk, lambda s: any("Call ended" in l.get("text_all", "")
                                       for l in s.get("chat", {}).get("lines", [])))

    def test_a_call_carries_tones_and_speech_both_ways_and_is_recorded(self):
        a_in, b_in = self.make_inputs()
        a_out = os.path.join(self.dir, "a-out.wav")
        b_out = os.path.join(self.dir, "b-out.wav")
        folder = os.path.join(self.dir, "recordings")
        desk, client = self.meet({"VELMORA_AUDIO": "virtual", "VELMORA_AUDIO_WAV_IN": a_in, "VELMORA_AUDIO_WAV_OUT": a_out},
                                 {"VELMORA_AUDIO": "virtual", "VELMORA_AUDIO_WAV_IN": b_in, "VELMORA_AUDIO_WAV_OUT": b_out},
                                 "--on-connect", "recording?record=silent&location=" + folder)
        accepted = self.call(desk, client)

        # B's speakers opened when it rang, before the accept: A's tone is
        # there within 2 s of their start, so within 2 s of the accept.
        heard_b = self.heard(b_out, 3)
        onset = tone_onset(heard_b, 1000)
        self.assertIsNotNone(onset, "no 1 kHz tone at B")
        self.assertLessEqual(onset / RATE, 2.0)
        # A's speakers opened at the request, before the accept.
        heard_a = self.heard(a_out, time.monotonic() - accepted + 3)
        onset_a = tone_onset(heard_a, 700)
        self.assertIsNotNone(onset_a, "no 700 Hz tone at A")

        # The speech follows A's 3 s of tone; 10 s of it, and a second. A
        # busy machine may spoil one pass of the 14 s loop: two are heard.
        heard_b = self.heard(b_out, onset / RATE + 29)
        ref = envelope(read_wav(self.speech))
        corr = best_correlation(ref, envelope(heard_b), onset // BLOCK, len(heard_b) // BLOCK)
        self.assertGreaterEqual(corr, 0.8)

        self.end(desk, client)

        self.assertEqual(client.finish(), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())
        names = os.listdir(folder)
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(folder, names[0]), "rb") as f:
            _, records = rec_reader.read(f.read())
        streams = {r[1]: r[2:] for r in records if r[0] == "C"}
        speex = Speex()
        for side, freq in (("local", 1000), ("remote", 700)):
            numbers = [n for n, names in streams.items() if "speex" in names and side in names]
            self.assertEqual(len(numbers), 1, streams)
            decoded = []
            for r in records:
                if r[0] == "D" and r[1] == numbers[0]:
                    decoded.extend(speex.decode(r[3]))
            self.assertIsNotNone(tone_onset(decoded, freq), side)

    def pulse_daemon(self, name):
        """A private PulseAudio server with the null sinks "mic" (what the
        host hears, from its monitor) and "spk" (what it plays)."""
        folder = os.path.join(self.dir, "pulse-" + name)
        os.makedirs(os.path.join(folder, "rt"), mode=0o700)
        socket_path = os.path.join(folder, "native")
        env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(folder, "rt"), HOME=folder)
        daemon = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
             "--log-target=stderr", "--log-level=info",
             "-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % socket_path,
             "-L", "module-null-sink sink_name=mic", "-L", "module-null-sink sink_name=spk"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", env=env,
            start_new_session=True)

        def stop():
            daemon.kill()
            daemon.wait()
        self.addCleanup(stop)
        server = "unix:" + socket_path
        # Ready when it says so; its output goes on into the log.
        if not ready_line.wait_ready(daemon, "Daemon startup complete", os.path.join(folder, "log.txt")):
            self.fail("pulseaudio did not start")
        env = dict(os.environ, PULSE_SERVER=server)
        subprocess.run(["pactl", "set-default-sink", "spk"], check=True, env=env)
        subprocess.run(["pactl", "set-default-source", "mic.monitor"], check=True, env=env)
        return env

    def feed_and_record(self, env, wav_in, raw_out):
        """Plays wav_in into "mic" in a loop and records "spk" as raw
        16-bit 16 kHz mono."""
        player = subprocess.Popen(["sh", "-c", 'while paplay -d mic "$0"; do :; done', wav_in], env=env,
                                  start_new_session=True)
        out = open(raw_out, "wb")
        recorder = subprocess.Popen(["parec", "-d", "spk.monitor", "--format=s16le", "--rate=16000",
                                     "--channels=1", "--raw"], stdout=out, env=env)

        def stop():
            os.killpg(player.pid, 9)
            player.wait()
            recorder.kill()
            recorder.wait()
            out.close()
        self.addCleanup(stop)

    def test_a_call_on_pulseaudio_null_sinks(self):
        a_in, b_in = self.make_inputs()
        pulse_a, pulse_b = self.pulse_daemon("a"), self.pulse_daemon("b")
        a_raw, b_raw = os.path.join(self.dir, "a-spk.raw"), os.path.join(self.dir, "b-spk.raw")
        self.feed_and_record(pulse_a, a_in, a_raw)
        self.feed_and_record(pulse_b, b_in, b_raw)
        desk, client = self.meet(dict(pulse_a, VELMORA_AUDIO="pulse"), dict(pulse_b, VELMORA_AUDIO="pulse"))
        self.call(desk, client)

        def heard(path, freq, seconds):
            end = time.monotonic() + WAIT
            while time.monotonic() < end:
                with open(path, "rb") as f:
                    data = f.read()
                samples = [int.from_bytes(data[i:i + 2], "little", signed=True) for i in range(0, len(data) - 1, 2)]
                onset = tone_onset(samples, freq)
                if onset is not None and len(samples) >= onset + (seconds + 4) * RATE:
                    return samples, onset
                time.sleep(0.5)
            self.fail("no %d Hz tone in %s" % (freq, path))
        heard(a_raw, 700, 1)
        # Two passes of the loop, as above.
        samples, onset = heard(b_raw, 1000, 26)
        ref = envelope(read_wav(self.speech))
        # The loop may have been anywhere when the call began.
        self.assertGreaterEqual(best_correlation(ref, envelope(samples), onset // BLOCK, len(samples) // BLOCK), 0.8)
        self.end(desk, client)
        self.assertEqual(client.finish(), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())


if __name__ == "__main__":
    if shutil.which("espeak-ng") is None:
        sys.exit("espeak-ng is missing")
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
