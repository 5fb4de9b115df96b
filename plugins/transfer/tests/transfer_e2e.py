#!/usr/bin/env python3
"""Two vsession hosts meet through the local relay, which lists and serves
the signed `transfer` package; both download, verify and load it. The script
drives the plug-in's handlers with "invoke" lines and answers its prompts.

- A tree (nested and empty folders, UTF-8 names, an empty file, a name with
  pattern characters) goes from the client to the desk: `diff -r` is empty,
  "status" is "done" without "code", and the chat notice was given.
- The relay cuts every connection at about 40 % of a file: the session
  channel comes back and the file still ends complete.
- A receiver whose writes fail (`ulimit -f`) ends the transfer as failed,
  without the received notice.
- A sync whose receiver is killed at about 40 % is sent again to a new
  receiver: it resumes from the part file (status 21, then 20 with its
  size) with less than 70 % of the file crossing again; the result is
  whole; ".file.sync.dat" decodes to one entry per file.
- A second sync cut by the relay's death (a new relay on the same port
  knows no session) leaves the synced copy and its record as they were
  and the part to resume from, which the next sync takes up; a third one
  whose sender dies does the same.

With VELMORA_RELEASE_STAGE=1 (a release build's run, not the sanitizer
suite) a tree of 10,000 files with a 1 GiB file crosses too, checked with
`diff -r` and `sha256sum`.

    transfer_e2e.py VSESSION SOURCE_DIR TRANSFER_PACKAGE [TEST ...]
"""
import filecmp
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

SOURCE = sys.argv[2] if len(sys.argv) > 2 else ""
sys.path.insert(0, os.path.join(SOURCE, "common", "tests"))
import vsession_pair  # noqa: E402
from vsession_pair import SessionPair, package_entry, VSESSION, NOTHING_LEFT, WAIT  # noqa: E402
from vrelay.packet import Reader  # noqa: E402

PACKAGE = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else ""


def read_sync_file(path):
    """The map of ".file.sync.dat": name -> (size, mtime, ctime, flags)."""
    with open(path, "rb") as f:
        b = f.read()
    r = Reader(b)
    out = {}
    for _ in range(r.uint()):
        meta = Reader(r.blob())
        name = r.blob()
        size, mtime, ctime, flags = meta.int(), meta.int(), meta.int(), meta.int()
        out.setdefault(name.decode(), (size, mtime, ctime, flags))
    assert r.empty(), "bytes left in the sync file"
    return out


def make_tree(root):
    os.makedirs(os.path.join(root, "nested", "deeper", "deepest"))
    os.makedirs(os.path.join(root, "empty folder"))
    os.makedirs(os.path.join(root, "Ünïcødé ☃"))
    with open(os.path.join(root, "empty.txt"), "wb"):
        pass
    with open(os.path.join(root, "[1].txt"), "w") as f:
        f.write("brackets are no pattern\n")
    with open(os.path.join(root, "Ünïcødé ☃", "naïve résumé.txt"), "w") as f:
        f.write("unicode " * 1000)
    with open(os.path.join(root, "nested", "random.bin"), "wb") as f:
        f.write(os.urandom(3 << 20))
    with open(os.path.join(root, "nested", "deeper", "text.txt"), "w") as f:
        for i in range(40000):
            f.write("line %d of a text that compresses well\n" % i)
    for i in range(60):
        with open(os.path.join(root, "nested", "deeper", "deepest", "small %02d.dat" % i), "wb") as f:
            f.write(os.urandom(i * 37))


def same_tree(a, b):
    """Lists every difference between two trees (names and bytes)."""
    out = []

    def walk(c):
        out.extend(os.path.join(c.left, n) for n in c.left_only + c.right_only + c.diff_files + c.funny_files)
        for sub in c.subdirs.values():
            walk(sub)
    walk(filecmp.dircmp(a, b, ignore=[]))
    if not out:
        # Byte for byte, not by stat.
        for folder, _, files in os.walk(a):
            for name in files:
                left = os.path.join(folder, name)
                right = os.path.join(b, os.path.relpath(left, a))
                if not filecmp.cmp(left, right, shallow=False):
                    out.append(left)
    return out


class Transfer(SessionPair):
    @staticmethod
    def plugins(folder):
        return {"plugins": [package_entry(PACKAGE, "transfer-ticket")],
                "downloads": {"transfer-ticket": PACKAGE}}

    def invoke(self, peer, path, args):
        peer.send("invoke %s %s" % (path, json.dumps(args)))
        line = peer.wait_for(lambda l: l.startswith(("result ", "failed ")), "answer of " + path)
        self.assertTrue(line.startswith("result "), line)

    def state(self, peer, accepts=None, timeout=WAIT):
        text = peer.state_holding(lambda s: accepts is None or accepts(json.loads(s[len("state "):])), timeout)
        return json.loads(text[len("state "):])

    def connected(self, peer):
        def ok(s):
            # The built-in modules connect too: wait for this plug-in.
            plugins = s.get("plugins", {})
            return plugins.get("file_transfer", {}).get("status") == "connected"
        self.state(peer, ok)

    def transfers(self, state, kind):
        runs = state.get("file_transfer", {}).get("run", {})
        return [v for k, v in sorted(runs.items()) if v.get("type") == kind]

    def done(self, peer, kind, count=1, timeout=WAIT):
        def ok(s):
            runs = self.transfers(s, kind)
            return len(runs) >= count and all(r.get("status") == "done" for r in runs)
        return self.transfers(self.state(peer, ok, timeout), kind)

    def log(self, peer):
        with open(os.path.join(peer.home, "log.txt"), errors="replace") as f:
            return f.read()

    def meet(self):
        desk, client, _ = self.pair()
        for p in (desk, client):
            p.wait_for(lambda l: l == "status continue", "continue")
            self.connected(p)
        return desk, client

    def test_a_tree_arrives_whole_and_a_relay_cut_is_survived(self):
        desk, client = self.meet()
        os.makedirs(os.path.join(desk.home, "Desktop"))
        tree = os.path.join(client.home, "tree ünï")
        make_tree(tree)
        self.invoke(client, "file_transfer.send", [tree])
        runs = self.done(desk, "recv")
        self.assertNotIn("code", runs[0])
        self.assertEqual(same_tree(tree, os.path.join(desk.home, "Desktop", "tree ünï")), [])
        self.assertEqual(self.done(client, "send")[0].get("code"), None)
        self.assertIn("chat notice: has received file(s).", self.log(desk))
        desk.state_holding("has received file(s).")  # in the chat, not only the log
        # Nothing temporary is left.
        self.assertEqual(sorted(os.listdir(os.path.join(desk.home, "Desktop"))), ["tree ünï"])

        # A cut while a file crosses: the channel comes back, the file ends whole.
        big = os.path.join(client.home, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(24 << 20))
        self.invoke(client, "file_transfer.send", [big])
        run = self.slow_down(client)

        def progressed(s):
            runs = [r for r in self.transfers(s, "recv") if r.get("progress", {}).get("file", "").endswith("big.bin")]
            return runs and runs[0]["progress"].get("done", 0) >= runs[0]["progress"].get("size", 1) * 0.4
        self.state(desk, progressed)
        self.relay.admin("kill-conns")
        for p in (desk, client):
            p.wait_for(lambda l: l == "channel broken", "the cut")
        self.invoke(client, "file_transfer.%s.limit_bps" % run, 0)
        runs = self.done(desk, "recv", 2)
        received = os.path.join(desk.home, "Desktop", "big.bin")
        if any("code" in r for r in runs):
            self.fail("the transfer ended with %s" % runs)
        self.assertTrue(filecmp.cmp(big, received, shallow=False))

        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())
        for p in (desk, client):
            self.assertEqual(p.printed()[-1], NOTHING_LEFT, p.name)

    def test_a_failed_write_is_a_failure(self):
        # The desk may write files of at most 64 MiB (its plug-in library
        # fits); SIGXFSZ ignored, so a longer write fails with EFBIG instead
        # of ending the process.
        wrapper = os.path.join(self.dir, "limited-vsession")
        with open(wrapper, "w") as f:
            f.write("#!/bin/bash\nulimit -f 65536\ntrap '' XFSZ\nexec %s \"$@\"\n" % VSESSION)
        os.chmod(wrapper, 0o755)
        vsession_pair.VSESSION = wrapper
        try:
            desk, client = self.meet()
        finally:
            vsession_pair.VSESSION = VSESSION
        os.makedirs(os.path.join(desk.home, "Desktop"))
        big = os.path.join(client.home, "big.bin")
        with open(big, "wb") as f:
            f.write(b"compresses well " * (5 << 20))
        self.invoke(client, "file_transfer.send", [big])
        runs = self.done(desk, "recv")
        self.assertEqual(runs[0].get("code"), "Unable to write file.")
        log = self.log(desk)
        self.assertNotIn("chat notice: has received file(s).", log)
        self.assertIn("chat notice: has cancelled File Transfer.", log)
        self.assertFalse(os.path.exists(os.path.join(desk.home, "Desktop", "big.bin")))
        self.assertEqual(self.done(client, "send")[0].get("code"), "Unable to write file.")
        for p in (client, desk):
            self.assertEqual(p.finish(signal.SIGTERM), 0, p.errors())
            self.assertEqual(p.printed()[-1], NOTHING_LEFT, p.name)

    @unittest.skipUnless(os.environ.get("VELMORA_RELEASE_STAGE"), "release-stage run only")
    def test_ten_thousand_files_and_a_gibibyte(self):
        desk, client = self.meet()
        os.makedirs(os.path.join(desk.home, "Desktop"))
        tree = os.path.join(client.home, "large ü")
        for i in range(10000):
            folder = os.path.join(tree, "d%02d" % (i % 50), "e%d" % (i % 7))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%05d ☃.txt" % i), "w") as f:
                f.write("file %d\n" % i * (i % 13))
        os.makedirs(os.path.join(tree, "empty"))
        with open(os.path.join(tree, "gib.bin"), "wb") as out:
            subprocess.run(["head", "-c", str(1 << 30), "/dev/urandom"], check=True, stdout=out)
        self.invoke(client, "file_transfer.send", [tree])
        runs = self.done(desk, "recv", timeout=1800)
        self.assertNotIn("code", runs[0])
        got = os.path.join(desk.home, "Desktop", "large ü")
        self.assertEqual(subprocess.run(["diff", "-r", tree, got], capture_output=True).returncode, 0)
        sums = [subprocess.run(["sha256sum", os.path.join(t, "gib.bin")], capture_output=True,
                               text=True).stdout.split()[0] for t in (tree, got)]
        self.assertEqual(sums[0], sums[1])
        self.assertIn("chat notice: has received file(s).", self.log(desk))
        for p in (client, desk):
            self.assertEqual(p.finish(signal.SIGTERM), 0, p.errors())

    def answer(self, peer, path):
        """Makes peer's handler at path one the script answers."""
        peer.send("prompt file_transfer." + path)
        peer.wait_for(lambda l: l == "answering file_transfer." + path, "the handler " + path)

    def reply(self, peer, path, value):
        line = peer.wait_for(lambda l: l.startswith("prompt ") and l.split()[2] == "file_transfer." + path,
                             "prompt " + path)
        peer.send("reply %s %s" % (line.split()[1], json.dumps(value)))
        return json.loads(line.split(" ", 3)[3])

    def test_a_broken_sync_resumes_from_its_part_file(self):
        desk, client = self.meet()
        folder = os.path.join(client.home, "synced")
        os.makedirs(folder)
        data = os.urandom(24 << 20)
        with open(os.path.join(folder, "big.bin"), "wb") as f:
            f.write(data)
        with open(os.path.join(folder, "note.txt"), "w") as f:
            f.write("a note\n")
        target = os.path.join(desk.home, "mirror")
        os.makedirs(target)
        self.answer(desk, "change_destination_sync")
        self.invoke(client, "file_transfer.sync", [folder + "/big.bin", folder + "/note.txt"])
        asked = self.reply(desk, "change_destination_sync", target)
        self.slow_down(client)
        self.assertEqual(asked["text"], "Select destination for file synchronization.")
        part = os.path.join(target, "big.bin.file_part")

        # The receiver dies at about 40 %.
        def grown(s):
            return os.path.exists(part) and os.path.getsize(part) >= len(data) * 0.4
        self.state(desk, grown)
        desk.proc.kill()
        desk.proc.wait()
        cut = os.path.getsize(part)
        self.assertLess(cut, len(data))

        # Its successor gets the same sync again.
        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())
        desk2, client2 = self.meet_again()
        self.answer(desk2, "change_destination_sync")
        self.invoke(client2, "file_transfer.sync", [folder + "/big.bin", folder + "/note.txt"])
        self.reply(desk2, "change_destination_sync", target)
        runs = self.done(desk2, "recv")
        self.assertNotIn("code", runs[0])
        with open(os.path.join(target, "big.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertFalse(os.path.exists(part))
        log = self.log(desk2)
        self.assertIn("Requesting md5 of size %d" % cut, log)
        self.assertIn("md5 check returned 1 - continue 1", log)
        sender_log = self.log(client2)
        self.assertIn("file already copied tils %d" % cut, sender_log)
        self.assertLess(len(data) - cut, 0.7 * len(data))
        records = read_sync_file(os.path.join(target, ".file.sync.dat"))
        self.assertEqual(sorted(records), ["big.bin", "note.txt"])
        self.assertEqual(records["big.bin"][0], len(data))
        self.assertEqual(records["big.bin"][1], int(os.stat(os.path.join(folder, "big.bin")).st_mtime))
        self.assertEqual(int(os.stat(os.path.join(target, "big.bin")).st_mtime), records["big.bin"][1])
        for p in (client2, desk2):
            self.assertEqual(p.finish(signal.SIGTERM), 0, p.errors())
            self.assertEqual(p.printed()[-1], NOTHING_LEFT, p.name)

    def sync_once(self, desk, client, path, target, count):
        self.invoke(client, "file_transfer.sync", [path])
        self.reply(desk, "change_destination_sync", target)
        return self.done(desk, "recv", count)

    def test_a_sync_cut_by_a_dead_relay_or_sender_keeps_the_synced_copy_and_resumes(self):
        desk, client = self.meet()
        folder = os.path.join(client.home, "synced")
        os.makedirs(folder)
        path = os.path.join(folder, "big.bin")
        v1 = b"version one\n" * 1000
        with open(path, "wb") as f:
            f.write(v1)
        target = os.path.join(desk.home, "mirror")
        os.makedirs(target)
        got = os.path.join(target, "big.bin")
        part = got + ".file_part"
        record_path = os.path.join(target, ".file.sync.dat")
        self.answer(desk, "change_destination_sync")
        self.assertNotIn("code", self.sync_once(desk, client, path, target, 1)[0])
        with open(record_path, "rb") as f:
            record = f.read()

        # Version two is cut by the relay's death; a new relay on the same
        # port knows no session, and both ends go.
        v2 = os.urandom(24 << 20)
        with open(path, "wb") as f:
            f.write(v2)
        self.invoke(client, "file_transfer.sync", [path])
        self.reply(desk, "change_destination_sync", target)
        self.slow_down(client)

        def grown(s):
            return os.path.exists(part) and os.path.getsize(part) >= len(v2) * 0.2
        self.state(desk, grown)
        self.restart_relay(desk, client)
        with open(got, "rb") as f:
            self.assertEqual(f.read(), v1)
        with open(record_path, "rb") as f:
            self.assertEqual(f.read(), record)
        cut = os.path.getsize(part)
        self.assertTrue(0 < cut < len(v2), cut)

        # The next sync takes up the part.
        desk2, client2 = self.meet_again()
        self.answer(desk2, "change_destination_sync")
        self.assertNotIn("code", self.sync_once(desk2, client2, path, target, 1)[0])
        with open(got, "rb") as f:
            self.assertEqual(f.read(), v2)
        self.assertFalse(os.path.exists(part))
        self.assertIn("Requesting md5 of size %d" % cut, self.log(desk2))
        self.assertIn("md5 check returned 1 - continue 1", self.log(desk2))
        self.assertEqual(read_sync_file(record_path)["big.bin"][0], len(v2))

        # Version three loses its sender; the desk's user then quits.
        with open(record_path, "rb") as f:
            record = f.read()
        with open(path, "wb") as f:
            f.write(os.urandom(24 << 20))
        self.invoke(client2, "file_transfer.sync", [path])
        self.reply(desk2, "change_destination_sync", target)
        self.slow_down(client2)
        self.state(desk2, grown)
        client2.proc.kill()
        client2.proc.wait()
        self.assertEqual(desk2.finish(signal.SIGTERM), 0, desk2.errors())
        self.assertEqual(desk2.printed()[-1], NOTHING_LEFT)
        with open(got, "rb") as f:
            self.assertEqual(f.read(), v2)
        with open(record_path, "rb") as f:
            self.assertEqual(f.read(), record)
        self.assertTrue(0 < os.path.getsize(part) < len(v2))

    def restart_relay(self, desk, client):
        """Kills the relay and starts one on its port that knows no
        session: both ends go."""
        port = self.relay.port
        self.relay.proc.kill()
        self.relay.proc.wait()
        self.relay = vsession_pair.Relay("--port", str(port), settings=dict(
            self.plugins(self.dir), users={"desk-user": self.password}))
        self.addCleanup(self.relay.stop)
        for p in (desk, client):
            p.wait_for(lambda l: l.startswith("error "), "the end")
            self.assertEqual(p.proc.wait(timeout=WAIT), 1)
            self.assertEqual(p.printed()[-1], NOTHING_LEFT, p.name)

    def meet_again(self):
        """A new pair in the same homes."""
        for p in self.peers:
            p.close()
        return self.meet()

    def slow_down(self, client):
        """Limits the client's running send to 4 MiB/s; its state name."""
        def running(s):
            return [v["state_ID"] for v in self.transfers(s, "send") if v.get("status") == "running"]
        run = running(self.state(client, running))[0]
        self.invoke(client, "file_transfer.%s.limit_bps" % run, 4096)
        return run


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
