"""The relay process: listeners, key material, settings and the admin socket."""
import argparse
import asyncio
import hashlib
import json
import logging
import os
import re
import signal
import ssl
import stat
import subprocess
import sys
import time

from . import rq
from .connection import MuxConnection
from .limits import PARTIAL_SHARE, Bursts, LimitExceeded, Limits
from .registry import Unavailable, open_store
from .sessions import Calls, Registry, end_abandoned
from .streams import (HTTPT_MAX_POST, HttpTunnel, Plain, Prefixed, StreamClosed, TlsStream,
                      WebSocket, WsError, check_upgrade, parse_http_head, read_head, start_server,
                      tunnel_id)

log = logging.getLogger("relay")

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def private_dir(name):
    """A per-user folder (0700, owner checked) for the relay's own files."""
    base = os.environ.get("XDG_RUNTIME_DIR")
    root = os.path.join(base, "velmora") if base else "/tmp/velmora-%d" % os.getuid()
    for path in (root, os.path.join(root, name)):
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass
        st = os.lstat(path)
        if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o077:
            raise SystemExit("velmora-relay: %s is not a private folder of this user" % path)
    return os.path.join(root, name)


class Keys:
    def __init__(self, folder):
        if not all(os.path.exists(os.path.join(folder, n))
                   for n in ("server.pem", "server.key", "c2c.pem", "c2c.key")):
            subprocess.run([os.path.join(HERE, "gen-relay-keys"), folder], check=True)
        read = lambda n: open(os.path.join(folder, n)).read()
        self.server_cert = read("server.pem")
        self.c2c_cert = read("c2c.pem")
        self.c2c_key = read("c2c.key")
        self.key_hash = hashlib.sha256((self.c2c_cert + self.c2c_key).encode()).hexdigest()
        self.mux_context = self._context(folder)
        self.tls_context = self._context(folder)

    @staticmethod
    def _context(folder):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
        return ctx

    def connection_keys(self):
        return {"key_cc_cert": self.c2c_cert, "key_cc_key": self.c2c_key,
                "key_hash": self.key_hash}


class Options:
    """Command-line options and the settings file."""

    def __init__(self, args):
        self.args = args
        self.server_name = args.server_name
        self.grid_id = args.grid_id
        self.grid_name = args.grid_name
        self.cp_protocol = args.cp_protocol
        self.georeconnect = args.georeconnect
        self.service_address = args.service_address
        self.service_here = args.service_here
        self.udp_service = args.udp_service
        settings = {}
        if args.settings:
            with open(args.settings) as f:
                if os.fstat(f.fileno()).st_mode & 0o077:
                    log.warning("settings file %s is readable by others; it holds passwords",
                                args.settings)
                settings = json.load(f)
        self.settings = settings
        self.users = {str(k): str(v) for k, v in settings.get("users", {}).items()}
        self.web_logins = {str(k): str(v) for k, v in settings.get("web_logins", {}).items()}
        self.allow_anonymous = bool(settings.get("allow_anonymous", False))
        self.server_list = [str(x) for x in settings.get("server_list", [self.server_name])]
        self.plugins = [_str_map(m) for m in settings.get("plugins", [])]
        self.plugin_packages = [_str_map(m) for m in settings.get("plugin_packages", [])]
        self.downloads = {str(k): str(v) for k, v in settings.get("downloads", {}).items()}
        self.mail_templates = {str(k): _str_map(v) for k, v in settings.get("mail_templates", {}).items()}
        self.session_link = str(settings.get("session_link", "https://%s/join/" % self.server_name))
        self.dbid = str(settings.get("dbid", ""))
        self.server_number = int(settings.get("server_number", 1))
        if args.relay_id is not None:
            self.server_number = args.relay_id
        self.registry = args.registry
        self.base = os.path.dirname(os.path.abspath(args.settings)) if args.settings else os.getcwd()
        self.limits = Limits(settings.get("limits"))

    def server_field(self):
        return "VelmoraRelay 1 %s" % self.server_name

    def download_path(self, name):
        path = self.downloads.get(name)
        if path is None:
            return None
        path = os.path.join(self.base, path)
        return path if os.path.isfile(path) else None


def _str_map(m):
    return {str(k): str(v) for k, v in m.items()}


class Admin:
    def __init__(self, relay):
        self.relay = relay
        self.refuse_mux = 0
        self.refuse_l2 = 0
        self.cut_call = 0
        self.redirect = ""
        # Percentage at which the next download's connection is cut; None: none.
        self.break_download = None
        self.broken_downloads = []

    def take_redirect(self):
        value, self.redirect = self.redirect, ""
        return value

    def command(self, words):
        relay = self.relay
        cmd, args = words[0], words[1:]
        if cmd == "kill-conns":
            conns = list(relay.conns.values())
            for conn in conns:
                conn.abort()
            return {"killed": len(conns)}
        if cmd == "refuse-mux":
            self.refuse_mux = int(args[0])
            return {"refuse_mux": self.refuse_mux}
        if cmd == "refuse-vorql2":
            self.refuse_l2 = int(args[0])
            return {"refuse_vorql2": self.refuse_l2}
        if cmd == "cut-call":
            self.cut_call = int(args[0])
            return {"cut_call": self.cut_call}
        if cmd == "break-download":
            self.break_download = float(args[0])
            return {"break_download": self.break_download}
        if cmd == "downloads":
            return {"broken": self.broken_downloads, "requests": relay.download_requests}
        if cmd == "redirect-client":
            self.redirect = args[0]
            return {"redirect": self.redirect}
        if cmd in ("pause-session", "unpause-session"):
            s = self._session(args[0])
            s.paused = cmd == "pause-session"
            relay.sessions.changed(s, paused="1" if s.paused else "0")
            if s.paused:
                for conn in (s.desk, s.client):
                    self._call(conn, b"pause_connection")
            return s.view()
        if cmd == "call":
            s = self._session(args[0])
            return {"sent": self._call(self._side(s, args[1]), " ".join(args[2:]).encode())}
        if cmd in ("message", "features"):
            from .packet import Writer
            s = self._session(args[0])
            value = json.loads(" ".join(args[2:]))
            if cmd == "message":
                payload = Writer().str_map(_str_map(value)).bytes()
            else:
                payload = b"features\0" + Writer().map_of_maps(
                    {k: _str_map(v) for k, v in value.items()}).bytes()
            return {"sent": self._call(self._side(s, args[1]), payload)}
        if cmd == "post":
            s = self._session(args[0])
            conn = self._side(s, args[1])
            if conn is None or conn.msg is None or conn.closing:
                return {"sent": False}
            conn.msg.post(args[2], bytes.fromhex(args[3]) if len(args) > 3 else b"")
            return {"sent": True}
        if cmd == "sessions":
            return [s.view() for s in relay.sessions.by_sid.values()]
        if cmd == "stats":
            return relay.stats()
        if cmd == "messages":
            return relay.sessions.messages
        if cmd == "facts":
            return relay.calls.facts
        if cmd == "crashdumps":
            from .crashdump import RECEIVED
            return RECEIVED
        from . import updates, webapi
        for module in (webapi, updates):
            answer = module.admin_command(relay, cmd, args)
            if answer is not None:
                return answer
        raise ValueError("unknown command %r" % cmd)

    def _session(self, text):
        s = self.relay.sessions.find(text)
        if s is None:
            raise ValueError("no session %r" % text)
        return s

    @staticmethod
    def _side(s, role):
        if role not in ("desk", "client"):
            raise ValueError("role must be desk or client")
        return getattr(s, role)

    @staticmethod
    def _call(conn, payload):
        rpc = conn.rpc if conn is not None else None
        if rpc is None or conn.closing:
            return False
        rpc.call(payload)
        return True


def _watched(name):
    """A figure of "stats" whose every change wakes the "wait-stats" waiters."""
    attr = "_" + name

    def get(self):
        return getattr(self, attr)

    def set(self, value):
        setattr(self, attr, value)
        self.stats_changed()
    return property(get, set)


class _Watched(dict):
    """A table of "stats" whose entries coming and going wake the waiters."""

    def __init__(self, changed):
        super().__init__()
        self._changed = changed

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self._changed()

    def __delitem__(self, key):
        super().__delitem__(key)
        self._changed()

    def pop(self, *args):
        value = super().pop(*args)
        self._changed()
        return value


class Relay:
    accepted = _watched("accepted")
    open_count = _watched("open_count")
    total_buffered = _watched("total_buffered")
    refusals = _watched("refusals")
    held_replies = _watched("held_replies")

    def __init__(self, options, keys, store):
        # Bumped by every change of a "stats" figure; "wait-stats" waits on it.
        self.stats_version = 0
        self._stats_waiters = []
        self.options = options
        self.keys = keys
        self.store = store
        self.sessions = Registry(self)
        # Its size is a figure of "stats".
        self.sessions.by_sid = self.watched_table()
        self.calls = Calls(self)
        self.admin = Admin(self)
        self.download_requests = []
        self.conns = self.watched_table()
        self.tunnels = {}
        self.rq = self.watched_table()  # key -> logical connection of the reconnect queue
        self.ended_tunnels = set()
        self.bursts = Bursts()
        self.open_count = 0         # TCP connections being served
        self.streams = set()        # their streams, aborted when the relay stops
        self.stopping = False
        self.by_source = {}         # address -> connections open from it
        self.buffered = {}          # owner -> bytes it holds (see charge)
        self.total_buffered = 0
        self.partial = {}           # owner -> unfinished input among those bytes
        self.total_partial = 0
        self.accepted = 0
        self.refusals = 0
        self.held_replies = 0       # replies a back-off holds now
        self.last_refusals = []
        # [connection number, monotonic milliseconds] of each control-call ping answered.
        self.pings = []

    def watched_table(self):
        return _Watched(self.stats_changed)

    def stats_changed(self):
        self.stats_version += 1
        waiters, self._stats_waiters = self._stats_waiters, []
        for w in waiters:
            if not w.done():
                w.set_result(None)

    def stats(self):
        self.bursts.flush()
        return {"version": self.stats_version, "connections": len(self.conns),
                "accepted": self.accepted, "open": self.open_count,
                "buffered": self.total_buffered, "partial": self.total_partial, "rq_keys": len(self.rq),
                "sessions": len(self.sessions.by_sid), "refusals": self.refusals,
                "held_replies": self.held_replies,
                "registry": {"shared": self.store.shared, "up": getattr(self.store, "up", True),
                             "pending": self.store.pending()},
                "last_refusals": self.last_refusals[-20:], "pings": self.pings[-20:]}

    async def wait_stats(self, since, seconds):
        """The stats once their version is past since, or after seconds."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + min(max(seconds, 0.0), 600.0)
        while self.stats_version <= since:
            left = deadline - loop.time()
            if left <= 0:
                break
            waiter = loop.create_future()
            self._stats_waiters.append(waiter)
            try:
                await asyncio.wait_for(waiter, left)
            except asyncio.TimeoutError:
                break
        return self.stats()

    def grid_redirect(self, fields):
        """HOST:PORT of another relay of the grid that a new connection is
        sent to: the one its target's load-balancer prefix names, or, while
        this relay is at its session limit, the one with the fewest
        sessions. A connection another relay sent here (its target is not
        its original target) stays."""
        store = self.store
        if not store.shared:
            return None
        target = fields.get("Connection-Target", "")
        try:
            relays = store.relays()
        except Unavailable:
            return None
        m = re.match(r"-([+-]?\d+)-\.", target)
        if m:
            wanted = str(int(m.group(1)))
            if wanted != store.relay_id and wanted in relays:
                return relays[wanted]["address"]
            return None
        limit = self.options.limits.max_sessions
        if limit and len(self.sessions.by_sid) >= limit and \
                target == fields.get("Connection-Target-Original"):
            others = sorted((int(r.get("sessions", 0)), rid, r["address"])
                            for rid, r in relays.items() if rid != store.relay_id)
            if others:
                return others[0][2]
        return None

    def refused(self, text):
        self.refusals += 1
        self.last_refusals.append(text)
        del self.last_refusals[:-100]
        log.warning("%s", text)

    def limited(self, kind, text):
        """A limit refused something: counted, and logged once per burst."""
        self.refusals += 1
        self.last_refusals.append(text)
        del self.last_refusals[:-100]
        self.bursts.note(kind, text)

    def charge(self, owner, nbytes, own_limit=True):
        """Books the bytes owner (a connection or a stream layer) holds now.
        False when that is over one connection's allowance, or when it grew
        while all together are over theirs."""
        old = self.buffered.pop(owner, 0)
        if nbytes:
            self.buffered[owner] = nbytes
        if nbytes != old:
            # Booked on every read: only a change wakes the stats waiters.
            self.total_buffered += nbytes - old
        if not nbytes:
            self.charge_partial(owner, 0)
        lim = self.options.limits
        return (not own_limit or nbytes <= lim.max_connection_bytes) and (
            nbytes <= old or self.total_buffered <= lim.max_total_bytes)

    def charge_partial(self, owner, nbytes):
        """Books how many of the bytes owner charged are unfinished input,
        which a peer makes the relay hold at no cost by never finishing it.
        False when it grew past PARTIAL_SHARE while all of it together is
        over max_partial_bytes."""
        old = self.partial.pop(owner, 0)
        if nbytes:
            self.partial[owner] = nbytes
        self.total_partial += nbytes - old
        return nbytes <= max(old, PARTIAL_SHARE) or \
            self.total_partial <= self.options.limits.max_partial_bytes

    def note_ping(self, number):
        self.pings.append([number, int(time.monotonic() * 1000)])
        del self.pings[:-100]
        self.stats_changed()

    def forget(self, conn):
        self.conns.pop(conn.number, None)
        self.sessions.forget(conn)

    async def serve(self, reader, writer):
        self.accepted += 1
        number = self.accepted
        stream = Plain(reader, writer)
        if self.stopping:
            stream.abort()
            return
        lim = self.options.limits
        source = stream.peer_ip
        if self.open_count >= lim.max_connections:
            self._turn_away(stream, "connection limit", "conn %d (%s): refused: %d connections open"
                            % (number, stream.peer, self.open_count))
            return
        if self.by_source.get(source, 0) >= lim.max_connections_per_source:
            self._turn_away(stream, "source limit %s" % source,
                            "conn %d (%s): refused: %d connections open from %s"
                            % (number, stream.peer, self.by_source[source], source))
            return
        self.open_count += 1
        self.by_source[source] = self.by_source.get(source, 0) + 1
        self.streams.add(stream)
        try:
            await self._guarded(stream, number)
        finally:
            stream.close()
            self.streams.discard(stream)
            self.open_count -= 1
            left = self.by_source[source] - 1
            if left:
                self.by_source[source] = left
            else:
                del self.by_source[source]

    def _turn_away(self, stream, kind, text):
        self.limited(kind, text)
        stream.write(b"HTTP/1.0 503 Service Unavailable\r\n\r\n")
        stream.close()

    async def _guarded(self, stream, number):
        try:
            await self.serve_stream(stream, number)
        except (StreamClosed, ConnectionError, asyncio.TimeoutError, ssl.SSLError):
            pass
        except WsError as e:
            self.refused("conn %d (%s): refused: %s" % (number, stream.peer, e))
        except LimitExceeded as e:
            self.limited(e.kind, "conn %d (%s): %s" % (number, stream.peer, e))
        finally:
            self.conns.pop(number, None)

    async def serve_stream(self, stream, number):
        """Serves whatever a stream begins with: TLS, a tunnel request or a
        mux handshake (tunnels and TLS nest)."""
        lim = self.options.limits
        try:
            first = await asyncio.wait_for(stream.read(), lim.head_seconds)
            if first[:1] == b"\x16" and not stream.is_tls:
                stream = TlsStream(stream, self.keys.tls_context, first)
            else:
                stream = Prefixed(stream, first)
            head, rest = await read_head(stream, timeout=lim.head_seconds)
        except asyncio.TimeoutError:
            raise LimitExceeded("head deadline", "no whole request head within %.0f s"
                                % lim.head_seconds)
        if head.startswith((b"GET ", b"POST ")):
            await self.serve_http(stream, number, head, rest)
            return
        if head.startswith(b"RQ "):
            await rq.serve(self, stream, number, head, rest)
            return
        if not head.startswith(b"MUXV2 "):
            self.refused("conn %d (%s): not a mux request: %r" % (number, stream.peer, head[:40]))
            stream.write(b"HTTP/1.0 400 Bad Request\r\n\r\n")
            await stream.drain()
            return
        conn = MuxConnection(self, stream, number)
        self.conns[number] = conn
        await conn.run(head, rest)

    async def serve_http(self, stream, number, head, rest):
        method, path, version, fields = parse_http_head(head)
        ident = tunnel_id(path)
        if path == "/webaccess/wstun" or ident is None:
            try:
                accept = check_upgrade(method, path, version, fields)
            except WsError as e:
                self.refused("conn %d (%s): tunnel request refused: %s" % (number, stream.peer, e))
                status = "400 Bad Request" if path == "/webaccess/wstun" else "404 Not Found"
                stream.write(("HTTP/1.1 %s\r\nContent-Length: 0\r\n\r\n" % status).encode())
                await stream.drain()
                return
            stream.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n"
                          % accept).encode())
            ws = WebSocket(stream, rest, self)
            try:
                await self.serve_stream(ws, number)
            finally:
                self.charge(ws, 0)
            return
        if version != "HTTP/1.1" or "host" not in fields:
            raise WsError("tunnel request without HTTP/1.1 and Host")
        tunnel = self.tunnels.get(ident)
        if method == "GET":
            if tunnel is None:
                if ident in self.ended_tunnels:
                    raise WsError("GET for an ended tunnel")
                tunnel = HttpTunnel(ident, stream, self)
                self.tunnels[ident] = tunnel
                asyncio.ensure_future(self._run_tunnel(tunnel))
            await tunnel.serve_get(stream, self.options.server_field())
            return
        if tunnel is None:
            raise WsError("POST for no tunnel")
        length = fields.get("content-length", "")
        if not length.isdigit() or int(length) > HTTPT_MAX_POST:
            raise WsError("POST with Content-Length %r" % length[:20])
        if fields.get("content-type") != "application/octet-stream":
            raise WsError("POST with Content-Type %r" % fields.get("content-type", "")[:40])
        await tunnel.serve_post(stream, int(length), rest)

    async def _run_tunnel(self, tunnel):
        self.accepted += 1
        number = self.accepted
        watch = asyncio.ensure_future(self._watch_tunnel(tunnel))
        try:
            await self._guarded(tunnel, number)
        finally:
            watch.cancel()
            tunnel.close()
            self.tunnels.pop(tunnel.ident, None)
            self.ended_tunnels.add(tunnel.ident)
            if len(self.ended_tunnels) > 10000:
                self.ended_tunnels.clear()

    @staticmethod
    async def _watch_tunnel(tunnel):
        # A client that sends no further request has gone away.
        loop = asyncio.get_running_loop()
        while not tunnel.closed:
            await asyncio.sleep(5)
            if tunnel.active == 0 and loop.time() - tunnel.touched > HTTPT_IDLE:
                tunnel.close()

    async def serve_admin(self, reader, writer):
        try:
            line = await asyncio.wait_for(reader.readline(), 30)
            try:
                words = line.decode().split()
                if words[:1] == ["wait-stats"]:
                    # wait-stats VERSION [SECONDS]: answered when a figure changed.
                    result = await self.wait_stats(int(words[1]),
                                                   float(words[2]) if len(words) > 2 else 30.0)
                else:
                    result = self.admin.command(words)
                answer = {"ok": True, "result": result}
            except (ValueError, IndexError, KeyError, AttributeError, TypeError) as e:
                answer = {"ok": False, "error": str(e) or "bad command"}
            writer.write(json.dumps(answer).encode() + b"\n")
            await writer.drain()
        except Exception:
            log.exception("admin")
        finally:
            writer.close()


class StartupError(Exception):
    """What keeps the relay from starting: told as one line, exit status 1."""


class _Parser(argparse.ArgumentParser):
    """Usage errors as one line on stderr and exit status 2."""

    def error(self, message):
        m = re.match(r"unrecognized arguments: (.*)", message)
        if m:
            message = "unknown option " + m.group(1)
        m = re.match(r"argument ([^:]*): expected one argument", message)
        if m:
            message = "%s needs a value" % m.group(1).split("/")[-1]
        self.exit(2, "%s: %s (see --help)\n" % (self.prog, message))


def _options(args):
    try:
        return Options(args)
    except json.JSONDecodeError as e:
        raise StartupError("settings file %s is not JSON: %s" % (args.settings, e))
    except OSError as e:
        raise StartupError("settings file %s: %s" % (args.settings, e.strerror or e))
    except (AttributeError, TypeError, ValueError) as e:
        raise StartupError("settings file %s holds a value of the wrong kind: %s" % (args.settings, e))


async def _listen(what, start):
    try:
        return await start
    except OSError as e:
        raise StartupError("cannot listen on %s: %s" % (what, e.strerror or e))


def parse_args(argv):
    p = _Parser(prog="velmora-relay", description=(
        "Local stand-in for Velmora's relay server. Subcommand 'admin' sends one "
        "admin command to a running relay."))
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=7615, help="plain TCP port, 0 picks one (default 7615)")
    p.add_argument("--tls-port", type=int, default=None,
                   help="also listen with TLS on this port (0 picks one)")
    p.add_argument("--tls", action="store_true", help="the main port speaks TLS instead of plain TCP")
    p.add_argument("--key-dir", help="folder of the key material, made by gen-relay-keys when "
                   "missing (default: a private per-user folder)")
    p.add_argument("--settings", help="JSON settings: users, plug-in lists, templates")
    p.add_argument("--admin-socket", help="UNIX socket for admin commands (default: in the "
                   "private folder, named after the port)")
    p.add_argument("--server-name", default="server1.relay.local")
    p.add_argument("--grid-id", default="local")
    p.add_argument("--grid-name", default="local")
    p.add_argument("--cp-protocol", default="1")
    p.add_argument("--georeconnect", action="store_true",
                   help="suggest georeconnect when the client's last public address differs")
    p.add_argument("--service-address", default="",
                   help="HOST:PORTS announced to clients that ask for a service address")
    p.add_argument("--service-here", type=int, default=0, help="Service-Here value sent with it")
    p.add_argument("--udp-service", default="", help="HOST:PORTS announced as UDP service")
    p.add_argument("--registry", default="",
                   help="redis://HOST:PORT: the registry shared by the relays of a grid "
                   "(default: this relay's memory)")
    p.add_argument("--relay-id", type=int, default=None,
                   help="this relay's number in the grid (default: the settings' server_number)")
    p.add_argument("--advertise", default="",
                   help="HOST:PORT other relays send clients to (default: the listening address)")
    p.add_argument("--heartbeat-seconds", type=float, default=1.0,
                   help="how often a relay tells the registry it is alive (default 1)")
    p.add_argument("--log-file")
    p.add_argument("-v", "--verbose", action="store_true")
    return p.parse_args(argv)


async def run(args):
    key_dir = args.key_dir or private_dir("relay-keys")
    options = _options(args)
    address = args.advertise or "%s:%d" % (args.host, args.port)
    try:
        store = open_store(args.registry, options.server_number, address, args.heartbeat_seconds,
                           options.limits.desk_gone_seconds + 60)
    except (ValueError, ImportError) as e:
        raise StartupError("registry: %s" % e)
    relay = Relay(options, Keys(key_dir), store)
    servers = []
    ready = []
    main_ctx = relay.keys.tls_context if args.tls else None
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(_quiet_handler(relay))
    head_seconds = relay.options.limits.head_seconds or None
    # Stream buffers as large as the relay's reads (see Plain.read).
    srv = await _listen("%s:%d" % (args.host, args.port), start_server(
        relay.serve, args.host, args.port, ssl=main_ctx, limit=1 << 18,
        ssl_handshake_timeout=head_seconds if main_ctx else None))
    servers.append(srv)
    port = srv.sockets[0].getsockname()[1]
    if not args.advertise:
        store.address = "%s:%d" % (args.host, port)
    if store.shared:
        # Sessions at home here before a restart carry on; a relay that
        # cannot reach the registry yet starts with none and learns them
        # when their peers come back.
        try:
            log.info("registry %s: relay %s, %d sessions recovered", args.registry,
                     store.relay_id, relay.sessions.recover())
            store.beat(len(relay.sessions.by_sid))
        except Unavailable as e:
            log.warning("registry: %s; starting without its sessions", e)
    ready.append("%s=%s:%d" % ("tls" if args.tls else "tcp", args.host, port))
    if args.tls_port is not None:
        srv = await _listen("%s:%d" % (args.host, args.tls_port), start_server(
            relay.serve, args.host, args.tls_port, limit=1 << 18, ssl=relay.keys.tls_context,
            ssl_handshake_timeout=head_seconds))
        servers.append(srv)
        ready.append("tls=%s:%d" % (args.host, srv.sockets[0].getsockname()[1]))
    admin_path = args.admin_socket or os.path.join(private_dir("relay"), "admin-%d.sock" % port)
    if os.path.exists(admin_path):
        os.unlink(admin_path)
    old = os.umask(0o077)
    try:
        servers.append(await asyncio.start_unix_server(relay.serve_admin, admin_path))
    finally:
        os.umask(old)
    ready.append("admin=%s" % admin_path)
    ready.append("key_dir=%s" % key_dir)
    print("velmora-relay ready " + " ".join(ready), flush=True)
    log.info("listening: %s", " ".join(ready))
    sweeper = asyncio.ensure_future(end_abandoned(relay))
    beat = asyncio.ensure_future(store.run(relay))
    flusher = asyncio.ensure_future(_flush_bursts(relay))
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    relay.stopping = True
    sweeper.cancel()
    beat.cancel()
    flusher.cancel()
    relay.bursts.flush(force=True)
    for srv in servers:
        srv.close()
    for conn in list(relay.conns.values()):
        conn.abort()
    # Every connection goes, not only the mux ones, and so does every
    # reconnect-queue key: a key outlives its connection for the client's
    # reconnect, and what runs above it would keep the process from ending
    # until that wait ran out.
    for stream in list(relay.streams):
        stream.abort()
    for logical in list(relay.rq.values()):
        logical.end("relay stopping")
    try:
        os.unlink(admin_path)
    except OSError:
        pass


async def _flush_bursts(relay):
    while True:
        await asyncio.sleep(relay.bursts.quiet)
        relay.bursts.flush()


def _quiet_handler(relay):
    """asyncio reports every failed accept (out of descriptors) with a
    traceback; a flood of them becomes one line per burst."""
    def handle(loop, context):
        message = context.get("message", "asyncio error")
        if "accept" in message or isinstance(context.get("exception"), OSError):
            error = context.get("exception")
            relay.limited("asyncio: " + message, "%s: %s" % (message, error))
            return
        loop.default_exception_handler(context)
    return handle


def open_log(path):
    """The log file, private to this user from its creation: the log names
    users and peers."""
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    if os.fstat(fd).st_mode & 0o077:
        os.fchmod(fd, 0o600)
    return os.fdopen(fd, "a", buffering=1)


def admin_main(argv):
    p = _Parser(prog="velmora-relay admin")
    p.add_argument("--socket", required=True)
    p.add_argument("command", nargs=argparse.REMAINDER)
    a = p.parse_args(argv)
    try:
        answer = admin_request(a.socket, a.command)
    except (OSError, ValueError) as e:
        print("velmora-relay admin: %s" % e, file=sys.stderr)
        return 2
    print(json.dumps(answer))
    return 0 if answer.get("ok") else 1


def admin_request(path, words):
    """Sends one admin command to a running relay; returns its JSON answer."""
    import socket
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(30)
        s.connect(path)
        s.sendall(" ".join(words).encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def keep_heap():
    """Relaying bulk data allocates and frees buffers of some hundred KiB for
    every read (reads, unmasked payloads, frames). glibc gives the top of its
    heap back to the kernel once 128 KiB of it are free, so each read faulted
    its pages in again (a third of the relay's time on WebSocket tunnels).
    Freed memory is kept up to a bound instead; without glibc nothing changes."""
    try:
        import ctypes
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    # M_TRIM_THRESHOLD, M_TOP_PAD, M_MMAP_THRESHOLD: setting one of them
    # ends glibc's own threshold tuning, so all three are set.
    for param, value in ((-1, 32 << 20), (-2, 4 << 20), (-3, 4 << 20)):
        mallopt(param, value)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["admin"]:
        return admin_main(argv[1:])
    args = parse_args(argv)
    keep_heap()
    try:
        stream = open_log(args.log_file) if args.log_file else None
    except OSError as e:
        print("velmora-relay: log file %s: %s" % (args.log_file, e.strerror or e), file=sys.stderr)
        return 1
    logging.basicConfig(
        level=logging.DEBUG if args.verbose else logging.INFO,
        stream=stream,
        format="%(asctime)s %(name)s %(message)s", datefmt="%Y-%m-%dT%H:%M:%SZ")
    logging.Formatter.converter = __import__("time").gmtime
    try:
        asyncio.run(run(args))
    except StartupError as e:
        print("velmora-relay: %s" % e, file=sys.stderr)
        return 1
    return 0
