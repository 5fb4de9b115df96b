"""The "CRASHDUMPS" channel: a client offers crash files ("accept_crashdumps"
with a list of descriptions and optional extra data), the relay answers with
an id per file (0: refused) and confirms each file sent under its id
("crashdump_received") or reports an error ("crashdump_error").

A file is accepted when its description has a name and a decimal size of at
most MAX_DUMP bytes; it is received when the bytes sent under its id are
exactly that many. What arrived is kept in memory for the admin "facts"."""
import logging
import os

from .channel_base import Channel, _end
from .packet import PacketError, Reader, Writer

log = logging.getLogger("relay.crashdump")

MAX_DUMP = 64 << 20
MAX_OFFER = 100

RECEIVED = []           # what arrived in this relay process
_ids = iter(range(1, 1 << 62))


class CrashdumpChannel(Channel):
    name = "CRASHDUMPS"

    def __init__(self, conn, number):
        super().__init__(conn, number)
        self.expected = {}      # id -> (name, size)

    async def received(self, payload):
        r = Reader(payload)
        command = r.str()
        if command == "accept_crashdumps":
            files = r.map_list()
            extra = r.buffer() if not r.empty() else b""
            _end(r)
            if len(files) > MAX_OFFER:
                raise PacketError("%d crash files offered" % len(files))
            answers = [self._accept(f) for f in files]
            log.info("%s: crash dumps offered %d (extra %d bytes), accepted %s",
                     self.conn.name, len(files), len(extra), answers)
            w = Writer()
            for a in reversed(answers):
                w.uint(a)
            self.send(w.uint(len(answers)).uint(0).str("accept_crashdumps").bytes())
        elif command == "send_crashdump":
            ident = r.uint()
            contents = r.buffer()
            _end(r)
            wanted = self.expected.pop(ident, None)
            if wanted is None or wanted[1] != len(contents):
                self.send(Writer().uint(ident).str("crashdump_error").bytes())
                return
            RECEIVED.append({"name": wanted[0], "size": len(contents),
                                          "head": contents[:16].hex()})
            self._keep(wanted[0], contents)
            self.send(Writer().uint(ident).str("crashdump_received").bytes())
        else:
            raise PacketError("crash dump request %r" % command)

    def _keep(self, name, contents):
        """With "crash_dump_folder" in the settings, the file lands there
        under its base name (a name that is no plain name is not kept)."""
        folder = getattr(self.relay.options, "settings", {}).get("crash_dump_folder")
        base = os.path.basename(name)
        if not folder or not base or base in (".", "..") or base != name:
            return
        folder = os.path.join(self.relay.options.base, folder)
        os.makedirs(folder, exist_ok=True)
        # Whole or not at all: a reader never sees half a file.
        path = os.path.join(folder, base)
        with open(path + ".part", "wb") as f:
            f.write(contents)
        os.replace(path + ".part", path)

    def _accept(self, description):
        # Clients name the file under "file"; "name" is the older key.
        name = description.get("file", description.get("name", ""))
        if getattr(self.relay.options, "settings", {}).get("crash_dump_refuse"):
            return 0
        size = description.get("size", "")
        if not name or not size.isdigit() or int(size) > MAX_DUMP:
            return 0
        ident = next(_ids)
        self.expected[ident] = (name, int(size))
        return ident
