"""Handlers of the channels a client opens by name."""
import asyncio
import logging
import os

from .channel_base import Channel, _end
from .crashdump import CrashdumpChannel
from .updates import CHANNELS as UPDATE_CHANNELS
from .webapi import WebApiChannel
from .packet import PacketError, Reader, Writer

log = logging.getLogger("relay.channel")

MAX_RPC_MESSAGE = 4 << 20
MAX_HELD = 8 << 20             # session bytes held while the peer is away
DOWNLOAD_PIECE = 65536


class RpcChannel(Channel):
    """Numbered text calls, each message preceded by a decimal length line.

    A call is its decimal id, a line feed and the payload; a reply is
    "result ", the id, a line feed and the payload; "result 0\\n" is a ping.
    """
    name = "VORQRPC"

    def __init__(self, conn, number):
        super().__init__(conn, number)
        self.rx = bytearray()
        self.next_call = 1
        self.pending = set()

    def opened(self):
        self.conn.rpc = self

    def closed(self):
        if self.conn.rpc is self:
            self.conn.rpc = None

    def partial(self):
        return len(self.rx)

    def send_message(self, message):
        self.send(str(len(message)).encode() + b"\n" + message)

    def call(self, payload):
        """Sends a call from the server to the client."""
        number = self.next_call
        self.next_call += 1
        self.pending.add(number)
        self.send_message(str(number).encode() + b"\n" + payload)
        return number

    async def received(self, payload):
        self.rx += payload
        while True:
            end = self.rx.find(b"\n", 0, 20)
            if end < 0:
                if len(self.rx) >= 20:
                    raise PacketError("RPC length line too long")
                return
            line = bytes(self.rx[:end])
            if line == b"OK":
                del self.rx[:end + 1]
                continue
            if not line.isdigit():
                raise PacketError("RPC length line %r" % line[:20])
            length = int(line)
            if length > MAX_RPC_MESSAGE:
                raise PacketError("RPC message of %d bytes" % length)
            if len(self.rx) < end + 1 + length:
                return
            message = bytes(self.rx[end + 1:end + 1 + length])
            del self.rx[:end + 1 + length]
            reply = self._message(message)
            if reply is None:
                continue
            # Failed guesses are answered late, and the connection reads on
            # only then.
            if self.conn.reply_delay:
                await self.relay.calls.hold_reply(self.conn)
            self.send_message(reply)

    def _message(self, message):
        first, _, payload = message.partition(b"\n")
        word, _, rest = first.lstrip(b" ").partition(b" ")
        if word == b"result":
            if not rest.isdigit():
                raise PacketError("reply id %r" % rest[:20])
            number = int(rest)
            if number == 0:
                self.relay.note_ping(self.conn.number)
                return b"result 0\n"
            if number not in self.pending:
                raise PacketError("reply to call %d, which the relay never made" % number)
            self.pending.discard(number)
            return
        if not word.isdigit() or word == b"0" or rest:
            raise PacketError("call line %r" % first[:40])
        reply = self.relay.calls.handle(self.conn, payload)
        return b"result " + word + b"\n" + reply


class MsgChannel(Channel):
    """Named messages: payload, then the name string, then the int 0."""
    name = "VORQMSG"

    def opened(self):
        self.conn.msg = self

    def closed(self):
        if self.conn.msg is self:
            self.conn.msg = None

    def post(self, name, payload=b""):
        self.send(Writer(payload).str(name).int(0).bytes())

    async def received(self, payload):
        r = Reader(payload)
        if r.int32() != 0:
            raise PacketError("named message without its 0 marker")
        name = r.str()
        self.relay.sessions.message(self.conn, name, r)


class SessionChannel(Channel):
    """One side's session data channel; the relay pipes it into the other
    side's channel of the same session."""
    name = "VORQL2"

    def __init__(self, conn, number):
        super().__init__(conn, number)
        self.peer = None
        self.was_paired = False
        self.held = bytearray()
        self.dead = False

    def buffered(self):
        return len(self.held)

    def opened(self):
        self.relay.sessions.attach_channel(self)

    async def received(self, payload):
        if self.dead:
            return
        if self.peer is not None:
            peer = self.peer
            peer.send(payload)
            try:
                await peer.conn.drain()
            except ConnectionError:
                pass            # the peer's own connection reports its loss
            return
        self.held += payload
        if len(self.held) > MAX_HELD:
            self.relay.refused("%s: peer away too long, %d bytes held" % (
                self.conn.name, len(self.held)))
            self.end()

    def pair(self, other):
        self.peer, other.peer = other, self
        self.was_paired = other.was_paired = True
        for side in (self, other):
            if side.held:
                side.peer.send(bytes(side.held))
                side.held.clear()

    def end(self):
        """Closes this channel at the client: its mux goes down with it."""
        if not self.dead:
            self.dead = True
            self.conn.close_channel(self.number)
        self.closed()

    def closed(self):
        self.dead = True
        self.relay.sessions.detach_channel(self)


class DownloadChannel(Channel):
    """File downloads by name: requests are "download" (offset, name) and
    "cancel" (name); answers are "pkt" (piece, name), "error" (text, name)
    and "complete" (name)."""
    name = "PLUGINS"

    def __init__(self, conn, number):
        super().__init__(conn, number)
        self.running = {}

    async def received(self, payload):
        r = Reader(payload)
        kind = r.str()
        if kind == "cancel":
            name = r.str()
            _end(r)
            self._stop(name)
            return
        if kind != "download":
            raise PacketError("download request %r" % kind)
        name = r.str()
        offset = r.uint()
        _end(r)
        self._stop(name)
        requests = self.relay.download_requests
        requests.append({"name": name, "offset": offset})
        del requests[:-100]
        path = self.relay.options.download_path(name)
        if path is None:
            self.send(Writer().str("not found").str(name).str("error").bytes())
            return
        try:
            size = os.path.getsize(path)
        except OSError:
            size = -1
        if not 0 <= offset <= size:
            log.info("%s: download %s from offset %d of %d refused", self.conn.name, name,
                     offset, size)
            self.send(Writer().str("bad offset").str(name).str("error").bytes())
            return
        # Sent beside the connection's other traffic, so that a "cancel" or
        # a ping is read while a file is on its way.
        self.running[name] = asyncio.ensure_future(self._send_file(name, path, offset))

    def _stop(self, name):
        task = self.running.pop(name, None)
        if task is not None:
            task.cancel()

    async def _send_file(self, name, path, offset):
        admin = self.relay.admin
        try:
            size = os.path.getsize(path)
            with open(path, "rb") as f:
                f.seek(offset)
                sent = offset
                while not self.conn.closing:
                    piece = f.read(DOWNLOAD_PIECE)
                    if not piece:
                        self.send(Writer().str(name).str("complete").bytes())
                        break
                    cut = admin.break_download
                    if cut is not None and (sent + len(piece)) * 100 >= cut * size:
                        # The admin's cut: the bytes up to here arrive, then
                        # the whole connection goes, as a broken line would.
                        piece = piece[:max(0, int(cut * size / 100) - sent)]
                        if piece:
                            self.send(Writer(piece).uint(len(piece)).str(name).str("pkt").bytes())
                            await self.conn.drain()
                        admin.break_download = None
                        admin.broken_downloads.append({"name": name, "at": sent + len(piece)})
                        log.info("%s: download %s cut at %d of %d bytes", self.conn.name, name,
                                 sent + len(piece), size)
                        self.conn.abort()
                        break
                    self.send(Writer(piece).uint(len(piece)).str(name).str("pkt").bytes())
                    sent += len(piece)
                    await self.conn.drain()
        except (ConnectionError, OSError, ValueError, OverflowError) as e:
            log.info("%s: download %s ended: %s", self.conn.name, name, e)
            if not self.conn.closing:
                self.send(Writer().str("read failed").str(name).str("error").bytes())
        finally:
            if self.running.get(name) is asyncio.current_task():
                del self.running[name]

    def closed(self):
        for name in list(self.running):
            self._stop(name)


class ServiceChannel(Channel):
    """The updater's service channels; this relay has no updates or
    translations to offer and says so in each protocol's own words."""

    async def received(self, payload):
        r = Reader(payload)
        command = r.str()
        answer = SERVICE_ANSWERS.get((self.name, command))
        if answer is None:
            raise PacketError("%s request %r" % (self.name, command))
        answer(self, r)


def _programs_list_boot(ch, r):
    r.str_map()          # query
    r.int()              # reply channel
    r.str()              # optional text
    r.uint()             # optional number
    r.str()              # address
    _end(r)
    ch.send(Writer().str("boot-none").bytes())


def _programs_list_translations(ch, r):
    for _ in range(5):
        r.str()
    _end(r)
    ch.send(Writer().blob(b"").str("translations").bytes())


def _translations_download(ch, r):
    ident = r.uint()
    for _ in range(5):
        r.str()
    _end(r)
    ch.send(Writer().str("no such translation").uint(ident).str("error").bytes())


def _plugins_list(ch, r):
    for _ in range(6):
        r.str()
    _end(r)
    ch.send(Writer().map_list(ch.relay.options.plugin_packages).str("list").bytes())


def _plugins2_download(ch, r):
    ident = r.uint()
    r.str()
    r.uint()
    _end(r)
    ch.send(Writer().str("no such package").uint(ident).str("error").bytes())


SERVICE_ANSWERS = {
    ("PROGRAMS_LIST", "start-boot"): _programs_list_boot,
    ("PROGRAMS_LIST", "get-translations"): _programs_list_translations,
    ("TRANSLATIONS", "download"): _translations_download,
    ("PLUGINS_LIST", "list"): _plugins_list,
    ("PLUGINS2", "download"): _plugins2_download,
}


def _service(name):
    return type(name, (ServiceChannel,), {"name": name})


BY_NAME = {cls.name: cls for cls in (RpcChannel, MsgChannel, SessionChannel, DownloadChannel)}
for _name in ("PROGRAMS_LIST", "PROGRAMS", "TRANSLATIONS", "PLUGINS_LIST", "PLUGINS2"):
    BY_NAME[_name] = _service(_name)
BY_NAME[CrashdumpChannel.name] = CrashdumpChannel
BY_NAME[WebApiChannel.name] = WebApiChannel
# The update channels serve what the settings offer.
BY_NAME.update({cls.name: cls for cls in UPDATE_CHANNELS})
