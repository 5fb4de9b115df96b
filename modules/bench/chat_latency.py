#!/usr/bin/env python3
"""A chat line's way from one vsession to the other's "chat.lines", beside
the relay's round trip measured in the same run on the same loopback.

Our figure: from the client's "invoke chat.send" to the moment the desk's
state tree tells its watchers that "chat.lines" was set (the desk's own
CLOCK_MONOTONIC stamp, the clock Python's time.monotonic reads), so it holds
the client's work, the way through the relay and the desk's work up to the
store. Printed beside it: the moment the relay receives the desk's
"chat_live" for that line (the transcript copy the desk sends once it has
stored the line: one hop more). Each line is sent once the one before it
has reached the relay again, so a figure is that line's own way, never time
spent queued behind earlier lines. The reference: one round trip of a
control call through the relay after each line, so that it starts from
peers and a relay as quiet as the line found them (the figure of calls made
back to back is printed beside it). Goal: at most twice the reference. It
runs twice: with the connection option "no_delay" (Nagle's algorithm off on
the link to the relay) and with the default options.

    chat_latency.py [VSESSION]   (default: build/release/common/vsession)
"""
import json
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


def arrival(relay, text, version):
    """When the relay received the desk's "chat_live" of text, looked for
    again each time a figure of the relay changed after version."""
    deadline = time.monotonic() + 60
    while True:
        for m in reversed(relay.admin("messages")):
            if m["name"] == "chat_live" and m["value"][0].rsplit("</b>", 1)[-1] == text:
                return m["at"]
        if time.monotonic() > deadline:
            raise AssertionError("no chat_live for %r" % text)
        version = relay.admin("wait-stats", str(version), "10")["version"]


def stamped(line, entry=None):
    words = line.split()
    return words[:2] == ["stamped", "chat.lines"] and (entry is None or words[3:] == [entry])


def stamp(desk, n):
    """When the desk stored its line n in "chat.lines", in time.monotonic's
    seconds."""
    entry = "[%d]" % n
    return int(desk.wait_for(lambda l: stamped(l, entry), "a stamp of chat.lines" + entry).split()[2]) / 1e9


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
        desk.send("stamp chat.lines")
        desk.wait_for(stamped, "the stamp watch")
        # Lines the desk holds already (a module's status line, say) come
        # before ours in the array.
        base = len(json.loads(desk.state_holding('"chat":{')[len("state "):]).get("chat", {}).get("lines", []))
        caller, rpc = transports._side(b.relay.port)
        ours, answered, transcript, reference = [], [], [], []
        try:
            for n in range(LINES + 20):
                text = "line %d" % n
                version = b.relay.admin("stats")["version"]
                sent = time.monotonic()
                client.send('invoke chat.send "%s"' % text)
                client.wait_for(lambda l: l.startswith(("result", "failed")), "answer")
                answer = time.monotonic()
                stored = stamp(desk, base + n)
                at = arrival(b.relay, text, version)
                start = time.monotonic()
                caller.call(rpc, 27)
                call = time.monotonic() - start
                # The first lines warm both sides up.
                if n >= 20:
                    answered.append((answer - sent) * 1e6)
                    ours.append((stored - sent) * 1e6)
                    transcript.append((at - sent) * 1e6)
                    reference.append(call * 1e6)
        finally:
            caller.close()
        back_to_back = transports.call_round_trip(b.relay)
        for p in (desk, client):
            p.finish()
    finally:
        b.tearDown()
        b.doCleanups()
    return sorted(ours), answered, transcript, reference, back_to_back


def main():
    if not os.path.exists(VSESSION):
        print("chat_latency: no %s (build the vsession target first)" % VSESSION, file=sys.stderr)
        return 1
    for what, extra in (("with no_delay=1", NO_DELAY), ("default options", [])):
        ours, answered, transcript, reference, back_to_back = measure(extra)
        median = statistics.median(ours)
        ref = statistics.median(reference)
        print("%s: chat line to the peer (client send -> desk's chat.lines): median %.0f us, "
              "p90 %.0f us over %d lines; the client's own answer %.0f us, the desk's transcript "
              "copy at the relay %.0f us" % (
                  what, median, ours[int(len(ours) * 0.9)], len(ours), statistics.median(answered),
                  statistics.median(transcript)))
        print("  reference: relay control-call round trip %.0f us (one after each line; %.0f us back "
              "to back); ratio %.2f (goal <= 2)" % (ref, back_to_back, median / ref))
    return 0


if __name__ == "__main__":
    sys.exit(main())
