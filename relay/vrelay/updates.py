"""The update channels with something on offer, scripted by the settings:

    "programs": {"Velmora": {"file": "build.bin", "name": "Velmora 4.4.0"}}
        a program build per queried "name", sent on the client's "PROGRAMS"
        channel in the signed-parts format (the file's bytes in pieces of
        "part_size", default 1 MiB, and the SHA-512 of the whole) when the
        query asks for it ("use_signed_format"), else as the raw bytes;
    "translations": {"Velmora": "pack.bin"}
        a language pack per queried module, on "TRANSLATIONS" (and as the
        "translations" answer of "PROGRAMS_LIST");
    "plugin_packages" with "downloads" (uniq -> file)
        the plug-in list and its "PLUGINS2" downloads.

Without these the channels answer that nothing is on offer. The admin
command "break-download PCT" cuts a program or plug-in download as it cuts
a "PLUGINS" one; "update-requests" lists the requests received."""
import asyncio
import hashlib
import logging
import os

from .channel_base import Channel, _end
from .packet import PacketError, Reader, Writer

log = logging.getLogger("relay.updates")

PIECE = 65536
MAX_KEPT = 100


def signed_parts(data, part_size=1 << 20, signer=b""):
    """The signed-parts record of data, every part carried; signer is the
    signed record naming the file's SHA-512, made by whoever holds the key."""
    w = Writer()
    parts = [data[i:i + part_size] for i in range(0, len(data), part_size)] or [b""]
    for part in reversed(parts):
        w.bool(False).blob(b"").blob(part).bool(True)
    w.uint(len(parts))
    w.str(hashlib.sha512(data).digest())
    w.blob(Writer().int(1).blob(signer).bytes())
    return w.bytes()


_signed_cache = {}


def _signed_file(path, part_size, signer):
    """signed_parts of a file, kept while the file is unchanged: a server
    keeps its signed builds rather than signing one per request. Only the
    last one is kept."""
    st = os.stat(path)
    key = (path, st.st_size, st.st_mtime_ns, part_size, signer)
    data = _signed_cache.get(key)
    if data is None:
        with open(path, "rb") as f:
            data = signed_parts(f.read(), part_size, signer)
        _signed_cache.clear()
        _signed_cache[key] = data
    return data


def _requests(relay):
    kept = getattr(relay, "update_requests", None)
    if kept is None:
        kept = relay.update_requests = []
    return kept


def _note(ch, what):
    kept = _requests(ch.relay)
    kept.append(dict(what, channel=ch.name))
    del kept[:-MAX_KEPT]


def _settings(ch):
    return getattr(ch.relay.options, "settings", {})


def _path(ch, name):
    return os.path.join(ch.relay.options.base, name)


def admin_command(relay, cmd, args):
    if cmd == "update-requests":
        return _requests(relay)
    return None


class UpdateChannel(Channel):
    def __init__(self, conn, number):
        super().__init__(conn, number)
        self.tasks = set()

    def closed(self):
        for t in list(self.tasks):
            t.cancel()

    def spawn(self, coro):
        task = asyncio.ensure_future(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def stream(self, total, pieces, send, what):
        """Sends the pieces with send(piece); honours the admin's cut."""
        admin = self.relay.admin
        sent = 0
        for piece in pieces:
            cut = admin.break_download
            if cut is not None and total and (sent + len(piece)) * 100 >= cut * total:
                piece = piece[:max(0, int(cut * total / 100) - sent)]
                if piece:
                    send(piece)
                    await self.conn.drain()
                admin.break_download = None
                admin.broken_downloads.append({"name": what, "at": sent + len(piece)})
                log.info("%s: download %s cut at %d of %d bytes", self.conn.name, what,
                         sent + len(piece), total)
                self.conn.abort()
                return False
            send(piece)
            sent += len(piece)
            await self.conn.drain()
        return True


def _request(ch, payload, *commands):
    """A reader past the command word, which must be one of commands."""
    r = Reader(payload)
    command = r.str()
    if command not in commands:
        raise PacketError("%s request %r" % (ch.name, command))
    return r, command


def _pieces(data):
    view = memoryview(data)
    return (view[i:i + PIECE] for i in range(0, len(data), PIECE))


class ProgramsListChannel(UpdateChannel):
    name = "PROGRAMS_LIST"

    async def received(self, payload):
        r = Reader(payload)
        command = r.str()
        if command == "get-translations":
            module = r.str()
            for _ in range(4):
                r.str()
            _end(r)
            _note(self, {"command": command, "module": module})
            self.send(Writer().blob(_pack(self, module)).str("translations").bytes())
            return
        if command != "start-boot":
            raise PacketError("PROGRAMS_LIST request %r" % command)
        query = r.str_map()
        reply = r.int()
        r.str()
        r.uint()
        address = r.str()
        _end(r)
        _note(self, {"command": command, "query": query, "reply": reply, "address": address})
        program = _settings(self).get("programs", {}).get(query.get("name", ""))
        target = self.conn.channels.get(reply)
        if program is None or target is None or target.name != "PROGRAMS":
            self.send(Writer().str("boot-none").bytes())
            return
        signer = b""
        if query.get("use_signed_format") and program.get("signature"):
            try:
                with open(_path(self, program["signature"]), "rb") as f:
                    signer = f.read()
            except OSError as e:
                log.info("%s: program signature: %s", self.conn.name, e)
        try:
            path = _path(self, program["file"])
            if query.get("use_signed_format"):
                data = _signed_file(path, int(program.get("part_size", 1 << 20)), signer)
            else:
                with open(path, "rb") as f:
                    data = f.read()
        except OSError as e:
            log.info("%s: program file: %s", self.conn.name, e)
            target.send(Writer().str("no such program").str("boot").str("error").bytes())
            return
        self.spawn(self._send(target, str(program.get("name", "")), data))

    async def _send(self, target, name, data):
        key = "boot"
        target.send(Writer().uint(0).str("").uint(len(data)).str(name).str(key).str("start").bytes())
        done = await self.stream(len(data), _pieces(data),
                                 lambda p: target.send(Writer().blob(p).str(key).str("data").bytes()),
                                 "program " + name)
        if done:
            target.send(Writer().str(key).str("done").bytes())


def _pack(ch, module):
    name = _settings(ch).get("translations", {}).get(module)
    if not name:
        return b""
    try:
        with open(_path(ch, name), "rb") as f:
            return f.read()
    except OSError:
        return b""


class ProgramsChannel(UpdateChannel):
    name = "PROGRAMS"

    async def received(self, payload):
        raise PacketError("PROGRAMS carries answers only")


class TranslationsChannel(UpdateChannel):
    name = "TRANSLATIONS"

    async def received(self, payload):
        r, command = _request(self, payload, "download")
        ident = r.uint()
        module = r.str()
        program = r.str()
        plugin = r.str()
        tver = r.str()
        seq = r.str()
        _end(r)
        _note(self, {"command": command, "id": ident, "module": module, "program": program,
                     "plugin": plugin, "tver": tver, "seq": seq})
        data = _pack(self, module)
        if not data:
            self.send(Writer().str("no such translation").uint(ident).str("error").bytes())
            return
        self.spawn(self._send(ident, data))

    async def _send(self, ident, data):
        self.send(Writer().uint(len(data)).uint(ident).str("start").bytes())
        for piece in _pieces(data):
            self.send(Writer().blob(piece).uint(ident).str("data").bytes())
            await self.conn.drain()
        self.send(Writer().uint(ident).str("done").bytes())


class Plugins2Channel(UpdateChannel):
    name = "PLUGINS2"

    async def received(self, payload):
        r, command = _request(self, payload, "download")
        ident = r.uint()
        uniq = r.str()
        offset = r.uint()
        _end(r)
        _note(self, {"command": command, "id": ident, "uniq": uniq, "offset": offset})
        path = self.relay.options.download_path(uniq)
        data = None
        if path is not None:
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                data = None
        if data is None or offset > len(data):
            self.send(Writer().str("no such package").uint(ident).str("error").bytes())
            return
        self.spawn(self._send(ident, uniq, data[offset:]))

    async def _send(self, ident, uniq, data):
        done = await self.stream(len(data), _pieces(data),
                                 lambda p: self.send(Writer().blob(p).uint(ident).str("pkt").bytes()),
                                 "plugin " + uniq)
        if done:
            self.send(Writer().uint(ident).str("complete").bytes())


class PluginsListChannel(UpdateChannel):
    name = "PLUGINS_LIST"

    async def received(self, payload):
        r, command = _request(self, payload, "list")
        fields = [r.str() for _ in range(6)]
        _end(r)
        _note(self, {"command": command, "module": fields[0]})
        self.send(Writer().map_list(self.relay.options.plugin_packages).str("list").bytes())


CHANNELS = (ProgramsListChannel, ProgramsChannel, TranslationsChannel, Plugins2Channel,
            PluginsListChannel)
