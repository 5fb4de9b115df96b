"""Starts a relay process on loopback for a test case and talks to its
admin socket."""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vrelay.server import admin_request  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(os.path.dirname(HERE), "velmora-relay")
GEN_KEYS = os.path.join(os.path.dirname(HERE), "gen-relay-keys")

# Test users only; nothing of the relay itself has a built-in password.
SETTINGS = {
    "users": {"alice": "correct horse"},
    "web_logins": {"tok-123": "alice"},
    "plugins": [{"name": "echo", "version": "1.0.0", "platform": "mac"}],
    "server_list": ["server1.relay.local", "server2.relay.local"],
    "mail_templates": {"": {"subject": "Join", "html": "<b>join</b>", "body": "join"}},
}

_keys = {}


def key_dir(name="main"):
    """Key material made once per test process (never committed)."""
    if name not in _keys:
        folder = tempfile.mkdtemp(prefix="relay-keys-")
        atexit.register(shutil.rmtree, folder, True)
        subprocess.run([GEN_KEYS, folder], check=True)
        _keys[name] = folder
    return _keys[name]


def die_with_parent(then=None):
    """A child set-up (preexec_fn) that ends the child with SIGKILL when the
    test process dies, then runs then: a test killed by a signal leaves no
    helper holding the pipes its runner waits on. The child's own end is
    untouched."""
    import ctypes
    import signal
    parent = os.getpid()

    def apply():
        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_pdeathsig = 1
        if libc.prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0) != 0 or os.getppid() != parent:
            os._exit(127)
        if then:
            then()
    return apply


def _descriptor_limit(n):
    """A child set-up that lowers the relay's descriptor limit to n."""
    import resource

    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    return apply


class Relay:
    def __init__(self, *extra, keys="main", settings=None, nofile=None):
        self.dir = tempfile.mkdtemp(prefix="relay-test-")
        self.settings = os.path.join(self.dir, "settings.json")
        with open(self.settings, "w") as f:
            json.dump(settings if settings is not None else SETTINGS, f)
        self.admin_path = os.path.join(self.dir, "admin.sock")
        self.log_path = os.path.join(self.dir, "relay.log")
        self.keys = key_dir(keys)
        self.proc = subprocess.Popen(
            [sys.executable, RELAY, "--port", "0", "--tls-port", "0", "--key-dir", self.keys,
             "--settings", self.settings, "--admin-socket", self.admin_path,
             "--log-file", self.log_path] + list(extra),
            stdout=subprocess.PIPE, text=True,
            preexec_fn=die_with_parent(_descriptor_limit(nofile) if nofile else None))
        line = self.proc.stdout.readline()
        if not line.startswith("velmora-relay ready"):
            self.stop()
            raise RuntimeError("relay did not start: %r\n%s" % (line, self.log()))
        fields = dict(item.split("=", 1) for item in line.split()[2:])
        self.port = int(fields["tcp"].rsplit(":", 1)[1])
        self.tls_port = int(fields["tls"].rsplit(":", 1)[1])
        with open(os.path.join(self.keys, "server.pem")) as f:
            self.cert = f.read()

    def admin(self, *words):
        answer = admin_request(self.admin_path, words)
        if not answer["ok"]:
            raise AssertionError("admin %s: %s" % (" ".join(words), answer["error"]))
        return answer["result"]

    def rss(self):
        """The relay process's resident memory in bytes."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def wait_stats(self, predicate, timeout=30):
        """The first stats that predicate accepts (or the last ones seen at
        the time-out): the relay answers "wait-stats" as soon as one of its
        figures changed after the version given."""
        import time
        deadline = time.monotonic() + timeout
        stats = self.admin("stats")
        while not predicate(stats):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            # Below the admin socket's own 30 s time-out.
            stats = self.admin("wait-stats", str(stats["version"]), "%.3f" % min(left, 20))
        return stats

    def alive(self):
        return self.proc.poll() is None

    def log(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class RelayCase(unittest.TestCase):
    relay_args = ()

    def setUp(self):
        self.relay = Relay(*self.relay_args)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        alive = self.relay.alive()
        log = self.relay.log()
        self.relay.stop()
        if not alive:
            self.fail("the relay died:\n" + log)
        # Every bad input is answered and logged; none may escape as an
        # unhandled error.
        if "Traceback" in log:
            self.fail("unhandled error in the relay:\n" + log)

    def track(self, client):
        self.clients.append(client)
        return client
