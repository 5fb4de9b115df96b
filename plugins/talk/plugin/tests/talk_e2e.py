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
Unanswered, the desk's call ends at the ring time-out (both hosts on the
framework's test time scale) with "Call ended - no answer" said by the desk.
The settings page's automatic gain switch raises or leaves quiet speech in
a call as it goes.

The settings page's device tests, on the desk run from a copy of the
application's bundle layout (the program in Contents/MacOS, the bundle's
Resources beside it): the playback test plays the call sound made at build
time once, and the volume action sets the microphone's volume in
PulseAudio.

    talk_e2e.py VSESSION SOURCE_DIR TALK_PACKAGE [TEST ...]
"""
import ctypes
import ctypes.util
import itertools
import json
import math
import os
import queue
import shutil
import subprocess
import sys
import threading
import time
import unittest
import wave

SOURCE = sys.argv[2] if len(sys.argv) > 2 else ""
sys.path.insert(0, os.path.join(SOURCE, "common", "tests"))
sys.path.insert(0, os.path.join(SOURCE, "modules", "tests"))
import rec_reader  # noqa: E402
import ready_line  # noqa: E402
from vsession_pair import SessionPair, package_entry, template_path, WAIT  # noqa: E402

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


def read_wav_part(path, start, count):
    """count samples of a 16-bit mono WAV file from sample start on."""
    with wave.open(path, "rb") as w:
        w.setpos(min(start, w.getnframes()))
        data = w.readframes(count)
    return [int.from_bytes(data[i:i + 2], "little", signed=True) for i in range(0, len(data) - 1, 2)]


def level(samples):
    """The mean power of the samples in dB."""
    return 10 * math.log10(1 + sum(x * x for x in samples) / max(len(samples), 1))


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


class Stream:
    """16-bit 16 kHz mono from parec on a PulseAudio source, kept as it
    arrives: a test waits for what it needs to have been heard."""

    def __init__(self, env, source):
        self.proc = subprocess.Popen(["parec", "-d", source, "--format=s16le", "--rate=16000", "--channels=1",
                                      "--raw", "--latency-msec=20"], stdout=subprocess.PIPE, env=env)
        self.data = bytearray()
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            with self.cv:
                if not chunk:
                    self.ended = True
                    self.cv.notify_all()
                    return
                self.data += chunk
                self.cv.notify_all()

    def samples(self, start=0):
        with self.cv:
            data = bytes(self.data[start * 2:])
        return [int.from_bytes(data[i:i + 2], "little", signed=True) for i in range(0, len(data) - 1, 2)]

    def length(self):
        with self.cv:
            return len(self.data) // 2

    def wait(self, count, timeout=WAIT):
        """Waits until count samples in all have come."""
        with self.cv:
            if not self.cv.wait_for(lambda: len(self.data) // 2 >= count or getattr(self, "ended", False), timeout):
                raise AssertionError("the stream stalled at %d samples" % (len(self.data) // 2))
            if len(self.data) // 2 < count:
                raise AssertionError("the stream ended")

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def bursts(samples, freq):
    """The (start, end) samples of each stretch of blocks mostly at freq."""
    runs, start = [], None
    for i in range(0, len(samples) - BLOCK + 1, BLOCK):
        on = tone_share(samples[i:i + BLOCK], freq) > 0.5
        if on and start is None:
            start = i
        elif not on and start is not None:
            runs.append((start, i))
            start = None
    if start is not None:
        runs.append((start, len(samples)))
    return runs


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

    def start_with_devices(self, mode, env, *args, program=None):
        saved = dict(os.environ)
        os.environ.update(env)
        try:
            if mode == "desk":
                return self.desk(*args, program=program)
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

    def heard(self, peer, path, seconds, timeout=WAIT):
        """The speakers' recording once it holds at least seconds of sound:
        peer's virtual device says "played PATH N" once the file holds N
        whole seconds."""
        def enough(line):
            head, _, n = line.rpartition(" ")
            return head == "played " + path and n.isdigit() and int(n) >= seconds
        if not any(enough(l) for l in peer.printed()):
            peer.wait_for(enough, "%s s of sound in %s" % (seconds, path), timeout)
        return read_wav(path)

    def meet(self, desk_env, client_env, *desk_args, program=None):
        desk = self.start_with_devices("desk", desk_env, *desk_args, program=program)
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
                                 "--on-connect", "recording?record=silent&location=" + template_path(folder))
        accepted = self.call(desk, client)

        # B's speakers opened when it rang, before the accept: A's tone is
        # there within 2 s of their start, so within 2 s of the accept.
        heard_b = self.heard(client, b_out, 3)
        onset = tone_onset(heard_b, 1000)
        self.assertIsNotNone(onset, "no 1 kHz tone at B")
        self.assertLessEqual(onset / RATE, 2.0)
        # A's speakers opened at the request, before the accept.
        heard_a = self.heard(desk, a_out, time.monotonic() - accepted + 3)
        onset_a = tone_onset(heard_a, 700)
        self.assertIsNotNone(onset_a, "no 700 Hz tone at A")

        # The speech follows A's 3 s of tone; 10 s of it, and a second. A
        # busy machine may spoil one pass of the 14 s loop: two are heard.
        heard_b = self.heard(client, b_out, onset / RATE + 29)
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

    def test_the_settings_pages_gain_switch_reaches_the_call(self):
        # Quiet speech far from the desk's microphone, in a 4 s loop: B hears
        # it raised while the automatic gain is on (the setting's default),
        # as it came once the settings page switches it off, raised again
        # once it is back on. Each level is of the last whole loop heard.
        raw = os.path.join(self.dir, "far-raw.wav")
        subprocess.run(["espeak-ng", "-w", raw, "Somebody speaks far from the microphone of the desk."], check=True)
        a_in = os.path.join(self.dir, "a-in.wav")
        self.sox(raw, "-r", str(RATE), "-b", "16", "-c", "1", a_in, "norm", "-6", "vol", "0.05", "pad", "0", "4",
                 "trim", "0", "4")
        silent = os.path.join(self.dir, "b-in.wav")
        self.sox("-n", "-r", str(RATE), "-b", "16", "-c", "1", silent, "trim", "0", "1")
        b_out = os.path.join(self.dir, "b-out.wav")
        desk, client = self.meet({"VELMORA_AUDIO": "virtual", "VELMORA_AUDIO_WAV_IN": a_in,
                                  "VELMORA_AUDIO_WAV_OUT": os.path.join(self.dir, "a-out.wav")},
                                 {"VELMORA_AUDIO": "virtual", "VELMORA_AUDIO_WAV_IN": silent,
                                  "VELMORA_AUDIO_WAV_OUT": b_out})
        self.call(desk, client)
        spoken = level(read_wav(a_in))

        def played():
            """The whole seconds B's speakers hold so far."""
            told = [int(l.rpartition(" ")[2]) for l in client.printed() if l.startswith("played " + b_out + " ")]
            return max(told, default=0)

        def heard_until(accepts, what, seconds=30):
            """The level of the first whole loop, from a second after now
            on, that accepts takes, looked at as each second comes."""
            first = played() + 1
            for end in range(first + 4, first + seconds):
                self.heard(client, b_out, end)
                heard = level(read_wav_part(b_out, (end - 4) * RATE, 4 * RATE))
                if accepts(heard):
                    return heard
            self.fail("%s: not in %d s of sound" % (what, seconds))

        heard_until(lambda l: l >= spoken + 6, "raised by the automatic gain")

        def switch(value):
            desk.send("invoke_process talk.audio_handler " + json.dumps({"action": "auto_gain_changed",
                                                                         "value": value}))
            line = desk.wait_for(lambda l: l.startswith(("result ", "failed ")), "answer of auto_gain_changed")
            self.assertTrue(line.startswith("result "), line)
        switch("0")
        plain = heard_until(lambda l: l <= spoken + 3, "as it came")
        self.assertGreaterEqual(plain, spoken - 6, "the speech is still heard")
        switch("1")
        heard_until(lambda l: l >= plain + 6, "raised again")
        self.end(desk, client)
        self.assertEqual(client.finish(), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())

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

    def feed_and_record(self, env, wav_in):
        """Plays wav_in into "mic" in a loop; what "spk" plays comes as the
        stream returned."""
        player = subprocess.Popen(["sh", "-c", 'while paplay -d mic "$0"; do :; done', wav_in], env=env,
                                  start_new_session=True)
        speakers = Stream(env, "spk.monitor")

        def stop():
            os.killpg(player.pid, 9)
            player.wait()
            speakers.close()
        self.addCleanup(stop)
        return speakers

    def test_a_call_on_pulseaudio_null_sinks(self):
        a_in, b_in = self.make_inputs()
        pulse_a, pulse_b = self.pulse_daemon("a"), self.pulse_daemon("b")
        a_spk = self.feed_and_record(pulse_a, a_in)
        b_spk = self.feed_and_record(pulse_b, b_in)
        desk, client = self.meet(dict(pulse_a, VELMORA_AUDIO="pulse"), dict(pulse_b, VELMORA_AUDIO="pulse"))
        self.call(desk, client)

        def heard(speakers, freq, seconds):
            """The sound from the start once it holds the tone and seconds
            + 4 s after it; the tone is looked for at each new second."""
            onset, looked = None, 0
            end = time.monotonic() + WAIT
            while onset is None:
                if time.monotonic() > end:
                    self.fail("no %d Hz tone in %d s of sound" % (freq, looked // RATE))
                speakers.wait(looked + RATE)
                samples = speakers.samples()
                looked = len(samples)
                onset = tone_onset(samples, freq)
            speakers.wait(onset + (seconds + 4) * RATE)
            return speakers.samples(), onset
        heard(a_spk, 700, 1)
        # Two passes of the loop, as above.
        samples, onset = heard(b_spk, 1000, 26)
        ref = envelope(read_wav(self.speech))
        # The loop may have been anywhere when the call began.
        self.assertGreaterEqual(best_correlation(ref, envelope(samples), onset // BLOCK, len(samples) // BLOCK), 0.8)
        self.end(desk, client)
        self.assertEqual(client.finish(), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())

    def test_an_unanswered_call_ends_at_the_ring_timeout(self):
        # Both processes run four times as fast: the 40 s of ringing take 10.
        silent = os.path.join(self.dir, "silent.wav")
        self.sox("-n", "-r", str(RATE), "-b", "16", "-c", "1", silent, "trim", "0", "1")
        devices = {"VELMORA_AUDIO": "virtual", "VELMORA_AUDIO_WAV_IN": silent}
        desk = self.start_with_devices("desk", dict(devices, VELMORA_AUDIO_WAV_OUT=os.path.join(self.dir, "a.wav")),
                                       "--time-scale", "4")
        code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        client = self.start_with_devices("client", dict(devices, VELMORA_AUDIO_WAV_OUT=os.path.join(self.dir, "b.wav")),
                                         "--code", code, "--time-scale", "4")
        for p in (desk, client):
            p.wait_for(lambda l: l == "status continue", "continue")
            self.state(p, lambda s: "remote" in s.get("talk", {}).get("audio", {}).get("devices", {})
                       .get("playback", {}))
        self.invoke(desk, "talk.handler", {"action": "request_call", "audio": "1"})
        self.call_state(client, "incomingCall")
        rang = time.monotonic()

        def no_answer(s):
            return any("Call ended - no answer" in l.get("text_all", "") for l in s.get("chat", {}).get("lines", []))
        self.state(desk, no_answer)
        # Not before the ring time (40 s at four times the speed).
        self.assertGreaterEqual(time.monotonic() - rang, 9.0)
        self.call_state(desk, "")
        self.call_state(client, "")
        # Only the side that called says that nobody answered; the other
        # side sees that line as its peer's.
        lines = json.loads(client.state_holding("")[len("state "):]).get("chat", {}).get("lines", [])
        said = [l for l in lines if "Call ended - no answer" in l.get("text_all", "")]
        self.assertTrue(all(str(l.get("remote")) in ("1", "true") for l in said), said)
        self.assertEqual(client.finish(), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())

    def bundled_vsession(self):
        """vsession copied into a bundle's layout whose Resources are those
        the build laid out for the application."""
        resources = os.environ.get("VELMORA_BUNDLE_RESOURCES", "")
        self.assertTrue(os.path.isdir(resources), "no application bundle at %r" % resources)
        contents = os.path.join(self.dir, "Velmora.app", "Contents")
        os.makedirs(os.path.join(contents, "MacOS"))
        program = os.path.join(contents, "MacOS", "vsession")
        # A second name of the same file where the folders allow it: the
        # program takes its own path from the name it was started by.
        try:
            os.link(sys.argv[1], program)
        except OSError:
            shutil.copy2(sys.argv[1], program)
        shutil.copytree(resources, os.path.join(contents, "Resources"), symlinks=True)
        return program

    def test_the_device_tests_play_the_bundled_call_sound_and_set_the_volume(self):
        program = self.bundled_vsession()
        pulse = self.pulse_daemon("a")
        speakers = Stream(pulse, "spk.monitor")
        self.addCleanup(speakers.close)
        b_in = os.path.join(self.dir, "b-in.wav")
        self.sox("-n", "-r", str(RATE), "-b", "16", "-c", "1", b_in, "trim", "0", "1")
        # The desk's user chose the hardware devices over the system's voice
        # processing (whose volume stays as it is): the settings in the
        # user's store.
        store = os.path.join(self.dir, "desk", ".kandrel", "Velmora", "talk")
        os.makedirs(store)

        def index(kind, name):
            listed = subprocess.run(["pactl", "list", "short", kind], stdout=subprocess.PIPE, text=True, env=pulse,
                                    check=True).stdout
            return [l.split("\t")[0] for l in listed.splitlines() if l.split("\t")[1] == name][0]
        # Its devices by their ids, as the settings page stores them.
        for key, value in (("system_audio_mode", "false"), ("audio_captures", index("sources", "mic.monitor")),
                           ("audio_playbacks", index("sinks", "spk"))):
            with open(os.open(os.path.join(store, key), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(value)
        desk, client = self.meet(dict(pulse, VELMORA_AUDIO="pulse"),
                                 {"VELMORA_AUDIO": "virtual", "VELMORA_AUDIO_WAV_IN": b_in,
                                  "VELMORA_AUDIO_WAV_OUT": os.path.join(self.dir, "b-out.wav")}, program=program)

        def action(name, value):
            desk.send("invoke_process talk.audio_handler " + json.dumps({"action": name, "value": value}))
            line = desk.wait_for(lambda l: l.startswith(("result ", "failed ")), "answer of " + name)
            self.assertTrue(line.startswith("result "), line)

        # The call sound (425 Hz, 1 s) plays once: nothing more of it in the
        # next ring period of 4 s. parec records from its first sample on,
        # which may come after the meeting.
        speakers.wait(1)
        start = speakers.length()
        action("test_playback_device", "1")
        speakers.wait(start + 6 * RATE)
        heard = bursts(speakers.samples(start), 425)
        self.assertEqual(len(heard), 1, heard)
        self.assertGreater(heard[0][1] - heard[0][0], RATE // 2, heard)

        # The volume action sets the volume of the microphone the capture
        # test opened: PulseAudio says so ("change" on that source) and
        # reads it back.
        events = subprocess.Popen(["pactl", "subscribe"], stdout=subprocess.PIPE, text=True, env=pulse)
        self.addCleanup(lambda: (events.kill(), events.wait(), events.stdout.close()))
        lines = queue.Queue()

        def read_events():
            for line in events.stdout:
                lines.put(line)
            lines.put(None)
        threading.Thread(target=read_events, daemon=True).start()

        def heard_event(what, timeout=WAIT):
            deadline = time.monotonic() + timeout
            while True:
                try:
                    line = lines.get(timeout=max(0, deadline - time.monotonic()))
                except queue.Empty:
                    return False
                if line is None:
                    self.fail("pactl subscribe ended before " + what)
                if what in line:
                    return True
        # pactl says nothing once it is subscribed, and a change made before
        # that is never reported: it listens once it hears one of ours.
        deadline = time.monotonic() + WAIT
        for volume in itertools.cycle(("98%", "99%")):
            subprocess.run(["pactl", "set-sink-volume", "spk", volume], check=True, env=pulse)
            if heard_event("'change' on sink", 1):
                break
            self.assertLess(time.monotonic(), deadline, "pactl subscribe never reported a change")

        def expect_event(what):
            self.assertTrue(heard_event(what), "PulseAudio reported no " + what)
        # The capture test's stream is open before its volume is set: the
        # action answers before PulseAudio has the stream.
        action("test_capture_device", "1")
        expect_event("'new' on source-output")
        action("value_changed_by_handle", "30")
        expect_event("'change' on source ")
        said = subprocess.run(["pactl", "get-source-volume", "mic.monitor"], stdout=subprocess.PIPE, text=True,
                              env=pulse, check=True).stdout
        self.assertIn(" 30% ", said)
        action("test_capture_device", "0")

        self.assertEqual(client.finish(), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())


if __name__ == "__main__":
    if shutil.which("espeak-ng") is None:
        sys.exit("espeak-ng is missing")
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
