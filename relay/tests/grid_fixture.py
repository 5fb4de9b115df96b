"""A grid on loopback for the relay's tests: a Redis server of the test's
own (private folder, a free loopback port) and relays that share it, each
on an address of its own (127.0.0.2, .3, ...) and all on one port, as the
relays of a grid behind DNS are."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.relay_fixture import Relay, die_with_parent  # noqa: E402

REDIS = shutil.which("redis-server") or "/usr/bin/redis-server"


def have_redis():
    return os.access(REDIS, os.X_OK)


def _free_port(hosts):
    """A port free on every one of hosts."""
    for _ in range(100):
        with socket.socket() as s:
            s.bind((hosts[0], 0))
            port = s.getsockname()[1]
        try:
            for h in hosts:
                with socket.socket() as s:
                    s.bind((h, port))
            return port
        except OSError:
            continue
    raise RuntimeError("no port free on %s" % hosts)


class Redis:
    """redis-server on 127.0.0.1, its data in a private folder; kept on disk
    with every write, so that a restart on the same port finds it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="relay-redis-")
        os.chmod(self.dir, 0o700)
        self.port = _free_port(["127.0.0.1"])
        self.proc = None
        self.start()

    @property
    def url(self):
        return "redis://127.0.0.1:%d" % self.port

    def start(self):
        self.proc = subprocess.Popen(
            [REDIS, "--bind", "127.0.0.1", "--port", str(self.port), "--dir", self.dir,
             "--save", "", "--appendonly", "yes", "--appendfsync", "always",
             "--daemonize", "no", "--protected-mode", "yes", "--loglevel", "notice"],
            stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent())
        # Ready once it says so (its log goes to stdout).
        seen = []
        for line in self.proc.stdout:
            seen.append(line)
            if "Ready to accept connections" in line:
                return
        raise RuntimeError("redis-server did not start:\n" + "".join(seen))

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def stop(self):
        if self.proc.poll() is None:
            self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def cli(self, *words):
        return subprocess.run(["redis-cli", "-p", str(self.port)] + list(words),
                              capture_output=True, text=True, check=True).stdout.strip()

    def keys(self):
        return sorted(self.cli("--scan").split())


class Grid:
    """n relays (ids 1..n on 127.0.0.2..) sharing one Redis."""

    def __init__(self, n, settings, limits_of=None):
        self.redis = Redis()
        self.hosts = ["127.0.0.%d" % (i + 2) for i in range(n)]
        self.port = _free_port(self.hosts)
        self.settings = settings
        self.limits_of = limits_of or {}
        self.relays = [None] * n
        for i in range(n):
            self.start(i)

    def start(self, i):
        settings = dict(self.settings)
        if i in self.limits_of:
            settings["limits"] = dict(settings.get("limits", {}), **self.limits_of[i])
        self.relays[i] = Relay("--host", self.hosts[i], "--port", str(self.port),
                               "--registry", self.redis.url, "--relay-id", str(i + 1),
                               "--heartbeat-seconds", "0.2", settings=settings)
        return self.relays[i]

    def address(self, i):
        return "%s:%d" % (self.hosts[i], self.port)

    def kill(self, i):
        r = self.relays[i]
        r.proc.kill()
        r.proc.wait()
        log = r.log()
        r.stop()
        return log

    def stop(self):
        for r in self.relays:
            if r is not None:
                r.stop()
        self.redis.stop()
