#!/usr/bin/env python3
"""A desk restarted with restart and resume rejoins its client's session.

The desk, a vsession installed in a system root (its bundle holds a copy of
the velmora program), shares its display with a client through the local
relay; the client, viewing with control, asks for restart and resume and
the desk's user agrees:
our machine-wide helper takes the restore file and installs the agent, and
the desk ends.
The client waits. After a simulated restart the agent starts velmora with the
resume arguments: it reads the moved restore file, reconnects with the
session's stored id and key, and the client sees the desk back, its desktop
channel resumed with "restart=continue" and shared again, without a dialog.

    desktop_resume_pair.py VSESSION SOURCE_DIR DESKTOP_PACKAGE VELMORA_BUNDLE HELPER LAUNCHCTL [TEST ...]
"""
import glob
import os
import select
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_pair import RemoteDesktop  # noqa: E402
from vsession_pair import VSESSION, WAIT, wait_for_path  # noqa: E402

BUNDLE, HELPER, LAUNCHCTL = (os.path.abspath(a) for a in (sys.argv[4:7] if len(sys.argv) > 6 else ("",) * 3))
DAEMON = "com.kandrel.velmora.helper"


def ended(pid_file, timeout=WAIT):
    """Whether the process named in pid_file is gone (or ends within timeout)."""
    try:
        with open(pid_file) as f:
            pid = int(f.read().split()[0])
        fd = os.pidfd_open(pid)
    except (OSError, ValueError, IndexError):
        return True
    try:
        return bool(select.select([fd], [], [], timeout)[0])
    finally:
        os.close(fd)


@unittest.skipUnless(os.geteuid() == 0, "the helper runs as root")
class DeskResumes(RemoteDesktop):
    # A restart is a whole program's start-up, which a loaded machine can
    # slow past one ordinary wait: the relay keeps the session well beyond
    # the client's wait for the desk, so a slow restart fails on that wait
    # (saying what was slow) and never as a session the relay dropped.
    RESTART_WAIT = 3 * WAIT
    limits = {"desk_gone_seconds": 2 * RESTART_WAIT}

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.dir, "desk", "root")
        self.app = os.path.join(self.root, "Applications", "Velmora.app")
        macos = os.path.join(self.app, "Contents", "MacOS")
        for path, text in (("dev/console", ""), ("etc/os-release", 'VERSION_ID="10.11"\n')):
            os.makedirs(os.path.dirname(os.path.join(self.root, path)), exist_ok=True)
            with open(os.path.join(self.root, path), "w") as f:
                f.write(text)
        os.makedirs(os.path.join(self.root, "bin"))
        os.symlink(LAUNCHCTL, os.path.join(self.root, "bin", "launchctl"))
        # The installed program: velmora's bundle (linked, not copied) with
        # this test's session keys, and the desk's vsession. The helper its
        # plug-in carries would install the daemon.
        os.makedirs(os.path.dirname(self.app))
        subprocess.run(["cp", "-al", BUNDLE, self.app], check=True)
        keys = os.path.join(self.app, "Contents", "Resources", "session_keys")
        shutil.rmtree(keys, ignore_errors=True)
        shutil.copytree(self.keys, keys)
        os.link(VSESSION, os.path.join(macos, "vsession"))
        agent = os.path.join(self.dir, "auth-agent.sh")
        with open(agent, "w") as f:
            f.write("#!/bin/sh\necho allow\n")
        os.chmod(agent, 0o700)
        self.env = {"VELMORA_AUTH_AGENT": agent, "VELMORA_SYSROOT": self.root}
        # The machine-wide helper's socket, in this test's system root.
        self.machine_socket = os.path.join(self.root, "tmp", "velmora_helper.ipc")
        os.makedirs(os.path.dirname(self.machine_socket), exist_ok=True)
        self.addCleanup(self.unload, "Library/LaunchDaemons/%s.plist" % DAEMON)

    def launchctl(self, *args, env=None):
        return subprocess.run([os.path.join(self.root, "bin", "launchctl")] + list(args),
                              env=dict(os.environ, **self.env, **(env or {})), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=WAIT)

    def pid_file(self, label):
        return os.path.join(self.root, "var", "run", "velmora-launchd", label + ".pid")

    def unload(self, job):
        path = os.path.join(self.root, job)
        label = os.path.basename(path)[:-len(".plist")]
        if os.path.exists(self.pid_file(label)):
            self.launchctl("unload", path)
            self.assertTrue(ended(self.pid_file(label)), label + " did not end")

    def install_helper(self):
        """Our machine-wide helper, installed as the desk's authorized job
        would (that job's own run is the restart tests' concern): the desk
        waits for its socket only a few seconds, too short a time for a
        loaded machine."""
        helper = os.path.join(self.root, "usr", "libexec", "VelmoraHelper")
        os.makedirs(os.path.dirname(helper))
        shutil.copy(HELPER, helper)
        installed = subprocess.run([helper, "-runInstall", "1"], env=dict(os.environ, **self.env),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=WAIT)
        self.assertEqual(installed.returncode, 0, installed.stdout)
        self.assertTrue(wait_for_path(self.machine_socket), "the helper's socket")

    def test_a_restarted_desk_rejoins_its_waiting_client(self):
        self.install_helper()
        os.environ.update(self.env, DISPLAY=self.display)
        try:
            desk = self.desk(program=os.path.join(self.app, "Contents", "MacOS", "vsession"))
            code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        finally:
            for name in list(self.env) + ["DISPLAY"]:
                del os.environ[name]
        desk.send("prompt desktop.streaming_request")
        client = self.start("client", "--code", code)
        for p in (desk, client):
            p.state_holding('"ready":1')
        # The client views with control, then asks for restart and resume;
        # the desk's user agrees to both.
        desk.send('reply %s {"action":"continue","control":"true"}' % self.ask(desk, client))
        client.wait_for(lambda l: l.startswith("presented "), "the first view frame")
        client.send("invoke desktop.restart_enable null")
        client.wait_for(lambda l: l.startswith("result "), "the request's answer")
        number, path = desk.wait_for(lambda l: l.startswith("prompt "), "the consent prompt").split(" ", 3)[1:3]
        self.assertEqual(path, "desktop.streaming_request")
        desk.send('reply %s {"action":"continue"}' % number)
        # Our helper took the restore file: the desk is gone, the client waits.
        self.assertEqual(desk.proc.wait(timeout=WAIT), 0, desk.errors())
        client.wait_for(lambda l: l == "connection down", "the desk gone")
        sessions = os.path.join(self.root, "Library", "VorqRuntime", "sessions")
        (sid,) = os.listdir(sessions)
        moved = os.path.join(sessions, sid, sid + ".dat")
        self.assertTrue(os.path.isfile(moved))
        agent = "com.kandrel.velmora.restart." + sid
        self.assertTrue(os.path.exists(os.path.join(self.root, "Library", "LaunchAgents", agent + ".plist")))

        (waiting,) = [s["client"] for s in self.relay.admin("sessions")]
        # The restart: the daemon ends with everything else, then boot and
        # login start the daemon and the agent's velmora again.
        self.unload("Library/LaunchDaemons/%s.plist" % DAEMON)
        home = os.path.join(self.dir, "resumed")
        os.makedirs(home)
        started = self.launchctl("simulate-restart", env={
            "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_RUNTIME_DIR": home,
            "DISPLAY": self.display, "QT_QPA_PLATFORM": "xcb",
            "QT_QUICK_BACKEND": "software", "QT_XCB_GL_INTEGRATION": "none"})
        self.assertEqual(started.returncode, 0, started.stdout)
        self.addCleanup(self.end_resumed, agent)

        # The resumed program reads the moved file and continues the session
        # with its stored id and key: the client sees the desk back, its
        # desktop channel resumed with "restart=continue" and shared at once.
        client.wait_for(lambda l: l == "connection up", "the desk back", timeout=self.RESTART_WAIT)
        client.wait_for(lambda l: l.startswith("presented "), "the resumed desk's view")
        client.state_holding('"restart_active":"true"')
        (log,) = glob.glob(os.path.join(home, "velmora", "*", "trace.out"))
        with open(log, errors="replace") as f:
            text = f.read()
        self.assertIn("lock_session: creating session lock " + moved + ".lock", text)
        self.assertIn("desktop: checking restart: continue", text)
        # No dialog: neither the start nor the consent to share.
        self.assertNotIn("sod_dialog", text)
        self.assertFalse([l for l in client.printed() if l.startswith("prompt ")])
        (session,) = [s for s in self.relay.admin("sessions") if s["sid"] == bytes.fromhex(sid).decode()]
        self.assertTrue(session["paired"], session)
        self.assertNotEqual(session["client"], None)
        self.assertEqual(session["client"], waiting)
        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())

    def end_resumed(self, agent):
        """The resumed velmora runs detached from this test: it is ended by
        its job's unload, as the helper's withdrawal would."""
        self.unload("Library/LaunchAgents/%s.plist" % agent)


def load_tests(loader, tests, pattern):
    """This module's own cases: none of those of the class it builds on."""
    return unittest.TestSuite(DeskResumes(name) for name in vars(DeskResumes) if name.startswith("test_"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[7:])
