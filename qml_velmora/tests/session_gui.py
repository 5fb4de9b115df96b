#!/usr/bin/env python3
"""The application's session with its QML page (vsession_gui, offscreen Qt)
against the local relay and a vsession peer: the status values a session
passes through, the end-of-session dialog made from "dialogs.ini" whose
answer reaches the relay, the end that comes also when the dialog cannot be
saved, a session resumed from its saved state without the dialog, and
restore files and dialog texts that start nothing.

    session_gui.py VSESSION_GUI VSESSION SOURCE_DIR [TEST ...]
"""
import json
import os
import re
import shutil
import stat
import sys
import tempfile
import unittest

GUI = sys.argv[1] if len(sys.argv) > 1 else ""
VSESSION = sys.argv[2] if len(sys.argv) > 2 else ""
SOURCE = sys.argv[3] if len(sys.argv) > 3 else ""
sys.path.insert(0, os.path.join(SOURCE, "common", "tests"))
sys.argv[1:4] = [VSESSION, SOURCE, ""]
import vsession_pair  # noqa: E402
from vsession_pair import Peer, SessionPair  # noqa: E402
from vrelay.packet import Reader  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DIALOG = ("<dialog result='eos_results' title='Thanks'>"
          "<edit result='rating' title='5'/>"
          "<edit result='pin' style='ES_PASSWORD' title='4711-xyzzy'/>"
          "<static result='note' title='It&amp;lt;s \"fine\"'/>"
          "<data result='chat'>[@CHAT_TRANSCRIPT_PLAIN@]</data>"
          "<button id='IDOK' title='OK'/></dialog>")


def statuses(peer):
    return [l.split(" ", 1)[1] for l in peer.printed() if l.startswith("status ")]


class GuiSession(SessionPair):
    def setUp(self):
        super().setUp()
        self.resources = os.path.join(self.dir, "resources")
        shutil.copytree(os.path.join(HERE, "resources"), self.resources)
        os.makedirs(os.path.join(self.resources, "conf_static"))

    def dialogs(self, name, text):
        with open(os.path.join(self.resources, "conf_static", name), "w") as f:
            f.write("[en]\neos_dialog=%s\n" % text)

    def gui(self, mode, *args, name=None, instance=None):
        name = name or "gui-" + mode
        home = os.path.join(self.dir, name)
        self.instance = instance or os.path.join(home, "instance")
        common = ["--keys", self.keys, "--resources", self.resources, "--instance", self.instance,
                  "--log", os.path.join(home, "log.txt")]
        if mode != "restore":
            common += ["--relay", "127.0.0.1:%d" % self.relay.port]
        os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
        p = Peer(name, [mode] + common + list(args), home, program=GUI)
        self.peers.append(p)
        return p

    def gui_desk(self, **kw):
        password_file = os.path.join(self.dir, "password")
        with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(self.password + "\n")
        return self.gui("desk", "--user", "desk-user", "--password-file", password_file, **kw)

    def log(self, peer):
        with open(os.path.join(peer.home, "log.txt"), errors="replace") as f:
            return f.read()

    def results(self):
        """The end-of-session results the relay received, name -> map."""
        out = {}
        for m in self.relay.admin("messages"):
            if m["name"] == "message":
                r = Reader(bytes.fromhex(m["value"]))
                values = r.str_map()
                out[r.str()] = values
        return out

    def joined_desk(self, **kw):
        desk = self.gui_desk(**kw)
        desk.wait_for(lambda l: l == "page handlers ready", "the page")
        code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        client = self.start("client", "--code", code)
        for p in (desk, client):
            p.wait_for(lambda l: l == "status continue", "continue")
        return desk, client

    def test_statuses_and_the_end_dialog_whose_answer_reaches_the_relay(self):
        self.dialogs("dialogs.ini", DIALOG)
        desk, client = self.joined_desk()
        desk.send('set test.transcript "<b>hi</b> there"')
        desk.send("set options.send_chat_transcript 1")
        desk.send("stop")
        shown = desk.wait_for(lambda l: l.startswith("page dialog "), "the dialog")
        self.assertEqual(shown, "page dialog qml_runtime/dlg1.qml")
        self.assertEqual(desk.proc.wait(timeout=vsession_pair.WAIT), 0, desk.errors())
        seen = statuses(desk)
        self.assertEqual(seen[0], "init")
        self.assertEqual(seen[-1], "disconnected")
        order = [s for s in seen if s in ("init", "waiting", "continue", "disconnected")]
        self.assertEqual(order, ["init", "waiting", "continue", "disconnected"], seen)
        self.assertEqual(desk.printed()[-1], "live sessions=0")
        with open(os.path.join(self.instance, "qml_runtime", "dlg1.qml")) as f:
            qml = f.read()
        self.assertIn("storeData('rating', title)", qml)
        # Decoded once: the text reads "&lt;", never "<", and the quotes stay
        # inside their literal.
        self.assertNotIn('"fine"', qml)
        results = self.results()
        self.assertEqual(results.get("eos_results"),
                         {"rating": "5", "pin": "4711-xyzzy", "note": 'It&lt;s "fine"', "chat": "[hi there]"},
                         results)
        # The password field's value went to the server, never to the log.
        self.assertIn("storeData('pin', title, true)", qml)
        self.assertNotIn("4711-xyzzy", self.log(desk))
        self.assertEqual(results.get("desk_chat"),
                         {"CHAT_TRANSCRIPT": "<b>hi</b> there", "CHAT_TRANSCRIPT_PLAIN": "hi there"}, results)

    def test_a_dialog_from_the_server_reaches_its_page_only_as_text(self):
        title = "x'); vorqState.set('taken', 'yes'); ('"
        hostile = ("<dialog result='from_server'><static result='t' title=\"%s\"/>"
                   "<button id='IDOK' title='OK'/></dialog>" % title)
        desk, client = self.joined_desk()
        code = desk.printed()[[l.startswith("code ") for l in desk.printed()].index(True)].split()[1]
        self.relay.admin("message", code, "desk", json.dumps({"dialog": hostile}))
        # Server messages are handled in order: once this one shows, the
        # dialog is the desk's.
        self.relay.admin("message", code, "desk", json.dumps({"message": "after the dialog", "msgbox": "1"}))
        desk.wait_for(lambda l: l.startswith("page message") and "after the dialog" in l, "the message")
        desk.send("stop")
        desk.wait_for(lambda l: l.startswith("page dialog "), "the dialog")
        self.assertEqual(desk.proc.wait(timeout=vsession_pair.WAIT), 0, desk.errors())
        self.assertEqual(self.results(), {"from_server": {"t": title}})
        with open(os.path.join(self.instance, "qml_runtime", "dlg1.qml")) as f:
            self.assertNotIn("vorqState.set('taken'", f.read())

    def test_the_session_ends_when_the_dialog_cannot_be_saved(self):
        self.dialogs("dialogs.ini", DIALOG)
        blocker = os.path.join(self.dir, "not-a-folder")
        with open(blocker, "w") as f:
            f.write("x")
        desk, client = self.joined_desk(instance=os.path.join(blocker, "instance"))
        desk.send("stop")
        desk.wait_for(lambda l: l == "status disconnected", "disconnected")
        self.assertEqual(desk.proc.wait(timeout=vsession_pair.WAIT), 0, desk.errors())
        self.assertFalse([l for l in desk.printed() if l.startswith("page dialog")])
        self.assertIn("failed to save qml dialog data", self.log(desk))
        # What the dialog held before any page ran still goes to the server,
        # under the default name: no page stored the dialog's own.
        self.assertEqual(self.results(), {"results": {"note": 'It&lt;s "fine"'}})

    def test_a_restored_session_reconnects_without_the_end_dialog(self):
        self.dialogs("dialogs_client.ini", DIALOG)
        password_file = os.path.join(self.dir, "password")
        with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(self.password + "\n")
        desk = self.start("desk", "--user", "desk-user", "--password-file", password_file)
        code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        first = self.gui("client", "--code", code, name="first")
        for p in (desk, first):
            p.wait_for(lambda l: l == "status continue", "continue")
        saved_dir = os.path.join(self.dir, "saved")
        os.makedirs(saved_dir, mode=0o700)
        first.send("save " + saved_dir)
        saved = first.wait_for(lambda l: l.startswith(("saved ", "error ")), "saved").split(" ", 1)[1]
        for path in (saved, saved + ".lock"):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        # The desktop plug-in armed restart and resume: the program's end
        # keeps the saved state.
        first.send("set desktop.restart_enabled 1")
        first.send("quit")
        self.assertEqual(first.proc.wait(timeout=vsession_pair.WAIT), 0, first.errors())
        self.assertTrue(os.path.exists(saved))
        desk.wait_for(lambda l: l == "connection down", "the client gone")

        again = self.gui("restore", "--connect-restore", saved, name="restored")
        again.wait_for(lambda l: l == "status continue", "continue")
        desk.wait_for(lambda l: l == "connection up", "the client back")
        again.send("stop")
        self.assertEqual(again.proc.wait(timeout=vsession_pair.WAIT), 0, again.errors())
        self.assertFalse([l for l in again.printed() if l.startswith("page dialog")])
        self.assertIn("restored connection: ignore eos dialog", self.log(again))
        self.assertFalse(os.path.exists(saved))
        self.assertEqual(desk.finish(), 0, desk.errors())

    def test_bad_restore_files_and_dialog_texts_start_nothing(self):
        good = os.path.join(self.dir, "ab12.dat")
        cases = {"truncated": b"\x05abc", "oversized": b"x" * ((1 << 20) + 1),
                 "hand-edited": b"not an element at all"}
        for name, data in cases.items():
            with open(os.open(good, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
                f.write(data)
            p = self.gui("restore", "--connect-restore", good, name="restore-" + name)
            line = p.wait_for(lambda l: l.startswith("error "), "the refusal")
            self.assertEqual(line, "error invalid connect resume specified")
            self.assertTrue(os.path.exists(good), "a file outside the sessions folder stays")
            self.assertEqual(p.proc.wait(timeout=vsession_pair.WAIT), 1)
            self.assertRegex(self.log(p), r"invalid connect file .*restore_file", name)
            self.assertNotIn("status continue", p.printed())
        self.assertEqual(self.relay.admin("stats")["accepted"], 0)

        for name, text in (("malformed XML", "<dialog><static title='x'></dialog>"),
                           ("not a dialog", "<form/>")):
            self.dialogs("dialogs.ini", text)
            desk, client = self.joined_desk()
            desk.send("stop")
            self.assertEqual(desk.proc.wait(timeout=vsession_pair.WAIT), 0, desk.errors())
            self.assertFalse([l for l in desk.printed() if l.startswith("page dialog")], name)
            self.assertRegex(self.log(desk), "not showing eos|no eos dialog", name)
            for p in (desk, client):
                self.peers.remove(p)
                p.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
