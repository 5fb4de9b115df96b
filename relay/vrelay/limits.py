"""What the relay allows one peer and all of them together, and the
bookkeeping that enforces it: connection counts, buffered bytes, deadlines,
back-off of failed attempts and log lines that come once per burst."""
import logging
import resource
import time
from collections import OrderedDict

log = logging.getLogger("relay.limits")

# Descriptors kept free for listeners, the admin socket, downloads and logs.
FD_RESERVE = 64
# Unfinished input of one connection that max_partial_bytes never refuses:
# honest peers' frames in flight go on while stalled ones fill the rest.
PARTIAL_SHARE = 1 << 20

# name -> (default, meaning); the README lists the same table.
DEFAULTS = {
    "max_connections": (4096, "connections at once (never more than the descriptor limit less 64)"),
    "max_connections_per_source": (64, "connections at once from one address"),
    "head_seconds": (10.0, "time for a connection's first bytes and whole request head"),
    "frame_seconds": (30.0, "time for a frame, tunnel frame or record once it has begun"),
    "idle_seconds": (300.0, "time without any byte from a peer"),
    "max_connection_bytes": (36 << 20, "bytes buffered for one connection: partial frames, "
                             "messages and records, held session bytes"),
    "max_total_bytes": (128 << 20, "the same, all connections together"),
    "max_partial_bytes": (32 << 20, "bytes of unfinished frames, messages and records, all "
                          "connections together (the first MiB of each connection's aside)"),
    "max_channels": (64, "channels open at once on one connection"),
    "rq_linger_seconds": (120.0, "time a reconnect-queue key lives without a connection"),
    "rq_max_keys": (1024, "reconnect-queue keys alive at once"),
    "resolve_free_failures": (3, "failed code resolves before delays start (per address and per connection)"),
    "login_free_failures": (3, "failed logins before delays start (per user and per address)"),
    "backoff_first_seconds": (0.25, "first delay; each further failure doubles it"),
    "backoff_max_seconds": (10.0, "longest delay"),
    "backoff_forget_seconds": (300.0, "failures are forgotten after this long without one"),
    "desk_gone_seconds": (120.0, "a session ends when its desk has been away this long"),
    "max_sessions": (0, "sessions at home on this relay before new desks are sent to another "
                     "relay of the grid (0: no limit)"),
}


def descriptor_limit():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class Limits:
    def __init__(self, settings=None):
        given = dict(settings or {})
        for name, (default, _) in DEFAULTS.items():
            value = given.pop(name, default)
            if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
                raise SystemExit("velmora-relay: limit %s must be a number >= 0" % name)
            setattr(self, name, type(default)(value))
        if given:
            raise SystemExit("velmora-relay: unknown limits %s" % ", ".join(sorted(given)))
        self.max_connections = max(1, min(self.max_connections, descriptor_limit() - FD_RESERVE))


class Bursts:
    """Logs the first of a run of like events and, once the run has paused
    for `quiet` seconds (seen at the next event or by `flush`), how many
    followed: a flood costs two log lines, not one per event."""

    def __init__(self, quiet=5.0):
        self.quiet = quiet
        self.runs = {}          # kind -> [first time, last time, events after the first]

    def note(self, kind, text):
        now = time.monotonic()
        run = self.runs.get(kind)
        if run is not None and now - run[1] < self.quiet:
            run[1] = now
            run[2] += 1
            return False
        if run is not None:
            self._close(kind, run)
        self.runs[kind] = [now, now, 0]
        log.warning("%s", text)
        return True

    def flush(self, force=False):
        now = time.monotonic()
        for kind, run in list(self.runs.items()):
            if force or now - run[1] >= self.quiet:
                self._close(kind, run)
                del self.runs[kind]

    @staticmethod
    def _close(kind, run):
        if run[2]:
            log.warning("%s: %d more in %.1f s", kind, run[2], run[1] - run[0])


class Backoff:
    """Failed attempts per key (an address, a user, a connection). After
    `free` failures each further attempt gets the next slot of a schedule
    whose gaps double up to `longest`; the delay an attempt must wait is
    how far its slot lies ahead. Keys are forgotten after `forget` seconds
    without a failure; the table keeps the newest `size` keys. `clock`
    gives the seconds the schedule is measured in (tests drive their own)."""

    def __init__(self, free, first, longest, forget, size=10000, clock=time.monotonic):
        self.free, self.first, self.longest, self.forget = free, first, longest, forget
        self.size = size
        self.clock = clock
        self.keys = OrderedDict()   # key -> [failures, next free slot, last failure]

    def delay(self, key):
        """Seconds the attempt of key waits; books its slot."""
        now = self.clock()
        entry = self.keys.get(key)
        if entry is None or now - entry[2] > self.forget or entry[0] <= self.free:
            return 0.0
        # The first failure past the free ones waits `first`.
        gap = min(self.longest, self.first * (2 ** min(entry[0] - self.free - 1, 30)))
        slot = max(now, entry[1])
        entry[1] = slot + gap
        return slot + gap - now

    def failed(self, key):
        now = self.clock()
        entry = self.keys.get(key)
        if entry is None or now - entry[2] > self.forget:
            entry = [0, now, now]
            self.keys[key] = entry
        entry[0] += 1
        entry[2] = now
        self.keys.move_to_end(key)
        while len(self.keys) > self.size:
            self.keys.popitem(last=False)

    def succeeded(self, key):
        self.keys.pop(key, None)

    def at_least(self, key, failures):
        """Counts failures of key seen elsewhere (other relays of a grid)."""
        entry = self.keys.get(key)
        if entry is not None and failures > entry[0]:
            entry[0] = failures


class LimitExceeded(Exception):
    """A peer went past a limit: its connection is closed and the burst logged."""

    def __init__(self, kind, text):
        super().__init__(text)
        self.kind = kind


def partial_refused(what):
    """The refusal of a peer whose unfinished input grew past the bound of
    all of it together."""
    return LimitExceeded("partial limit", "%s, while all connections' unfinished input is over "
                         "its allowance" % what)


class Deadlines:
    """A reader's two deadlines, idle_seconds without a byte and
    frame_seconds for input begun and unfinished, kept by one timer that is
    moved only when it fires or unfinished input begins: a read per frame
    costs no timer or task of its own. A passed deadline aborts the stream,
    so that its read ends; `expired` then says which one ("idle" or
    "frame")."""

    def __init__(self, loop, limits, stream):
        self.loop = loop
        self.limits = limits
        self.stream = stream
        self.expired = None
        self.partial_since = None   # when the unfinished input began
        self.waiting_since = loop.time()
        self.timer = loop.call_later(limits.idle_seconds, self._fire)

    def reading(self, partial):
        """Called before each read, with whether unfinished input is held."""
        now = self.loop.time()
        if partial:
            if self.partial_since is None:
                self.partial_since = now
                due = now + self.limits.frame_seconds
                if self.timer.when() > due:
                    self.timer.cancel()
                    self.timer = self.loop.call_at(due, self._fire)
        else:
            self.partial_since = None
        self.waiting_since = now

    def _fire(self):
        due, kind = self.waiting_since + self.limits.idle_seconds, "idle"
        if self.partial_since is not None and self.partial_since + self.limits.frame_seconds < due:
            due, kind = self.partial_since + self.limits.frame_seconds, "frame"
        if self.loop.time() >= due:
            self.expired = kind
            self.stream.abort()
        else:
            self.timer = self.loop.call_at(due, self._fire)

    def cancel(self):
        self.timer.cancel()
