#!/usr/bin/env python3
"""A desk and a client, each a vsession process, meet by code through the
local relay: both reach "continue" with the peer's version, both notification
files hold the code, peer commands cross, and both come back after the relay
cuts every connection. Around it: a new client takes up the code once the
first left (quit or killed) and none while one is joined; keys of another
installation, a relay with another certificate, a dead relay and one that
never heard of the session each end in one clear error; the usage errors,
dumps without the session's keys, and errors as plain text.

A second pair negotiates the signed "echo" plug-in that the relay lists and
serves: both download, verify, extract and load it, connect its socket,
and 8 MiB sent through it come back unchanged; a remote call reaches the
desk's handler and a remote error keeps its text.
The same package signed only with the development key (echo-dev.plugin
beside ECHO_PACKAGE) loads in a test build and is refused by a release
build (VSESSION_BUILD_KIND=release).

    vsession_pair.py VSESSION SOURCE_DIR ECHO_PACKAGE [TEST ...]
"""
import ctypes
import hashlib
import json
import os
import queue
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

VSESSION = sys.argv[1] if len(sys.argv) > 1 else ""
SOURCE = sys.argv[2] if len(sys.argv) > 2 else ""
ECHO_PACKAGE = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else ""
ECHO_DEV_PACKAGE = os.path.join(os.path.dirname(ECHO_PACKAGE), "echo-dev.plugin")
RELEASE_BUILD = os.environ.get("VSESSION_BUILD_KIND") == "release"
sys.path.insert(0, os.path.join(SOURCE, "relay"))
from tests.relay_fixture import Relay, die_with_parent  # noqa: E402

# Generous: the machine may be shared and the build instrumented.
WAIT = 120
NOTHING_LEFT = "live sessions=0 transports=0 sinks=0 programs=0 sockets=0"


def template_path(path):
    """A folder as a recording name template takes it: "__" there stands
    for one "_", so each "_" of a temporary folder's name is doubled."""
    return path.replace("_", "__")


def wait_for_path(path, timeout=WAIT):
    """Whether path exists, or comes to be within timeout: inotify on its
    folder tells of each new entry."""
    import ctypes
    import select
    libc = ctypes.CDLL(None, use_errno=True)
    in_create, in_moved_to, in_nonblock, in_cloexec = 0x100, 0x80, 0o4000, 0o2000000
    fd = libc.inotify_init1(in_nonblock | in_cloexec)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    try:
        if libc.inotify_add_watch(fd, os.path.dirname(path).encode(), in_create | in_moved_to) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        end = time.monotonic() + timeout
        while not os.path.exists(path):
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return os.path.exists(path)
            try:
                os.read(fd, 65536)
            except BlockingIOError:
                pass
        return True
    finally:
        os.close(fd)


class Peer:
    """One vsession process and the lines it printed; with log_file, a
    program that logs there instead (velmora): the lines of that file."""

    def __init__(self, name, args, home, program=None, log_file=None):
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"),
                   VELMORA_SYSROOT=os.path.join(home, "root"))
        self.name = name
        self.home = home
        self.lines = []
        self.lock = threading.Lock()
        self.fresh = queue.Queue()
        self.touching = False
        self.stderr = open(os.path.join(home, "stderr.txt"), "w+")
        self.proc = subprocess.Popen([program or VSESSION] + args, stdout=subprocess.PIPE, stderr=self.stderr,
                                     stdin=subprocess.PIPE, text=True, env=env, preexec_fn=die_with_parent())
        threading.Thread(target=self._read, daemon=True).start()
        if log_file:
            self.wake = os.pipe()
            threading.Thread(target=self._follow, args=(log_file, self.wake[0]), daemon=True).start()

    def _line(self, line):
        with self.lock:
            self.lines.append(line)
        self.fresh.put(line)

    def _read(self):
        for line in self.proc.stdout:
            self._line(line.rstrip("\n"))
        self.fresh.put(None)

    def _follow(self, path, wake):
        """The log's lines as they are written: read again at each change
        inotify reports in its folder, until close."""
        libc = ctypes.CDLL(None, use_errno=True)
        events = libc.inotify_init1(os.O_CLOEXEC)
        # IN_MODIFY | IN_CREATE | IN_MOVED_TO
        libc.inotify_add_watch(events, os.fsencode(os.path.dirname(path)), 0x002 | 0x100 | 0x080)
        offset, rest = 0, b""
        try:
            while True:
                try:
                    with open(path, "rb") as f:
                        f.seek(offset)
                        data = f.read()
                except FileNotFoundError:
                    data = b""
                offset += len(data)
                *lines, rest = (rest + data).split(b"\n")
                for line in lines:
                    self._line(line.decode(errors="replace"))
                if wake in select.select([events, wake], [], [])[0]:
                    return
                os.read(events, 65536)
        finally:
            os.close(events)
            os.close(wake)

    def wait_for(self, predicate, what, timeout=WAIT):
        """The first line from now on that predicate accepts."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            try:
                line = self.fresh.get(timeout=max(left, 0.01))
            except queue.Empty:
                line = None
                left = 0
            if line is None and (left <= 0 or self.proc.poll() is not None):
                raise AssertionError("%s: no %s within %ds; printed:\n%s\nstderr:\n%s" % (
                    self.name, what, timeout, "\n".join(self.printed()), self.errors()))
            if line is not None and predicate(line):
                return line

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def state_holding(self, text, timeout=WAIT):
        """The first state dump that holds text (or, for a callable, that it
        accepts): dumps again each time the session's state changes."""
        accepts = text if callable(text) else lambda state: text in state
        end = time.monotonic() + timeout
        if not self.touching:
            self.send("touch")
            self.touching = True
        state = None
        while True:
            changed = []

            def is_dump(line):
                if line.startswith("touched"):
                    changed.append(line)
                return line.startswith("state ")
            self.send("dump")
            state = self.wait_for(is_dump, "state dump", max(end - time.monotonic(), 0.01))
            if accepts(state):
                return state
            if not changed:
                try:
                    self.wait_for(lambda l: l.startswith("touched"), "a change",
                                  max(end - time.monotonic(), 0.01))
                except AssertionError:
                    raise AssertionError("%s: no state with %r in %s\nstderr:\n%s" % (
                        self.name, text, state, self.errors())) from None

    def printed(self):
        with self.lock:
            return list(self.lines)

    def stderr_text(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def errors(self):
        """Its standard error and the end of its log, for failure reports."""
        self.stderr.seek(0)
        text = self.stderr.read()[-4000:]
        try:
            with open(os.path.join(self.home, "log.txt"), errors="replace") as f:
                text += "\nlog:\n" + f.read()[-12000:]
        except OSError:
            pass
        return text

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if hasattr(self, "wake"):
            os.write(self.wake[1], b"x")
            os.close(self.wake[1])
            del self.wake
        for f in (self.proc.stdin, self.proc.stdout, self.stderr):
            try:
                f.close()
            except (OSError, ValueError):
                pass

    def finish(self, how="quit"):
        """Its exit status once it ended on how: the "quit" line, the end of
        its input ("eof") or a signal."""
        if self.proc.poll() is None:
            if how == "quit":
                self.send("quit")
            elif how == "eof":
                self.proc.stdin.close()
            else:
                self.proc.send_signal(how)
        try:
            return self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("%s did not end on SIGTERM" % self.name)


def package_entry(path, ticket):
    """The relay's list entry of a package: its properties, size and ticket."""
    with open(path, "rb") as f:
        data = f.read()
    props = {}
    for line in data[:data.index(b"\0")].decode().splitlines():
        key, _, value = line.partition("=")
        props[key] = value
    props.update(size=str(len(data)), download_ticket=ticket, auto_start="true")
    return props


class SessionPair(unittest.TestCase):
    """The relay, session keys and vsession peers of one test."""
    plugins = None
    # The relay's limits where a test needs other than its defaults.
    limits = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vsession-pair-")
        if os.environ.get("VSESSION_KEEP"):
            print("kept", self.dir, file=sys.stderr)
        else:
            self.addCleanup(shutil.rmtree, self.dir, True)
        self.password = secrets.token_hex(12)
        settings = {"users": {"desk-user": self.password}}
        if self.plugins:
            settings.update(self.plugins(self.dir))
        if self.limits:
            settings["limits"] = dict(self.limits)
        self.relay = Relay(settings=settings)
        self.addCleanup(self.relay.stop)
        self.keys = os.path.join(self.dir, "session-keys")
        subprocess.run([os.path.join(SOURCE, "scripts", "gen-session-keys"), self.keys], check=True,
                       stdout=subprocess.DEVNULL)
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            p.close()

    def start(self, mode, *args, name=None, keys=None, program=None):
        """A vsession of mode ("desk" or "client"); name tells several
        clients apart; program runs instead of the built vsession (a copy of
        it elsewhere, say)."""
        name = name or mode
        home = os.path.join(self.dir, name)
        common = ["--relay", "127.0.0.1:%d" % self.relay.port, "--keys", keys or self.keys,
                  "--plugin-folder", os.path.join(home, "plugins"), "--log", os.path.join(home, "log.txt"),
                  "--notification-file", os.path.join(self.dir, name + ".notification")]
        p = Peer(name, [mode] + common + list(args), home, program)
        self.peers.append(p)
        return p

    def desk(self, *args, program=None):
        password_file = os.path.join(self.dir, "password")
        if not os.path.exists(password_file):
            with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(self.password + "\n")
        return self.start("desk", "--user", "desk-user", "--password-file", password_file, *args, program=program)

    def notification(self, mode):
        with open(os.path.join(self.dir, mode + ".notification")) as f:
            return f.read().splitlines()

    def pair(self):
        """A desk that logs in and gets a code, and a client joining with it."""
        password_file = os.path.join(self.dir, "password")
        with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(self.password + "\n")
        desk = self.start("desk", "--user", "desk-user", "--password-file", password_file)
        code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        self.assertRegex(code, r"^\d{9}$")
        return desk, self.start("client", "--code", code), code


class DeskAndClient(SessionPair):
    def test_meet_by_code_and_survive_a_cut(self):
        desk, client, code = self.pair()
        for p in (desk, client):
            p.wait_for(lambda l: l == "status continue", "continue")
            remote = p.wait_for(lambda l: l.startswith("remote "), "peer version")
            self.assertNotEqual(remote.strip(), "remote")
        for mode in ("desk", "client"):
            self.assertIn("1 %s" % code, self.notification(mode), mode)

        desk.send("state before-cut yes")
        client.state_holding('"before-cut"')

        cut_at = {p.name: len(p.printed()) for p in (desk, client)}
        self.relay.admin("kill-conns")
        for p in (desk, client):
            p.wait_for(lambda l: l == "channel broken", "the cut")
        for p in (desk, client):
            p.wait_for(lambda l: l == "channel session_connect", "the way back")
        self.assertTrue(any(s["paired"] for s in self.relay.admin("sessions")), self.relay.admin("sessions"))
        client.send("state after-cut yes")
        desk.state_holding('"after-cut"')
        desk.send("state after-cut-too yes")
        client.state_holding('"after-cut-too"')
        for p in (desk, client):
            self.assertNotIn("status error", p.printed()[cut_at[p.name]:])

        os.kill(desk.proc.pid, signal.SIGUSR1)
        self.assertNotIn(self.password, desk.wait_for(lambda l: l.startswith("state "), "state dump"))
        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())
        for p in (desk, client):
            self.assertEqual(p.printed()[-1], NOTHING_LEFT)
            self.assertNotIn(self.password, "\n".join(p.printed()) + p.errors())
        self.assertEqual(self.notification("desk")[-1], "0 0")

    def meet(self, client_name="client"):
        """A desk and a client joined with its code, both in "continue"."""
        desk = self.desk()
        code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        client = self.start("client", "--code", code, name=client_name)
        for p in (desk, client):
            p.wait_for(lambda l: l == "status continue", "continue")
        return desk, client, code

    def test_a_dump_hides_the_session_keys_and_counts_the_sessions_time(self):
        desk, client, _ = self.meet()
        client.state_holding('"session_duration"')
        sessions = self.relay.admin("sessions")
        self.assertEqual(len(sessions), 1)
        sid = sessions[0]["sid"]
        for p in (desk, client):
            state = p.state_holding('"sid_string"')
            self.assertNotIn(sid, state)
            self.assertIn('"key_string":"***"', state)
            self.assertIn('"sid_string":"***"', state)
        # The duration grows while the two are joined.
        def duration(state):
            return int(state.split('"session_duration":')[1].split(",")[0].split("}")[0])
        first = duration(desk.state_holding('"session_duration"'))
        desk.state_holding(lambda state: duration(state) >= first + 2)
        self.assertEqual(desk.finish(), 0, desk.errors())
        self.assertEqual(client.finish(), 0, client.errors())
        self.assertNotIn(sid, "\n".join(desk.printed() + client.printed()))

    def test_session_keys_missing_or_empty_are_a_usage_error(self):
        empty = os.path.join(self.dir, "empty-keys")
        os.mkdir(empty)
        missing = os.path.join(self.dir, "no-such-folder")
        for folder in (missing, empty):
            p = Peer("client", ["client", "--relay", "127.0.0.1:%d" % self.relay.port, "--code", "123456789",
                                "--keys", folder], os.path.join(self.dir, "usage"))
            self.peers.append(p)
            self.assertEqual(p.proc.wait(timeout=WAIT), 2)
            self.assertIn(folder, p.stderr_text())
            self.assertEqual(p.printed(), [])
        # Nothing reached the relay: no login, no code.
        self.assertEqual(self.relay.admin("stats")["accepted"], 0)

    def test_a_network_failure_at_login_is_a_network_error(self):
        self.relay.admin("cut-call", "33")
        desk = self.desk()
        line = desk.wait_for(lambda l: l.startswith("error ") or l == "status canceled", "the failure")
        self.assertTrue(line.startswith("error "), line)
        self.assertIn("Error connecting to server", line)
        self.assertEqual(desk.proc.wait(timeout=WAIT), 1)
        self.assertNotIn("refused", desk.stderr_text())

    def test_errors_show_as_plain_text_once(self):
        client = self.start("client", "--code", "000000000")
        line = client.wait_for(lambda l: l.startswith("error "), "error")
        self.assertEqual(client.proc.wait(timeout=WAIT), 1)
        self.assertIn("Session does not exist", line)
        for text in (line, client.stderr_text()):
            self.assertNotIn("[output=", text)
            self.assertNotIn("<", text)
        self.assertEqual(len([l for l in client.printed() if l.startswith("error ")]), 1)
        self.assertEqual(client.stderr_text().count("Session does not exist"), 1)

    def test_a_new_client_takes_up_the_code_after_the_first_left(self):
        desk, first, code = self.meet("first")
        for how, name in ((signal.SIGKILL, "second"), ("quit", "third")):
            mark = len(desk.printed())
            if how == "quit":
                self.assertEqual(first.finish(), 0, first.errors())
            else:
                first.proc.send_signal(how)
                first.proc.wait(timeout=WAIT)
            desk.wait_for(lambda l: l == "connection down", "the client gone")
            joined = self.start("client", "--code", code, name=name)
            joined.wait_for(lambda l: l == "status continue", "continue")
            desk.wait_for(lambda l: l == "connection up", "the new client")
            joined.send("state from-%s yes" % name)
            desk.state_holding('"from-%s"' % name)
            desk.send("state to-%s yes" % name)
            joined.state_holding('"to-%s"' % name)
            self.assertNotIn("status error", desk.printed()[mark:])
            first = joined
        if os.environ.get("SHOW"):
            print("\n".join(l for l in desk.printed() if not l.startswith("state")))
        self.assertEqual(first.finish(), 0, first.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())

    def test_the_end_of_the_input_ends_a_session_as_quit_does(self):
        # As when the script that drives them dies: nothing is left running.
        desk, client, _ = self.meet()
        self.assertEqual(client.finish("eof"), 0, client.errors())
        desk.wait_for(lambda l: l == "connection down", "the client gone")
        self.assertEqual(desk.finish("eof"), 0, desk.errors())
        for p in (desk, client):
            p.wait_for(lambda l: l == NOTHING_LEFT, "nothing of the session left")

    def test_a_second_client_is_refused_while_one_is_joined(self):
        desk, client, code = self.meet()
        intruder = self.start("client", "--code", code, name="intruder")
        intruder.wait_for(lambda l: l.startswith("error "), "the refusal")
        self.assertEqual(intruder.proc.wait(timeout=WAIT), 1)
        self.assertNotIn("status continue", intruder.printed())
        # The joined pair never noticed.
        client.send("state still yes")
        desk.state_holding('"still"')
        for p in (desk, client):
            self.assertNotIn("channel broken", p.printed())
        self.assertEqual(client.finish(), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())

    def test_keys_of_another_installation_fail_once_as_a_certificate_error(self):
        other = os.path.join(self.dir, "other-keys")
        subprocess.run([os.path.join(SOURCE, "scripts", "gen-session-keys"), other], check=True,
                       stdout=subprocess.DEVNULL)
        desk = self.desk()
        code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        stranger = self.start("client", "--code", code, name="stranger", keys=other)
        line = stranger.wait_for(lambda l: l.startswith("error "), "the refusal")
        self.assertIn("certificate", line)
        self.assertEqual(stranger.proc.wait(timeout=WAIT), 1)
        printed = stranger.printed()
        self.assertEqual(len([l for l in printed if l.startswith("error ")]), 1, printed)
        self.assertEqual(printed.count("channel broken"), 1, printed)
        self.assertNotIn("status continue", printed)
        # The desk stays for a client of its own installation.
        client = self.start("client", "--code", code)
        for p in (desk, client):
            p.wait_for(lambda l: l == "status continue", "continue")
        self.assertEqual(client.finish(), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())

    def test_a_dead_relay_is_down_at_the_next_watchdog_round_and_a_new_one_ends_the_session(self):
        desk, client, _ = self.meet()
        for p in (desk, client):
            p.wait_for(lambda l: l == "connection up", "up")
        port = self.relay.port
        killed_at = time.monotonic()
        self.relay.proc.kill()
        self.relay.proc.wait()
        for p in (desk, client):
            p.wait_for(lambda l: l == "connection down", "down")
        # The watchdog's round is 20 s; the silence rule alone took 40 to 60.
        self.assertLess(time.monotonic() - killed_at, 30)
        for p in (desk, client):
            p.wait_for(lambda l: l == "channel connect_failed", "a failed reconnect")
        # A relay on the same address that never heard of the session.
        self.relay = Relay("--port", str(port), settings={"users": {"desk-user": self.password}})
        self.addCleanup(self.relay.stop)
        for p in (desk, client):
            line = p.wait_for(lambda l: l.startswith("error "), "the end")
            self.assertIn("no longer knows this session", line)
            self.assertEqual(p.proc.wait(timeout=WAIT), 1)
            self.assertEqual(p.printed()[-1], NOTHING_LEFT)

    def test_a_relay_with_another_certificate_is_refused_by_the_pin(self):
        # The first contact pins the relay's certificate for its address.
        client = self.start("client", "--code", "000000000")
        client.wait_for(lambda l: l.startswith("error "), "error")
        self.assertEqual(client.proc.wait(timeout=WAIT), 1)
        port = self.relay.port
        self.relay.stop()
        self.relay = Relay("--port", str(port), keys="other", settings={"users": {"desk-user": self.password}})
        self.addCleanup(self.relay.stop)
        client = self.start("client", "--code", "000000000")
        line = client.wait_for(lambda l: l.startswith("error "), "the refusal")
        self.assertEqual(client.proc.wait(timeout=WAIT), 1)
        self.assertIn("certificate is not the one pinned", line)
        self.assertIn("key_cs", line)
        self.assertNotIn("start_and_wait", line)

    def test_refused_login_ends_with_an_error(self):
        wrong = os.path.join(self.dir, "wrong")
        with open(wrong, "w") as f:
            f.write("not the password\n")
        desk = self.start("desk", "--user", "desk-user", "--password-file", wrong)
        desk.wait_for(lambda l: l.startswith("error ") or l == "status canceled", "refusal")
        self.assertEqual(desk.proc.wait(timeout=WAIT), 1)
        self.assertIn("vsession: ", desk.stderr_text())

    def test_the_log_is_private_from_its_creation(self):
        desk = self.desk()
        code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        log = os.path.join(self.dir, "desk", "log.txt")
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)
        self.assertEqual(desk.finish(), 0, desk.errors())
        with open(log, errors="replace") as f:
            self.assertIn(code, f.read())
        # A log left readable by others is made private before anything is
        # written to it; a link in its place is refused.
        os.chmod(log, 0o644)
        again = self.desk()
        again.wait_for(lambda l: l.startswith("code "), "code")
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)
        self.assertEqual(again.finish(), 0, again.errors())
        elsewhere = os.path.join(self.dir, "elsewhere.txt")
        with open(elsewhere, "w"):
            pass
        home = os.path.join(self.dir, "linked")
        os.makedirs(home)
        os.symlink(elsewhere, os.path.join(home, "log.txt"))
        linked = self.start("client", "--code", "000000000", name="linked")
        self.assertEqual(linked.proc.wait(timeout=WAIT), 2)
        self.assertIn("log", linked.stderr_text())
        self.assertEqual(os.path.getsize(elsewhere), 0)

    def test_unknown_code_ends_with_an_error(self):
        client = self.start("client", "--code", "000000000")
        client.wait_for(lambda l: l.startswith("error "), "error")
        self.assertEqual(client.proc.wait(timeout=WAIT), 1)
        self.assertIn("vsession: ", client.stderr_text())


class EchoPlugin(SessionPair):
    """The pair with the relay offering the signed echo plug-in."""

    @staticmethod
    def plugins(folder):
        entry = package_entry(ECHO_PACKAGE, "echo-ticket")
        return {"plugins": [entry], "downloads": {"echo-ticket": ECHO_PACKAGE}}

    def invoke(self, peer, path, args):
        peer.send("invoke %s %s" % (path, json.dumps(args)))
        line = peer.wait_for(lambda l: l.startswith(("result ", "failed ")), "answer of " + path)
        return line.partition(" ")[0], line.partition(" ")[2]

    def test_negotiate_load_and_echo(self):
        desk, client, _ = self.pair()
        for p in (desk, client):
            state = json.loads(p.state_holding('"opened":1')[len("state "):])
            self.assertEqual(state["plugins"]["echo"]["status"], "connected", p.name)

        kind, sent = self.invoke(client, "echo.send", {"bytes": 8 << 20})
        self.assertEqual(kind, "result", sent)
        sent_sha = json.loads(sent)["sha256"]
        state = json.loads(client.state_holding('"received":')[len("state "):])
        self.assertEqual(state["echo"]["received"], {"bytes": 8 << 20, "sha256": sent_sha})
        # The same generator as the plug-in's, hashed here.
        x, out = 2463534242, bytearray()
        for _ in range(8 << 20):
            x ^= (x << 13) & 0xFFFFFFFF
            x ^= x >> 17
            x ^= (x << 5) & 0xFFFFFFFF
            out.append(x & 0xFF)
        self.assertEqual(hashlib.sha256(out).hexdigest(), sent_sha)

        kind, answer = self.invoke(client, "message.remote", {"hello": "desk"})
        self.assertEqual(kind, "result", answer)
        self.assertEqual(json.loads(answer), {"side": "desk", "args": {"hello": "desk"}})
        kind, answer = self.invoke(client, "message.remote", {"fail": "no such thing"})
        self.assertEqual((kind, answer), ("failed", "no such thing"))

        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())
        for p in (desk, client):
            self.assertEqual(p.printed()[-1], NOTHING_LEFT, p.name)

    # The plain pair's cases run once, above.
    test_meet_by_code_and_survive_a_cut = None
    test_refused_login_ends_with_an_error = None
    test_unknown_code_ends_with_an_error = None


def echo_invalid(dump):
    """Whether the echo plug-in (not another one on its way) is refused."""
    state = json.loads(dump[len("state "):])
    return state.get("plugins", {}).get("echo", {}).get("status") == "invalid"


class TamperedEcho(EchoPlugin):
    """The relay lists the real package but serves one with a changed byte:
    the package is refused, nothing is extracted or loaded, and the session
    runs on without it."""

    @staticmethod
    def plugins(folder):
        with open(ECHO_PACKAGE, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 0x40
        tampered = os.path.join(folder, "tampered.plugin")
        with open(tampered, "wb") as f:
            f.write(data)
        entry = package_entry(ECHO_PACKAGE, "echo-ticket")
        return {"plugins": [entry], "downloads": {"echo-ticket": tampered}}

    def test_tampered_package_is_refused(self):
        desk, client, _ = self.pair()
        for p in (desk, client):
            state = json.loads(p.state_holding(echo_invalid)[len("state "):])
            self.assertIn("invalid signature", state["plugins"]["echo"].get("error", ""), p.name)
            self.assertNotIn("echo", state)
            for root, _, files in os.walk(os.path.join(self.dir, p.name, "plugins")):
                self.assertNotIn("libecho.so", files, root)
        desk.send("state still-up yes")
        client.state_holding('"still-up"')
        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())
        for p in (desk, client):
            self.assertEqual(p.printed()[-1], NOTHING_LEFT, p.name)

    # The echo case runs once, above.
    test_negotiate_load_and_echo = None


class TamperedCachedEcho(EchoPlugin):
    """A package saved by an earlier session is changed on disk: the next
    session refuses it, downloads it again and loads that; the state shows
    the final result, not the refusal on the way."""

    def test_a_refused_cached_package_is_fetched_again(self):
        desk, client, _ = self.pair()
        for p in (desk, client):
            p.state_holding('"opened":1')
        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())
        size = os.path.getsize(ECHO_PACKAGE)
        for name in ("desk", "client"):
            saved = [os.path.join(root, f) for root, _, files in os.walk(os.path.join(self.dir, name, "plugins"))
                     for f in files if os.path.getsize(os.path.join(root, f)) == size]
            self.assertEqual(len(saved), 1, saved)
            with open(saved[0], "r+b") as f:
                f.seek(size // 2)
                byte = f.read(1)
                f.seek(size // 2)
                f.write(bytes([byte[0] ^ 0x40]))
        desk, client, _ = self.pair()
        for p in (desk, client):
            state = json.loads(p.state_holding('"opened":1')[len("state "):])
            self.assertEqual(state["plugins"]["echo"].get("status"), "connected", p.name)
            self.assertNotIn("error", state["plugins"]["echo"], p.name)
        # Each side fetched the package in both sessions.
        requests = self.relay.admin("downloads")["requests"]
        self.assertEqual(len([r for r in requests if r["name"] == "echo-ticket"]), 4, requests)
        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())

    test_negotiate_load_and_echo = None


class BrokenDownload(EchoPlugin):
    """The relay cuts the first download at 40 %: after the reconnection the
    download goes on from the bytes that had arrived."""

    def test_a_cut_download_resumes(self):
        self.relay.admin("break-download", "40")
        desk, client, _ = self.pair()
        for p in (desk, client):
            p.state_holding('"opened":1')
        downloads = self.relay.admin("downloads")
        size = os.path.getsize(ECHO_PACKAGE)
        self.assertEqual(len(downloads["broken"]), 1, downloads)
        cut = downloads["broken"][0]["at"]
        self.assertEqual(cut, size * 40 // 100)
        self.assertIn({"name": "echo-ticket", "offset": cut}, downloads["requests"])
        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())
        for p in (desk, client):
            self.assertEqual(p.printed()[-1], NOTHING_LEFT, p.name)

    test_negotiate_load_and_echo = None


class DevelopmentKeyEcho(EchoPlugin):
    """The relay serves the package signed only with the development key:
    a release build refuses it as it refuses a tampered one (nothing
    extracted or loaded, the session goes on); a test build loads it."""

    @staticmethod
    def plugins(folder):
        entry = package_entry(ECHO_DEV_PACKAGE, "echo-ticket")
        return {"plugins": [entry], "downloads": {"echo-ticket": ECHO_DEV_PACKAGE}}

    def test_development_key_is_trusted_by_test_builds_only(self):
        desk, client, _ = self.pair()
        for p in (desk, client):
            if not RELEASE_BUILD:
                p.state_holding('"opened":1')
                continue
            state = json.loads(p.state_holding(echo_invalid)[len("state "):])
            self.assertIn("signature", state["plugins"]["echo"].get("error", ""), p.name)
            self.assertNotIn("echo", state)
            for root, _, files in os.walk(os.path.join(self.dir, p.name, "plugins")):
                self.assertNotIn("libecho.so", files, root)
        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())
        for p in (desk, client):
            self.assertEqual(p.printed()[-1], NOTHING_LEFT, p.name)

    test_negotiate_load_and_echo = None


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
