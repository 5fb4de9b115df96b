#!/usr/bin/env python3
"""The application's pages as a person meets them: two velmora programs on
Xvfb servers of their own meet through the local relay (which serves the
signed desktop package). The desk's home shows its code; xdotool types it,
spaced as it is read out, into the client's join page and presses Enter;
the desk's home says who has joined; the client asks to view, the desk's
consent window allows with Enter and the home then shows the "being viewed
and controlled" indicator. What the pages say is read from their log (the
status lines and the page names), what they show from screenshots
(`import`, `compare -metric AE`). A German environment shows the same
pages in the bundle's language pack; failures to join read as the failure
they are.

    pages_gui.py VSESSION SOURCE_DIR DESKTOP_PACKAGE VELMORA_BUNDLE [TEST ...]
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

DESKTOP = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else ""
BUNDLE = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else ""
SOURCE = sys.argv[2] if len(sys.argv) > 2 else ""
sys.path.insert(0, os.path.join(SOURCE, "common", "tests"))
from vsession_pair import Peer, SessionPair, package_entry  # noqa: E402

PAGES = os.path.join(SOURCE, "qml_velmora", "bundle")
GERMAN = os.path.join(SOURCE, "qml_velmora", "languages", "de.txt")
TOOLS = ("Xvfb", "xdotool", "import", "compare")


def qml_texts():
    """(file name, text) of every qsTr in the bundle's pages and library."""
    found = set()
    for folder, _, names in os.walk(PAGES):
        for name in names:
            if name.endswith(".qml"):
                with open(os.path.join(folder, name)) as f:
                    for text in re.findall(r'qsTr\("((?:[^"\\]|\\.)*)"\)', f.read()):
                        found.add((name[:-4], text))
    return found


def pack_texts():
    with open(GERMAN) as f:
        rows = [l.rstrip("\n").split("\t") for l in f if l.strip() and not l.startswith("#")]
    return {(r[0], r[1]): r[2] for r in rows if r[0] != "LANGUAGE"}


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "Xvfb, xdotool or ImageMagick missing")
class Pages(SessionPair):
    plugins = staticmethod(lambda folder: {"plugins": [package_entry(DESKTOP, "desktop-ticket")],
                                           "downloads": {"desktop-ticket": DESKTOP}})

    def setUp(self):
        super().setUp()
        self.displays = {}

    def display(self, name):
        if name not in self.displays:
            x = subprocess.Popen(["Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1024x768x24", "-nolisten",
                                  "tcp"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.addCleanup(lambda: (x.kill(), x.wait(), x.stdout.close()))
            self.displays[name] = ":" + x.stdout.readline().strip()
        return self.displays[name]

    def window(self, name, *args, env=None, relay=True):
        """A velmora of its own bundle copy with this run's session keys, on
        the Xvfb named after it; its log lines read as they come."""
        home = os.path.join(self.dir, name)
        bundle = os.path.join(home, "Velmora.app")
        shutil.copytree(BUNDLE, bundle, symlinks=True,
                        ignore=lambda folder, names: ["velmora"] if os.path.basename(folder) == "MacOS" else [])
        program = os.path.join(bundle, "Contents", "MacOS", "velmora")
        try:
            os.link(os.path.join(BUNDLE, "Contents", "MacOS", "velmora"), program)
        except OSError:
            shutil.copy2(os.path.join(BUNDLE, "Contents", "MacOS", "velmora"), program)
        shutil.rmtree(os.path.join(bundle, "Contents", "Resources", "session_keys"), ignore_errors=True)
        shutil.copytree(self.keys, os.path.join(bundle, "Contents", "Resources", "session_keys"))
        saved = dict(os.environ)
        os.environ.update({"DISPLAY": self.display(name), "QT_QPA_PLATFORM": "xcb", "LIBGL_ALWAYS_SOFTWARE": "1",
                           "ASAN_OPTIONS": "detect_leaks=0"})
        os.environ.pop("LANGUAGE", None)
        os.environ.update(env or {"LANG": "C.UTF-8"})
        try:
            trace = os.path.join(os.path.dirname(program), "trace.out")
            # "--gui-type" counts only as the first argument; a later
            # "--proxy-address" wins over this one.
            at = ["--proxy-address", "127.0.0.1:%d" % self.relay.port] if relay else []
            p = Peer(name, list(args) + at, home,
                     program=program, log_file=trace)
            p.trace = trace
            p.display = self.display(name)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.peers.append(p)
        self.addCleanup(self.end, p)
        return p

    def end(self, p):
        if p.proc.poll() is None:
            p.finish(signal.SIGTERM)

    def said(self, peer, text):
        """The page's first log line from now on that starts with text."""
        return peer.wait_for(lambda l: (" qml: " + text) in l, repr(text)).split(" qml: ", 1)[1]

    def shown(self, peer, text):
        """The page's status line says text and the window shows it, now or
        from now on: the line is logged when the words change, before the
        state that changed them, and again once drawn."""
        if (" qml: drawn: " + text + "\n") not in self.log(peer):
            peer.wait_for(lambda l: l.rstrip("\n").endswith(" qml: drawn: " + text), repr(text))

    def log(self, peer):
        if not os.path.exists(peer.trace):
            return ""
        with open(peer.trace, errors="replace") as f:
            return f.read()

    def x(self, peer, *args):
        return subprocess.run(["xdotool"] + list(args), check=True, capture_output=True, text=True,
                              env=dict(os.environ, DISPLAY=peer.display)).stdout

    def named(self, peer, title):
        for _ in range(600):
            found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(peer.proc.pid),
                                    "--name", "^%s$" % title], capture_output=True, text=True,
                                   env=dict(os.environ, DISPLAY=peer.display)).stdout.split()
            if found:
                return found[0]
            # X tells no one when a window is mapped.
            subprocess.run(["sleep", "0.1"])
        self.fail("no window %r of %s" % (title, peer.name))

    def shot(self, peer, window, name, unlike=None):
        """A picture of the window; with unlike, the first one that differs
        from that picture (the page draws its change after it logs it)."""
        path = os.path.join(self.dir, name + ".png")
        for _ in range(100):
            subprocess.run(["import", "-display", peer.display, "-window", window, path], check=True)
            if unlike is None or self.differ(path, unlike) > 1000:
                break
            subprocess.run(["sleep", "0.1"])
        if os.environ.get("PAGES_SHOTS"):
            shutil.copy(path, os.environ["PAGES_SHOTS"])
        return path

    def differ(self, a, b):
        """Pixels that differ between two pictures of one size."""
        done = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True)
        return int(float(done.stderr.split()[0]))

    def desk_login(self, password=None):
        login = os.path.join(self.dir, "desk.cmd" if password is None else "wrong.cmd")
        with open(os.open(login, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("--username desk-user --password %s\n" % (password or self.password))
        return login

    def meet(self, env=None):
        desk = self.window("desk", "--cmd", self.desk_login(), env=env)
        code = self.said(desk, "code ").split()[1]
        self.assertRegex(code, r"^\d{9}$")
        client = self.window("client", "--gui-type", "join_session", env=env)
        page = self.named(client, "Velmora")
        self.said(client, "server ")
        self.assertIn(" qml: page client_join\n", self.log(client))
        english = not env
        if english:
            self.shown(desk, "Waiting for your helper to join with this code.")
            self.shown(client, "Ready to join through the server 127.0.0.1:%d." % self.relay.port)
        self.waiting = self.shot(desk, self.named(desk, "Velmora"), "desk-code")
        self.join_shot = self.shot(client, page, "client-join")
        spaced = " ".join(code[i:i + 3] for i in range(0, 9, 3))
        self.x(client, "windowfocus", "--sync", page, "type", "--delay", "20", spaced)
        self.x(client, "windowfocus", "--sync", page, "key", "Return")
        self.said(client, "joining " + code)
        self.said(client, "ss.1_c continue")
        self.said(desk, "ss.1_d continue")
        return desk, client, code

    def test_desk_and_client_meet_consent_and_the_desk_sees_it_is_viewed(self):
        desk, client, code = self.meet()
        home = self.named(desk, "Velmora")
        self.shown(desk, "Your helper has joined the session.")
        self.shot(client, self.named(client, "Velmora"), "client-joined", unlike=self.join_shot)
        self.assertIn(" qml: page desk_home\n", self.log(desk))
        self.shown(client, "Connected. The other computer's screen opens in its own window.")
        joined = self.shot(desk, home, "desk-joined", unlike=self.waiting)
        # The client's screen window asks to view; the desk's user allows it
        # with Enter, Allow having the keyboard.
        screen = self.named(client, "Velmora screen")
        self.x(client, "mousemove", "--sync", "--window", screen, "240", "160", "click", "1")
        self.said(desk, "consent asked: show_desktop_control")
        consent = self.named(desk, "Velmora consent")
        self.said(desk, "consent shown")
        self.shot(desk, consent, "desk-consent")
        self.x(desk, "windowfocus", "--sync", consent, "key", "Return")
        self.said(desk, "consent continue with control")
        self.said(desk, "being viewed")
        self.said(desk, "being controlled")
        self.said(client, "screen ")
        viewed = self.shot(desk, home, "desk-viewed", unlike=joined)
        # The indicator is on the page, where nothing was before.
        self.assertGreater(self.differ(joined, viewed), 1000)
        for p in (desk, client):
            self.assertNotIn("Unknown handler", self.log(p), p.name)
        # Stop sharing, then End session, from the keyboard: Tab reaches the
        # buttons in their order on the page (Copy has the keyboard first).
        self.x(desk, "windowfocus", "--sync", home, "key", "Tab", "Return")
        self.said(desk, "sharing stopped")
        self.said(desk, "not viewed")
        self.x(desk, "windowfocus", "--sync", home, "key", "Tab", "Return")
        self.said(desk, "session ended by the user")
        self.shown(desk, "The session has ended.")
        self.said(client, "ss.1_c disconnected")

    def test_every_text_of_the_pages_has_its_german_and_a_german_desktop_shows_it(self):
        pages, pack = qml_texts(), pack_texts()
        self.assertEqual(sorted(pages - set(pack)), [], "texts the language pack lacks")
        self.assertEqual(sorted(set(pack) - pages), [], "language pack entries no page uses")
        changed = [k for k in pages if pack[k] == k[1] and re.search(r"[A-Za-z]{3}", k[1]) and k[1] != "OK"]
        self.assertEqual(changed, [], "texts the pack leaves in English")
        english, _, _ = self.meet()
        self.shown(english, "Your helper has joined the session.")
        english_home = self.shot(english, self.named(english, "Velmora"), "desk-en")
        for p in list(self.peers):
            self.end(p)
        self.peers.clear()
        shutil.rmtree(os.path.join(self.dir, "desk"))
        shutil.rmtree(os.path.join(self.dir, "client"))
        german, client, _ = self.meet(env={"LANGUAGE": "de", "LANG": "de_DE.UTF-8"})
        self.shown(german, "Ihr Helfer ist der Sitzung beigetreten.")
        self.shown(client, "Verbunden. Der Bildschirm des anderen Computers öffnet sich in einem eigenen Fenster.")
        self.shot(client, self.named(client, "Velmora"), "client-de")
        german_home = self.shot(german, self.named(german, "Velmora"), "desk-de")
        self.assertNotIn(" qml: status: Your helper", self.log(german))
        self.assertGreater(self.differ(english_home, german_home), 1000)

    def test_failures_read_as_what_they_are_with_what_to_do(self):
        desk = self.window("desk", "--cmd", self.desk_login())
        self.said(desk, "code ")
        client = self.window("client", "--connect", "999 999 999")
        self.shown(client, "There is no session with this code.")
        # The session's own message about it, in a box like the pages.
        self.assertIn(" qml: page message\n", self.log(client))
        shot = self.shot(client, self.named(client, "Velmora"), "client-unknown-code")
        # No server where the address points.
        gone = self.window("gone", "--gui-type", "join_session", "--proxy-address", "127.0.0.1:1", relay=False)
        self.shown(gone, "The server cannot be reached.")
        # A desk whose login the server refuses.
        refused = self.window("refused", "--cmd", self.desk_login("not-the-password"))
        self.shown(refused, "The server refused the connection.")
        self.shot(refused, self.named(refused, "Velmora"), "desk-refused")
        for p in (client, gone, refused):
            self.assertNotIn("Unknown handler", self.log(p), p.name)
            self.assertNotIn("TypeError", self.log(p), p.name)
        self.assertGreater(os.path.getsize(shot), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[5:])
