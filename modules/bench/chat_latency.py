#!/usr/bin/env python3
"""A chat line's way from one vsession to the other's "chat.lines", beside
the relay's round trip measured in the same run on the same loopback.

Our figure: from the client's "invoke chat.send" to the moment the relay
receives the desk's "chat_live" for that line (the desk hands a line to the
transcript right after storing it), so it holds the way through the relay
to the desk and one hop back. The reference: one round trip of a control
call through the relay. Goal: at most twice the reference. It runs twice:
with the connection option "no_delay" (Nagle's algorithm off on the link to
the relay) and with the default options.

    chat_latency.py [VSESSION]   (default: build/release/common/vsession)
"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
VSESSION = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release", "common", "vsession")
sys.argv[1:] = [VSESSION, ROOT]
sys.path.insert(0, os.path.join(ROOT, "relay"))
sys.path.insert(0, os.path.join(ROOT, "common", "tests"))
sys.path.insert(0, os.path.join(ROOT, "relay", "bench"))
import transports  # noqa: E402
import vsession_pair  # noqa: E402

LINES = 200
# The connection option that turns Nagle's algorithm off on the link to the
# relay; without it small writes wait for the peer's delayed ACK.
NO_DELAY = ["--conn-option", "no_delay=1"]


class Bench(vsession_pair.SessionPair):
    def runTest(self):
        pass


def measure(extra):
    """Our figures (microseconds per line, and of the client's own answer)
    and the reference, with the peers' extra arguments."""
    b = Bench()
    b.setUp()
    try:
        desk = b.desk(*extra)
        code = desk.wait_for(lambda l: l.startswith("code "), "code").split()[1]
        b.relay.admin("call", code, "desk", "send_chat_live")
        desk.state_holding('"send_chat_live":1')
        client = b.start("client", "--code", code, *extra)
        for p in (desk, client):
            p.wait_for(lambda l: l == "status continue", "continue")
            p.state_holding('"chat":{"status":"connected"')
        sent = {}
        answered = []
        for n in range(LINES + 20):
            text = "line %d" % n
            sent[text] = time.monotonic()
            client.send('invoke chat.send "%s"' % text)
            client.wait_for(lambda l: l.startswith(("result", "failed")), "answer")
            answered.append((time.monotonic() - sent[text]) * 1e6)
        deadline = time.monotonic() + 60
        while True:
            live = {}
            for m in b.relay.admin("messages"):
                if m["name"] == "chat_live":
                    live[m["value"][0].rsplit("</b>", 1)[-1]] = m["at"]
            if all(t in live for t in sent) or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        # The first lines warm both sides up.
        ours = sorted((live[t] - sent[t]) * 1e6 for t in list(sent)[20:] if t in live)
        reference = transports.call_round_trip(b.relay)
        for p in (desk, client):
            p.finish()
    finally:
        b.tearDown()
        b.doCleanups()
    return ours, answered, reference


def main():
    if not os.path.exists(VSESSION):
        print("chat_latency: no %s (build the vsession target first)" % VSESSION, file=sys.stderr)
        return 1
    for what, extra in (("with no_delay=1", NO_DELAY), ("default options", [])):
        ours, answered, reference = measure(extra)
        median = statistics.median(ours)
        print("%s: chat line to the peer (client send -> desk stored -> relay): median %.0f us, "
              "p90 %.0f us over %d lines; the client's own answer %.0f us" % (
                  what, median, ours[int(len(ours) * 0.9)], len(ours), statistics.median(answered)))
        print("  reference: relay control-call round trip %.0f us; ratio %.2f (goal <= 2)" % (
            reference, median / reference))
    return 0


if __name__ == "__main__":
    sys.exit(main())
