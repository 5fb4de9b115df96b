#!/usr/bin/env python3
"""A desk and a client, each a vsession process, meet through the local
relay, which lists and serves the signed desktop package: both download,
verify and load it, link its socket, and each side's state shows what the
other announced ("handles" on the session channel, "ready" after it).

    desktop_pair.py VSESSION SOURCE_DIR DESKTOP_PACKAGE [TEST ...]
"""
import json
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(sys.argv[2] if len(sys.argv) > 2 else "", "common", "tests"))
from vsession_pair import NOTHING_LEFT, SessionPair, package_entry  # noqa: E402

PACKAGE = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else ""


class DesktopPair(SessionPair):
    @staticmethod
    def plugins(folder):
        return {"plugins": [package_entry(PACKAGE, "desktop-ticket")],
                "downloads": {"desktop-ticket": PACKAGE}}

    def test_both_sides_hear_the_announcement(self):
        desk, client, _ = self.pair()
        for p in (desk, client):
            state = json.loads(p.state_holding(
                lambda s: '"can_handle_restart":"true"' in s and '"ready":1' in s)[len("state "):])
            self.assertEqual(state["plugins"]["desktop"]["status"], "connected", p.name)
            remote = state["desktop"]["remote"]
            for key in ("can_handle_admin", "is_admin", "can_handle_unicode", "can_handle_F12", "admin_active",
                        "is_elevated", "can_req_show_control", "can_req_show_hi_color", "can_handle_clipboard",
                        "can_desktop_driver"):
                self.assertEqual(remote[key], "true", (p.name, key))
            self.assertEqual(remote["is_vista"], "false", p.name)
            self.assertEqual(remote["desktop_driver"]["values"], {"0": "Automatic", "2": "Use hooks"}, p.name)
            self.assertEqual(state["desktop"]["whiteboard_timeout"], 10, p.name)
            with open(os.path.join(self.dir, p.name, "log.txt"), errors="replace") as f:
                log = f.read()
            self.assertIn("desktop: remote ver: 10", log, p.name)
            self.assertIn("desktop: channel virtuals basic=true CMD=true RFB=true", log, p.name)
        self.assertEqual(client.finish(signal.SIGTERM), 0, client.errors())
        self.assertEqual(desk.finish(), 0, desk.errors())
        for p in (desk, client):
            self.assertEqual(p.printed()[-1], NOTHING_LEFT, p.name)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
