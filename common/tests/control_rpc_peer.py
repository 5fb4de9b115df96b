"""The relay's own control-call handler behind a pipe: each input line is a
connection number and a hex text-RPC call, each output line the hex reply
("-" for none); "refusals" prints how many
calls the relay refused as malformed."""
import json
import os
import sys
import tempfile
import types

sys.path.insert(0, os.path.join(sys.argv[1], "relay"))
from vrelay.registry import MemoryStore  # noqa: E402
from vrelay.server import Admin, Options  # noqa: E402
from vrelay.sessions import Calls, Registry  # noqa: E402

settings = {"users": {"ann": "s3cret"}, "web_logins": {"tok-1": "bob"},
            "server_list": ["a.test", "b.test"], "dbid": "db9", "server_number": 4,
            "plugins": [{"name": "desktop", "version": "1"}],
            "session_link": "https://relay.test/join/",
            "mail_templates": {"": {"subject": "S", "html": "<p>", "body": "B"}}}
fd, path = tempfile.mkstemp()
with os.fdopen(fd, "w") as f:
    json.dump(settings, f)
args = types.SimpleNamespace(server_name="relay.test", grid_id="grid-1", grid_name="G",
                             cp_protocol="", georeconnect=None, service_address=None,
                             service_here=None, udp_service=None, settings=path,
                             relay_id=None, registry=None)


class Relay:
    def __init__(self):
        self.options = Options(args)
        # A relay alone: its registry in memory, as the relay's default.
        self.store = MemoryStore(self.options.server_number, "127.0.0.1:0")
        self.sessions = Registry(self)
        self.admin = Admin(self)
        self.refusals = []

    def refused(self, text):
        self.refusals.append(text)
        print(text, file=sys.stderr)


relay = Relay()
calls = Calls(relay)
os.unlink(path)
conns = {}
for line in sys.stdin:
    if line.strip() == "refusals":
        print(sum(1 for t in relay.refusals if "malformed" in t or "method" in t), flush=True)
        continue
    number, data = line.split()
    conn = conns.setdefault(number, types.SimpleNamespace(
        name="conn" + number, number=int(number), user=None, role=None, session=None, resolved=None,
        stream=types.SimpleNamespace(peer_ip="127.0.0.1"), reply_delay=0))
    message = bytes.fromhex(data)
    head, _, payload = message.partition(b"\n")
    if head.startswith(b"result"):
        print("-", flush=True)
        continue
    reply = calls.handle(conn, payload)
    print((b"result " + head + b"\n" + reply).hex(), flush=True)
