#!/usr/bin/env python3
"""Tells whether every test that failed in ctest's last run shows
LeakSanitizer's own tracer crash in its output.

The tracer that stops a program's threads for the leak check at exit now and
then crashes itself ("Tracer caught signal 11", then "LeakSanitizer has
encountered a fatal error"): a fault of the sanitizer, in which no leak check
ran. scripts/test runs such tests once more; any other failure ends the run.

    tracer_faults.py TESTING_TEMPORARY_DIR

Prints the names of the failed tests and exits 0 when every one of them shows
the crash; exits 1 when none failed or any failed otherwise.
"""
import os
import re
import sys

FAULT = "LeakSanitizer has encountered a fatal error"


def failed_outputs(log_text):
    """(name, output) of each failed test in a LastTest.log."""
    blocks = re.split(r"^\d+/\d+ Testing: (.*)$", log_text, flags=re.M)
    for name, block in zip(blocks[1::2], blocks[2::2]):
        if "\nTest Failed." in block:
            yield name.strip(), block


def main(folder):
    try:
        with open(os.path.join(folder, "LastTestsFailed.log")) as f:
            failed = {line.split(":", 1)[1].strip() for line in f if ":" in line}
        with open(os.path.join(folder, "LastTest.log"), errors="replace") as f:
            outputs = dict(failed_outputs(f.read()))
    except OSError as e:
        print("tracer_faults: %s" % e, file=sys.stderr)
        return 1
    if not failed:
        return 1
    others = sorted(n for n in failed if FAULT not in outputs.get(n, ""))
    for name in sorted(failed):
        print("%s: %s" % (name, "other failure" if name in others else "LeakSanitizer's tracer crashed"))
    return 1 if others else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__.strip().split("\n\n")[2], file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
