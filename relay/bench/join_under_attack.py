#!/usr/bin/env python3
"""How long a desk and a client (two vsession processes) take to join
through the relay while each of the load test's attacks runs, beside an
unloaded join measured just before it on the same machine (the best of
two, and of three under attack: the machine may be shared).

  join_under_attack.py [VSESSION]   (default build/release/common/vsession)"""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
os.environ["VSESSION"] = (sys.argv[1] if len(sys.argv) > 1
                          else os.path.join(ROOT, "build", "release", "common", "vsession"))
sys.path.insert(0, os.path.dirname(HERE))
from tests.test_load import ATTACKS, JoinUnderAttackTest  # noqa: E402


class Bench(JoinUnderAttackTest):
    def runTest(self):
        self.join()                   # warms up caches and the relay
        for n, name in enumerate(sorted(ATTACKS)):
            unloaded = min(self.join(), self.join())
            with self.attack(n, name):
                loaded = min(self.join() for _ in range(3))
            print("%-12s join %.3f s under attack, %.3f s unloaded (%.1fx)"
                  % (name, loaded, unloaded, loaded / unloaded))


if __name__ == "__main__":
    result = unittest.TextTestRunner(stream=sys.stderr, verbosity=0).run(Bench())
    sys.exit(0 if result.wasSuccessful() else 1)
