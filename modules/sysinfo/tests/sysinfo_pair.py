#!/usr/bin/env python3
"""System information between two vsession hosts through the local relay,
on an Xvfb with two monitors made with `xrandr --setmonitor`.

Version 11 on both sides: "tracking" "enable" fills the peer's three levels
once the peer's user said yes, the figures agree with free, /proc/uptime,
df, ip and the two monitors, the desk's battery fixture reads "75%", and
the detailed report and the log arrive as files that the xdg-open recorder
was asked to open. A version-10 peer pushes its samples; a peer offering 9
is refused on the socket and met in the legacy dialect.

    sysinfo_pair.py VSESSION SOURCE_DIR [TEST ...]
"""
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = sys.argv[2] if len(sys.argv) > 2 else ""
sys.path.insert(0, os.path.join(SOURCE, "common", "tests"))
import vsession_pair  # noqa: E402
from vsession_pair import SessionPair  # noqa: E402

WAIT = vsession_pair.WAIT
PROFILER = os.path.join(SOURCE, "platform", "system_profiler")


def plist(version):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
            "\t<key>ProductBuildVersion</key>\n\t<string>21A559</string>\n"
            "\t<key>ProductName</key>\n\t<string>macOS</string>\n"
            "\t<key>ProductVersion</key>\n\t<string>%s</string>\n</dict>\n</plist>\n" % version)


def put(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class Display:
    """An Xvfb of its own, split in two monitors side by side."""

    def __init__(self):
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "2560x1024x24", "+extension", "RANDR",
                                      "-nolisten", "tcp", "-noreset"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.name = ":" + self.proc.stdout.readline().strip()
        env = dict(os.environ, DISPLAY=self.name)
        subprocess.run("xrandr --setmonitor L 1280/338x1024/270+0+0 screen >/dev/null && "
                       "xrandr --setmonitor R 1280/338x1024/270+1280+0 none", shell=True, check=True, env=env)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class SystemInformation(SessionPair):
    def setUp(self):
        super().setUp()
        self.display = Display()
        self.addCleanup(self.display.stop)
        # The xdg-open recorder notes each path in its host's home.
        self.bin = os.path.join(self.dir, "bin")
        put(os.path.join(self.bin, "xdg-open"), '#!/bin/sh\nprintf "%s\\n" "$1" >> "$HOME/opened.txt"\n')
        os.chmod(os.path.join(self.bin, "xdg-open"), 0o755)
        self.saved_env = {k: os.environ.get(k) for k in ("DISPLAY", "PATH")}
        os.environ["DISPLAY"] = self.display.name
        os.environ["PATH"] = self.bin + ":" + PROFILER + ":" + os.environ["PATH"]
        self.addCleanup(self.restore_env)

    def restore_env(self):
        for k, v in self.saved_env.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v

    def root(self, name):
        return os.path.join(self.dir, name, "root")

    def host(self, mode, version, *args, battery=False, code=None):
        root = self.root(mode)
        put(os.path.join(root, "System/Library/CoreServices/SystemVersion.plist"), plist(version))
        if battery:
            supply = os.path.join(root, "sys/class/power_supply")
            for name, value in (("AC/type", "Mains"), ("AC/online", "1"), ("BAT0/type", "Battery"),
                                ("BAT0/present", "1"), ("BAT0/energy_now", "45"), ("BAT0/energy_full", "60"),
                                ("BAT0/status", "Charging")):
                put(os.path.join(supply, name), value + "\n")
        if mode == "desk":
            password_file = os.path.join(self.dir, "password")
            if not os.path.exists(password_file):
                with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                    f.write(self.password + "\n")
            return self.start("desk", "--user", "desk-user", "--password-file", password_file, *args)
        return self.start("client", "--code", code, *args)

    def meet(self, desk_args=(), client_args=(), desk_version="11.2", client_version="12.1"):
        desk = self.host("desk", desk_version, *desk_args, battery=True)
        code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        client = self.host("client", client_version, *client_args, code=code)
        for p in (desk, client):
            p.wait_for(lambda l: l == "status continue", "continue")
        return desk, client

    @staticmethod
    def watch(peer, path):
        peer.send("watch " + path)

    @staticmethod
    def changed(peer, path, accept=lambda v: v is not None, timeout=WAIT):
        """The next value of a watched path that accept takes, and when it came."""
        prefix = "changed %s " % path
        line = peer.wait_for(lambda l: l.startswith(prefix) and accept(json.loads(l[len(prefix):])),
                             path, timeout)
        return json.loads(line[len(prefix):]), time.monotonic()

    @staticmethod
    def answered(peer, path):
        """When the next write of path came, whatever its value."""
        peer.wait_for(lambda l: l.startswith("set %s " % path), "write of " + path)
        return time.monotonic()

    @staticmethod
    def levels(peer, timeout):
        """The first figures of each tracking level, in whatever order they come."""
        figures, at = {}, {}
        prefix = "changed sysinfo.tracking_data."

        def take(line):
            if line.startswith(prefix):
                level, _, value = line[len(prefix):].partition(" ")
                if level not in figures and json.loads(value) is not None:
                    figures[level], at[level] = json.loads(value), time.monotonic()
            return len(figures) == 3

        peer.wait_for(take, "the three tracking levels", timeout)
        return figures, at

    @staticmethod
    def collect(peer, wanted, timeout=WAIT):
        """The first accepted value of each watched path, in whatever order they come."""
        got = {}

        def take(line):
            path, _, value = line[len("changed "):].partition(" ")
            if line.startswith("changed ") and path in wanted and path not in got and wanted[path](json.loads(value)):
                got[path] = json.loads(value)
            return len(got) == len(wanted)

        peer.wait_for(take, " and ".join(wanted), timeout)
        return got

    @staticmethod
    def invoke(peer, path, args="null"):
        peer.send("invoke %s %s" % (path, args))
        line = peer.wait_for(lambda l: l.startswith(("result ", "failed ")), "answer of " + path)
        return line.partition(" ")[0], line.partition(" ")[2]

    @staticmethod
    def answer_prompt(peer, what, answer="true"):
        line = peer.wait_for(lambda l: l.startswith("prompt ") and '"what":"%s"' % what in l, "prompt " + what)
        peer.send("reply %s %s" % (line.split()[1], answer))

    def opened(self, name):
        try:
            with open(os.path.join(self.dir, name, "opened.txt")) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def check_figures(self, high, medium, low, received_low_at):
        self.assertLessEqual(0, high["cpu_usage"])
        self.assertLessEqual(high["cpu_usage"], 100)
        self.assertEqual(set(high["network_speed"][0]), {"download_speed", "upload_speed"})
        total, available = None, None
        for line in subprocess.run(["free", "-b"], capture_output=True, text=True, check=True).stdout.splitlines():
            if line.startswith("Mem:"):
                f = line.split()
                total, available = int(f[1]), int(f[6])
        self.assertLessEqual(abs(high["memory"] - (total - available) * 100 / total), 5, (high, total, available))

        with open("/proc/uptime") as f:
            uptime = float(f.read().split()[0]) - (time.monotonic() - received_low_at)
        self.assertLessEqual(abs(int(low["uptime"]) - uptime), 2, (low["uptime"], uptime))

        df = subprocess.run(["df", "-B1", "--output=target,size,avail"], capture_output=True, text=True,
                            check=True).stdout.splitlines()[1:]
        want = {}
        for line in df:
            target, size, avail = line.rsplit(None, 2)
            want[target] = (int(size), int(avail))
        got = {v["path"]: v for v in low["volumes"]}
        self.assertEqual(set(want), set(got), (df, low["volumes"]))
        for path, (size, avail) in want.items():
            self.assertEqual(got[path]["size_total"], size, path)
            self.assertLessEqual(abs(got[path]["size_free"] - avail), max(size // 100, 1 << 26), path)
            self.assertEqual(set(got[path]), {"path", "description", "size_total", "size_free", "size_total_b",
                                              "size_free_b"})

        links = json.loads(subprocess.run(["ip", "-j", "addr"], capture_output=True, text=True, check=True).stdout)
        want = {l["ifname"]: l for l in links if l.get("link_type") != "loopback"}
        got = {n["name"]: n for n in medium["network"]}
        self.assertEqual(set(want), set(got), medium["network"])
        for name, link in want.items():
            n = got[name]
            if link.get("link_type") == "ether":
                self.assertEqual(n["MAC"], link["address"].upper(), name)
            ipv4 = [a["local"] for a in link.get("addr_info", []) if a.get("family") == "inet"]
            self.assertEqual(n.get("IP"), ",".join(ipv4) if ipv4 else None, name)
            self.assertEqual(n["offline"], 0 if link.get("operstate") == "UP" else 1, name)

        displays = sorted(low["displays"], key=lambda d: d["x"])
        self.assertEqual(len(displays), 2, low["displays"])
        self.assertEqual([(d["x"], d["y"], d["width"], d["height"]) for d in displays],
                         [(0, 0, 1280, 1024), (1280, 0, 1280, 1024)])
        for d in displays:
            self.assertEqual({k: d[k] for k in ("desktop_x", "desktop_y", "desktop_width", "desktop_height")},
                             {"desktop_x": 0, "desktop_y": 0, "desktop_width": 2560, "desktop_height": 1024})
            self.assertTrue({"rotation", "main", "builtin", "width", "height", "x", "y"} <= set(d), d)
        self.assertEqual(sorted(d["main"] for d in displays), [0, 1])

        self.assertEqual(medium["AC"], [{"battery_present": 1, "battery_current_capacity": 45,
                                         "battery_max_capacity": 60,
                                         "battery_current_capacity_percents_string": "75%",
                                         "AC_power_supply": 1, "battery_charging": 1}])

    def test_tracking_report_and_log_between_version_11_hosts(self):
        desk, client = self.meet(("--prompt", "sysinfo.ask"), ("--prompt", "sysinfo.ask"))
        for p in (desk, client):
            self.watch(p, "sysinfo.simple")
        for p in (desk, client):
            simple, _ = self.changed(p, "sysinfo.simple")
            self.assertIn("cpu_count", simple)
        for level in ("high", "medium", "low"):
            self.watch(client, "sysinfo.tracking_data." + level)
        # Each answer, also one with the figures of the one before (a busy
        # machine's CPU stays at 100 %).
        client.send("hear sysinfo.tracking_data.high")
        self.assertEqual(self.invoke(client, "sysinfo.tracking", '"enable"'), ("result", "null"))
        self.answer_prompt(desk, "tracking")
        asked = time.monotonic()
        figures, at = self.levels(client, 10)
        self.assertLess(max(at.values()) - asked, 10)
        self.check_figures(figures["high"], figures["medium"], figures["low"], at["low"])
        # Later answers come one period apart at the least.
        times = [self.answered(client, "sysinfo.tracking_data.high") for _ in range(4)]
        self.assertGreaterEqual(times[-1] - times[0], 3 * 2.0 - 0.5, times)
        self.assertEqual(self.invoke(client, "sysinfo.tracking", '"disable"'), ("result", "null"))

        # The detailed report, asked twice: the user says yes once.
        self.watch(client, "sysinfo.remote.1.status")
        self.assertEqual(self.invoke(client, "sysinfo.detailed_report"), ("result", "1"))
        self.answer_prompt(desk, "report")
        self.changed(client, "sysinfo.remote.1.status", lambda v: v == "received")
        opened = self.opened("client")
        self.assertEqual(len(opened), 1, opened)
        self.assertTrue(opened[0].endswith("/remote_info.spx"), opened)
        subprocess.run(["xmllint", "--noout", opened[0]], check=True)
        with open(opened[0]) as f:
            received = f.read()
        tool = subprocess.run(["system_profiler", "-detailLevel", "mini", "-xml"], capture_output=True, text=True,
                              check=True, env=dict(os.environ, VELMORA_SYSROOT=self.root("desk"))).stdout

        def steady(text):
            # What changes from one run to the next: the clock and free space.
            return re.sub(r"(<key>(uptime|boot_time|free_space_in_bytes)</key>\s*<\w+>)[^<]*", r"\1", text)

        self.assertEqual(steady(received), steady(tool))
        self.watch(client, "sysinfo.remote.2.status")
        self.assertEqual(self.invoke(client, "sysinfo.detailed_report"), ("result", "2"))
        self.changed(client, "sysinfo.remote.2.status", lambda v: v == "received")

        # The log: the desk's own lines, stored as remote_log.txt.
        self.watch(client, "sysinfo.log")
        self.assertEqual(self.invoke(client, "sysinfo.remote_log"), ("result", "null"))
        self.answer_prompt(desk, "log")
        self.changed(client, "sysinfo.log", lambda v: v == "received")
        log_path = [p for p in self.opened("client") if p.endswith("/remote_log.txt")]
        self.assertEqual(len(log_path), 1, self.opened("client"))
        with open(log_path[0], newline="") as f:
            lines = f.read().split("\r\n")
        with open(os.path.join(self.dir, "desk", "log.txt"), errors="replace") as f:
            desk_lines = f.read().splitlines()
        self.assertGreater(len(lines), 10)
        self.assertEqual(lines[:10], desk_lines[:10])
        self.assertNotIn(self.password, "\n".join(lines))
        for p in (client, desk):
            self.assertEqual(p.finish(), 0, p.errors())

    def test_a_version_10_peer_pushes_its_samples(self):
        desk, client = self.meet((), ("--prompt", "sysinfo.ask", "--sysinfo-version", "10"))
        self.watch(desk, "sysinfo.remote_version")
        self.changed(desk, "sysinfo.remote_version", lambda v: v == 10)
        for level in ("high", "medium", "low"):
            self.watch(desk, "sysinfo.tracking_data." + level)
        self.watch(desk, "sysinfo.simple")
        self.changed(desk, "sysinfo.simple")
        self.assertEqual(self.invoke(desk, "sysinfo.tracking", '"enable"'), ("result", "null"))
        self.answer_prompt(client, "tracking")
        figures, _ = self.levels(desk, 15)
        for level, key in (("high", "memory"), ("medium", "network"), ("low", "displays")):
            self.assertIn(key, figures[level])
        self.assertEqual(self.invoke(desk, "sysinfo.tracking", '"disable"'), ("result", "null"))
        for p in (client, desk):
            self.assertEqual(p.finish(), 0, p.errors())

    def test_a_peer_offering_9_is_met_in_the_legacy_dialect(self):
        desk, client = self.meet((), ("--prompt", "sysinfo.ask", "--sysinfo-version", "9"))
        # Whether the refused offer or the peer's remote_info line comes first, the
        # socket is a legacy one.
        wanted = {"sysinfo.compatibility_mode": lambda v: v == 1,
                  "sysinfo.compatibility.simple": lambda v: bool(v)}
        for path in wanted:
            self.watch(desk, path)
        simple = self.collect(desk, wanted)["sysinfo.compatibility.simple"]
        self.assertEqual(simple.get("platform"), "mac", simple)
        kind, text = self.invoke(desk, "sysinfo.tracking", '"enable"')
        self.assertEqual(kind, "failed", text)
        self.watch(desk, "sysinfo.remote.1.status")
        self.assertEqual(self.invoke(desk, "sysinfo.detailed_report"), ("result", "1"))
        self.answer_prompt(client, "report")
        self.changed(desk, "sysinfo.remote.1.status", lambda v: v == "received")
        opened = self.opened("desk")
        self.assertEqual(len(opened), 1, opened)
        self.assertTrue(opened[0].endswith("/remote_info.txt"), opened)
        with open(opened[0], newline="") as f:
            report = f.read()
        self.assertIn("Hardware:\r\n", report)
        self.assertNotIn("<plist", report)
        for p in (client, desk):
            self.assertEqual(p.finish(), 0, p.errors())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
