#!/usr/bin/env python3
"""Independent JSON peer for the element text tests.

Reads one JSON text per line from the input file, checks that every value is
made only of null, integers, strings, lists and dicts (the element's kinds),
and writes each back as a canonical dump: sorted keys, no whitespace, ASCII
only (so characters beyond U+FFFF come back as surrogate-pair escapes).
Exits non-zero, naming the line, on the first text it cannot read.
"""
import json
import sys


def check(value, line):
    if value is None or isinstance(value, str):
        return
    if isinstance(value, bool) or not isinstance(value, (int, list, dict)):
        raise ValueError("line %d: unexpected %s" % (line, type(value).__name__))
    if isinstance(value, list):
        for item in value:
            check(item, line)
    elif isinstance(value, dict):
        for item in value.values():
            check(item, line)


def main():
    src, dst = sys.argv[1], sys.argv[2]
    out = []
    with open(src, "rb") as f:
        for number, raw in enumerate(f.read().split(b"\n"), 1):
            if not raw:
                continue
            try:
                value = json.loads(raw.decode("ascii"))
                check(value, number)
            except Exception as e:  # report and fail
                sys.stderr.write("line %d: %s\n" % (number, e))
                return 1
            out.append(json.dumps(value, sort_keys=True, ensure_ascii=True, separators=(",", ":")))
    with open(dst, "w") as f:
        f.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
