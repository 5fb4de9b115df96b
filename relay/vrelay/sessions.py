"""Logins, session codes, the pairing of a desk's and a client's session
channels, and the numbered control calls of "VORQRPC"."""
import asyncio
import hashlib
import hmac
import logging
import secrets
import time

from .limits import Backoff
from .packet import PacketError, Reader, Writer
from .registry import FIELDS, Unavailable

log = logging.getLogger("relay.session")

# Error codes of the control calls.
E_PROTOCOL = 1
E_ERROR = 2
E_NOT_ALLOWED = 6
E_PASSWORD = 8
E_MUST_LOGIN = 14
E_NO_SESSION = 16
E_PAUSE_SESSION = 17

MAX_MESSAGES = 1000


class CallError(Exception):
    def __init__(self, code, text=""):
        super().__init__(text)
        self.code = code
        self.text = text


def same(a, b):
    return hmac.compare_digest(a.encode("utf-8", "surrogateescape"),
                               b.encode("utf-8", "surrogateescape"))


class Session:
    def __init__(self, registry, user, record=None):
        if record is not None:
            self.sid, self.key, self.desk_key = record["sid"], record["key"], record["desk_key"]
            self.resume, self.code = record["resume"], record["code"]
            self.user = record["user"] or None
            self.seq = int(record["seq"])
            self.paused = record["paused"] == "1"
            self.home = record["home"]
        else:
            self.sid = secrets.token_hex(16)
            self.key = secrets.token_hex(16)
            self.desk_key = secrets.token_hex(16)
            self.resume = secrets.token_hex(16)
            self.code = registry.new_code(self.sid)
            self.user = user
            # A fresh session is at 0; every resumption moves it on, which tells a
            # client that the desk restarted.
            self.seq = 0
            self.paused = False
            self.home = registry.store.relay_id
        self.desk = None
        self.client = None
        self.l2 = {"desk": None, "client": None}

    def record(self):
        return {"sid": self.sid, "code": self.code, "key": self.key, "desk_key": self.desk_key,
                "resume": self.resume, "user": self.user or "", "seq": str(self.seq),
                "paused": "1" if self.paused else "0", "home": self.home}

    def view(self):
        return {
            "sid": self.sid, "code": self.code, "user": self.user or "",
            "paused": self.paused, "channel_seq": self.seq,
            "desk": self.desk.number if self.desk and not self.desk.closing else None,
            "client": self.client.number if self.client and not self.client.closing else None,
            "paired": bool(self.l2["desk"] and self.l2["desk"].peer is self.l2["client"]
                           and self.l2["client"] is not None),
        }


class Registry:
    def __init__(self, relay):
        self.relay = relay
        self.store = relay.store
        self.by_sid = {}
        self.by_code = {}
        self.messages = []

    def new_code(self, sid):
        while True:
            code = str(100000000 + secrets.randbelow(900000000))
            # Unique on this relay and, in a grid, across all of them.
            if code not in self.by_code and self.store.claim_code(code, sid):
                return code

    def _add(self, s):
        self.by_sid[s.sid] = s
        self.by_code[s.code] = s
        return s

    def create(self, user):
        s = Session(self, user)
        self.store.save(s.record())
        return self._add(s)

    def close(self, s):
        self.let_go(s)
        self.store.drop(s.record())

    def let_go(self, s):
        """Forgets s here only: it ended, or another relay is its home now."""
        if self.by_sid.get(s.sid) is s:
            self.by_sid.pop(s.sid, None)
            self.by_code.pop(s.code, None)

    def recover(self):
        """The sessions the registry says are at home here (after a restart)."""
        for record in self.store.homed():
            if record["sid"] not in self.by_sid:
                self._add(Session(self, None, record))
        return len(self.by_sid)

    def adopt(self, record):
        """Makes this relay the home of a session another relay held."""
        s = self.by_sid.get(record["sid"])
        if s is not None:
            return s
        s = Session(self, None, record)
        s.home = self.store.relay_id
        self.store.update(s.sid, home=s.home)
        log.info("session %s now at home here (was relay %s)", s.sid, record["home"])
        return self._add(s)

    def changed(self, s, **fields):
        self.store.update(s.sid, **fields)

    def home_elsewhere(self, sid):
        """(relay id, address) of the live relay that is sid's home when that
        is not this one, else None."""
        if not self.store.shared:
            return None
        record = self.store.by_sid(sid)
        if not record or record.get("home") == self.store.relay_id:
            return None
        relay = self.store.relays().get(record["home"])
        return (record["home"], relay["address"]) if relay else None

    def remote(self, record):
        """A session of the registry, homed on another relay, seen from here."""
        return Session(self, None, record) if record and all(f in record for f in FIELDS) else None

    def find(self, text):
        """A session by sid or by code, for the admin commands."""
        return self.by_sid.get(text) or self.by_code.get(text)

    # -- session channels -----------------------------------------------------
    def attach_channel(self, ch):
        conn = ch.conn
        admin = self.relay.admin
        if conn.session is None or conn.role is None:
            self.relay.refused("%s: session channel opened outside a session" % conn.name)
            ch.dead = True
            conn.close_channel(ch.number, "not in session")
            return
        if admin.refuse_l2 > 0:
            admin.refuse_l2 -= 1
            log.info("%s: closing session channel on request (%d left)", conn.name, admin.refuse_l2)
            ch.dead = True
            conn.close_channel(ch.number)
            return
        s = conn.session
        role = conn.role
        other = "client" if role == "desk" else "desk"
        old = s.l2[role]
        s.l2[role] = ch
        if old is not None and not old.dead:
            log.info("%s: replaces the %s's session channel of %s", conn.name, role, old.conn.name)
            old.end()
        peer = s.l2[other]
        if peer is None or peer.dead:
            log.info("%s: %s's session channel waits for its peer", conn.name, role)
        elif peer.was_paired:
            # The other side's end-to-end stream belonged to the channel this
            # one replaces: both must start afresh.
            log.info("%s: restarting the %s's session channel", conn.name, other)
            peer.end()
        else:
            log.info("%s: session %s paired (%s with %s)", conn.name, s.sid, conn.name, peer.conn.name)
            ch.pair(peer)

    def detach_channel(self, ch):
        s = ch.conn.session
        peer = ch.peer
        if peer is not None:
            peer.peer = None
            ch.peer = None
            # The end-to-end stream ran through both channels: the other side
            # learns at once that its peer left, and starts afresh when one
            # comes (back).
            if not peer.dead and not peer.conn.closing:
                log.info("%s: peer left, closing the %s's session channel", ch.conn.name, peer.conn.role)
                peer.end()
        if s is not None:
            for role, current in s.l2.items():
                if current is ch:
                    s.l2[role] = None

    def forget(self, conn):
        s = conn.session
        if s is None:
            return
        if s.desk is conn:
            s.desk = None
        if s.client is conn:
            s.client = None

    # -- named messages -------------------------------------------------------
    def message(self, conn, name, r):
        entry = {"conn": conn.number, "role": conn.role or "",
                 "sid": conn.session.sid if conn.session else "", "name": name,
                 "size": len(r), "at": time.monotonic()}
        if name == "id":
            key = r.str()
            sid = r.str()
            _end(r)
            s = self.by_sid.get(sid)
            if s is None or not same(s.key, key):
                self.relay.refused("%s: \"id\" names no session" % conn.name)
            entry["sid"] = sid
        elif name == "software_type":
            kind = r.str()
            _end(r)
            if kind not in ("desk", "client"):
                raise PacketError("software_type %r" % kind)
            entry["value"] = kind
        elif name == "chat_live":
            entry["value"] = r.str_list()
            _end(r)
        elif name == "message":
            entry["value"] = r.rest().hex()
        elif name == "rec":
            entry["value"] = r.buffer().hex()
            if not r.empty():
                entry["seq"] = r.uint()     # a record sent again carries its number
            _end(r)
        else:
            self.relay.refused("%s: unknown named message %r" % (conn.name, name))
            return
        log.info("%s: message %s (%d bytes)", conn.name, name, entry["size"])
        self.messages.append(entry)
        del self.messages[:-MAX_MESSAGES]
        # Tests wait for a message through "wait-stats".
        self.relay.stats_changed()


def _end(r):
    if not r.empty():
        raise PacketError("%d bytes left over" % len(r))


def done():
    return Writer().int(2).bytes()


def direct(build):
    w = Writer()
    build(w)
    return w.int(3).bytes()


def packet(build):
    inner = Writer()
    build(inner)
    return Writer().blob(inner.bytes()).int(3).bytes()


def error(code, text=""):
    w = Writer()
    if text:
        w.str(text)
    return w.int(code).int(1).bytes()


class Calls:
    """The numbered control calls. A call is its arguments, then the method
    number; a reply ends with its status word: 1 error (code, optional
    text), 2 done, 3 a value."""

    ONE_WAY = {16: "cversion", 18: "language", 23: "check_graceful", 24: "notification",
               38: "customization", 53: "connection_data", 58: "features_root",
               42: "network_interfaces", 43: "login_filters", 59: "features_unknown",
               60: "rec_data_confirm", 22: "graceful_exit"}

    def __init__(self, relay):
        self.relay = relay
        self.facts = []
        lim = relay.options.limits
        shape = (lim.backoff_first_seconds, lim.backoff_max_seconds, lim.backoff_forget_seconds)
        self.resolves = Backoff(lim.resolve_free_failures, *shape)
        self.logins = Backoff(lim.login_free_failures, *shape)

    @property
    def reg(self):
        return self.relay.sessions

    @property
    def opts(self):
        return self.relay.options

    def handle(self, conn, payload):
        r = Reader(payload)
        try:
            method = r.int()
        except PacketError as e:
            self.relay.refused("%s: control call without a method number: %s" % (conn.name, e))
            return error(E_PROTOCOL, "bad call")
        admin = self.relay.admin
        if admin.cut_call and admin.cut_call == method:
            admin.cut_call = 0
            log.info("%s: cutting the connection at call %d on request", conn.name, method)
            conn.abort()
            return error(E_PROTOCOL, "cut")
        handler = getattr(self, "m%d" % method, None)
        try:
            if handler is None:
                if method not in self.ONE_WAY:
                    raise PacketError("unknown method %d" % method)
                reply = self.one_way(conn, method, r)
            else:
                reply = handler(conn, r)
            if not r.empty():
                raise PacketError("%d bytes left over" % len(r))
            return reply
        except CallError as e:
            log.info("%s: call %d answered with error %d", conn.name, method, e.code)
            return error(e.code, e.text)
        except PacketError as e:
            self.relay.refused("%s: malformed call %d: %s" % (conn.name, method, e))
            return error(E_PROTOCOL, "malformed call")

    def one_way(self, conn, method, r):
        name = self.ONE_WAY[method]
        if method in (42, 43, 59):
            value = r.str_list()
        elif method == 53:
            value = r.str_map()
        elif method in (22, 23, 60):
            value = ""
        else:
            value = r.str()
        if method == 22 and conn.session is not None:
            log.info("%s: graceful exit of %s", conn.name, conn.session.sid)
        log.info("%s: %s", conn.name, name)
        self.facts.append({"conn": conn.number, "call": name, "value": value})
        del self.facts[:-MAX_MESSAGES]
        # An answer lets the client drop the call from its pending table.
        return done()

    # -- back-off of failed guesses --------------------------------------------------
    # A failure books the next slot of the address, the connection (and for a
    # login the user name); the reply waits for the latest of them, so that
    # guessing in parallel or in sequence is slow alike.
    def _hold_reply(self, conn, table, keys):
        for key in keys:
            table.failed(key)
        conn.reply_delay = max(table.delay(key) for key in keys)

    def _resolve_failed(self, conn):
        self._hold_reply(conn, self.resolves, (("ip", conn.stream.peer_ip), ("conn", conn.number)))

    def _login_failed(self, conn, user):
        keys = [("ip", conn.stream.peer_ip), ("conn", conn.number)]
        store = self.reg.store
        if user is not None:
            keys.append(("user", user))
            if store.shared:
                store.login_failed(user, self.opts.limits.backoff_forget_seconds)
        for key in keys:
            self.logins.failed(key)
        if user is not None and store.shared:
            # An account's failures count on every relay of the grid.
            self.logins.at_least(("user", user), store.login_failures(user))
        conn.reply_delay = max(self.logins.delay(key) for key in keys)

    def _login_succeeded(self, conn, user):
        if self.reg.store.shared:
            self.reg.store.login_succeeded(user)
        self.logins.succeeded(("conn", conn.number))
        self.logins.succeeded(("user", user))

    def check_password(self, conn, user, password, what="login"):
        """Whether password is user's. A wrong one is logged and books the
        back-off that holds conn's next reply (see hold_reply), whichever
        channel the login came on."""
        try:
            return self._check_password(conn, user, password, what)
        except Unavailable as e:
            self.relay.refused("%s: %s refused: %s" % (conn.name, what, e))
            raise CallError(E_ERROR, "login refused: %s" % e)

    def _check_password(self, conn, user, password, what):
        known = self.opts.users.get(user)
        if known is None or not same(known, password):
            # Only a configured user has an account to protect (and a
            # place in the table).
            self._login_failed(conn, user if known is not None else None)
            self.relay.refused("%s: bad %s for %s" % (conn.name, what, shown_user(user, known)))
            return False
        self._login_succeeded(conn, user)
        return True

    async def hold_reply(self, conn):
        """Waits out the delay the last failure booked for conn's reply."""
        delay, conn.reply_delay = conn.reply_delay, 0
        if not delay:
            return
        self.relay.held_replies += 1
        try:
            await asyncio.sleep(delay)
        finally:
            self.relay.held_replies -= 1

    # -- logins ------------------------------------------------------------------
    def m10(self, conn, r):          # co_must_login
        must = conn.user is None and conn.role is None and not self.opts.allow_anonymous
        return direct(lambda w: w.bool(must))

    def m33(self, conn, r):          # co_login_plaintext
        password = r.str()
        user = r.str()
        if not self.check_password(conn, user, password):
            raise CallError(E_PASSWORD, "wrong user name or password")
        conn.user = user
        log.info("%s: logged in as %s", conn.name, user)
        return done()

    def m39(self, conn, r):          # co_login_web
        token = r.str()
        for known, user in self.opts.web_logins.items():
            if same(known, token):
                conn.user = user
                log.info("%s: web login as %s", conn.name, user)
                return done()
        self._login_failed(conn, None)
        self.relay.refused("%s: bad web login" % conn.name)
        raise CallError(E_PASSWORD, "web login refused")

    def m25(self, conn, r):          # co_my_configuration
        d = r.bool()
        c = r.bool()
        b = r.uint16()
        a = r.uint16()
        e = r.uint16() if not r.empty() else None
        self.facts.append({"conn": conn.number, "call": "my_configuration",
                           "value": [a, b, c, d, e]})
        return done()

    # -- the desk's session --------------------------------------------------------
    def _issue(self, s):
        def build(w):
            w.str(self.opts.dbid).int(self.opts.server_number)
            w.uint(s.seq).str(s.code).str(s.sid).str(s.key).str(self.opts.grid_id).str(s.desk_key)
        return packet(build)

    def _become(self, conn, s, role):
        if conn.session is not None and conn.session is not s:
            raise CallError(E_NOT_ALLOWED, "connection already in another session")
        conn.session = s
        conn.role = role
        previous = getattr(s, role)
        setattr(s, role, conn)
        if previous is not None and previous is not conn:
            log.info("%s: takes over the %s of %s from %s", conn.name, role, s.sid, previous.name)

    def m56(self, conn, r):          # co_create_session2
        if conn.user is None and not self.opts.allow_anonymous:
            raise CallError(E_MUST_LOGIN, "login first")
        if conn.session is not None:
            raise CallError(E_NOT_ALLOWED, "connection already in a session")
        try:
            s = self.reg.create(conn.user)
        except Unavailable as e:
            self.relay.refused("%s: no new session: %s" % (conn.name, e))
            raise CallError(E_ERROR, "no new session: %s" % e)
        self._become(conn, s, "desk")
        log.info("%s: new session %s with code %s", conn.name, s.sid, s.code)
        return self._issue(s)

    def m50(self, conn, r):          # co_resume_session
        token = r.str()
        for s in list(self.reg.by_sid.values()):
            if same(s.resume, token):
                return self._resumed(conn, s)
        record = self._registry(self.reg.store.by_resume, token)
        if record and same(record.get("resume", ""), token) and self.reg.remote(record):
            return self._resumed(conn, self.reg.adopt(record))
        raise CallError(E_NO_SESSION, "no such session")

    def _resumed(self, conn, s):
        self._usable(s)
        s.seq += 1
        self.reg.changed(s, seq=s.seq)
        self._become(conn, s, "desk")
        log.info("%s: resumed session %s (sequence %d)", conn.name, s.sid, s.seq)
        return self._issue(s)

    def _registry(self, lookup, *args):
        try:
            return lookup(*args)
        except Unavailable as e:
            raise CallError(E_ERROR, str(e))

    def m55(self, conn, r):          # co_continue2
        sid = r.str()
        desk_key = r.str()
        r.uint()                     # the channel sequence the desk holds
        s = self.reg.by_sid.get(sid)
        if s is None and self.reg.store.shared:
            # The desk comes back through another relay of the grid (its own
            # went away, or sent it here): the session moves with it.
            record = self._registry(self.reg.store.by_sid, sid)
            if record and same(record.get("desk_key", ""), desk_key) and self.reg.remote(record):
                s = self.reg.adopt(record)
        if s is None or not same(s.desk_key, desk_key):
            self.relay.refused("%s: continue of an unknown session" % conn.name)
            raise CallError(E_NO_SESSION, "no such session")
        self._usable(s)
        self._become(conn, s, "desk")
        log.info("%s: desk continues session %s", conn.name, sid)
        return done()

    def m41(self, conn, r):          # co_close_session
        s = conn.session
        if s is None or conn.role != "desk":
            raise CallError(E_NO_SESSION, "not in session")
        self.reg.close(s)
        log.info("%s: session %s closed", conn.name, s.sid)
        return done()

    @staticmethod
    def _client_joined(s, conn):
        """Whether another connection holds the client role of s."""
        other = s.client
        return other is not None and other is not conn and not other.closing

    def _usable(self, s, remote=False):
        if s.paused:
            raise CallError(E_PAUSE_SESSION, "session paused")
        if not remote and self.reg.by_sid.get(s.sid) is not s:
            raise CallError(E_NO_SESSION, "session closed")

    def _elsewhere(self, conn, code=None, sid=None, key=None):
        """The session a code or sid names when the registry holds it at
        another relay: (session, address of its live home or None)."""
        if not self.reg.store.shared:
            return None, None
        if code is not None:
            record = self._registry(self.reg.store.by_code, code)
        else:
            record = self._registry(self.reg.store.by_sid, sid)
            if record and not same(record.get("key", ""), key):
                record = None
        s = self.reg.remote(record)
        if s is None:
            return None, None
        relay = self._registry(self.reg.store.relays).get(s.home)
        return s, (relay["address"] if relay else None)

    # -- the client's session ---------------------------------------------------------
    def m51(self, conn, r):          # co_resolve_session2
        key = r.str()
        sid = r.str()
        code = r.str()
        if sid and key:
            if code:
                raise PacketError("resolve with both a code and a session id")
            s = self.reg.by_sid.get(sid)
            if s is None:
                # A client coming back to another relay than its session's
                # home: "I am the client" sends it there.
                s, home = self._elsewhere(conn, sid=sid, key=key)
                if s is not None and home is None:
                    s = self.reg.adopt(s.record())
            if s is None or not same(s.key, key):
                self._resolve_failed(conn)
                raise CallError(E_NO_SESSION, "no such session")
        else:
            if sid or key:
                raise PacketError("resolve with half a session id")
            s = self.reg.by_code.get(code)
            if s is None:
                s, home = self._elsewhere(conn, code=code)
                if s is not None and home is not None:
                    self._usable(s, remote=True)
                    log.info("%s: session %s is at home on relay %s: redirecting", conn.name,
                             s.sid, s.home)
                    return packet(lambda w: w.str("").uint(0).str("").str("").str(home))
                if s is not None:
                    # Its home relay is gone: the session lives on here.
                    s = self.reg.adopt(s.record())
            if s is None:
                self._resolve_failed(conn)
                self.relay.refused("%s: unknown session code" % conn.name)
                raise CallError(E_NO_SESSION, "no such session")
            # A code lets one client in; a client coming back uses the
            # session's id and key.
            if self._client_joined(s, conn):
                self.relay.refused("%s: session %s already has its client" % (conn.name, s.sid))
                raise CallError(E_NO_SESSION, "session has a client")
        self._usable(s, remote=s.home != self.reg.store.relay_id)
        conn.resolved = s
        conn.resolved_by_code = not (sid and key)
        log.info("%s: resolved session %s", conn.name, s.sid)
        return packet(lambda w: w.str("").uint(s.seq).str(s.sid).str(s.key).str(""))

    def m57(self, conn, r):          # co_i_am_client3
        key = r.str()
        sid = r.str()
        if r.str() != "":
            raise PacketError("i_am_client with a code")
        s = conn.resolved
        if s is None or s.sid != sid or not same(s.key, key):
            raise CallError(E_NO_SESSION, "resolve the session first")
        try:
            home = self.reg.home_elsewhere(s.sid)
        except Unavailable:
            # A session of this relay goes on without the registry.
            if s.home != self.reg.store.relay_id:
                raise CallError(E_ERROR, "the session registry is unavailable")
            home = None
        if home is not None:
            # The desk took the session to another relay of the grid.
            self.reg.let_go(s)
            conn.resolved = None
            log.info("%s: session %s moved to relay %s: redirecting the client", conn.name,
                     s.sid, home[0])
            return packet(lambda w: w.str(home[1]))
        if s.home != self.reg.store.relay_id and self.reg.by_sid.get(s.sid) is not s:
            # Its home relay went away since the resolve: the session lives
            # on here (or already does, brought by its desk).
            s = self.reg.by_sid.get(s.sid) or self.reg.adopt(s.record())
            conn.resolved = s
        self._usable(s)
        if getattr(conn, "resolved_by_code", False) and self._client_joined(s, conn):
            self.relay.refused("%s: session %s already has its client" % (conn.name, s.sid))
            raise CallError(E_NO_SESSION, "session has a client")
        self._become(conn, s, "client")
        redirect = self.relay.admin.take_redirect()
        if redirect:
            log.info("%s: redirecting the client to %s", conn.name, redirect)
        return packet(lambda w: w.str(redirect))

    # -- queries ------------------------------------------------------------------------
    def m27(self, conn, r):          # co_server_list
        return direct(lambda w: w.str_list(self.opts.server_list))

    def m29(self, conn, r):          # co_get_plugins
        return direct(lambda w: w.map_list(self.opts.plugins))

    def m44(self, conn, r):          # co_get_mail_template
        name = r.str() if not r.empty() else ""
        t = self.opts.mail_templates.get(name)
        if t is None:
            raise CallError(E_ERROR, "no such template")
        return packet(lambda w: w.str(t.get("subject", "")).str(t.get("html", "")).str(t.get("body", "")))

    def m49(self, conn, r):          # co_get_session_info
        s = conn.session
        if s is None:
            raise CallError(E_NO_SESSION, "not in session")
        info = {"username": s.user or "", "code": s.code}
        if conn.role == "desk":
            info["resume_session_string"] = s.resume
        return packet(lambda w: w.str_map(info))

    def m54(self, conn, r):          # co_session_transfer
        r.bool()
        return self.m61(conn, r)

    def m61(self, conn, r):          # co_session_attach
        if not r.empty():
            r.int32()                # the template number, when one is given
        if conn.session is None:
            raise CallError(E_NO_SESSION, "not in session")
        link = self.opts.session_link + conn.session.code
        return packet(lambda w: w.bool(True).str(link))


def shown_user(user, known):
    """How the log names the user field of a failed login: a configured
    user by name, anything else (possibly a password typed in the wrong
    field) only by length and a short digest."""
    if known is not None:
        return "user %r" % user[:64]
    digest = hashlib.sha256(user.encode("utf-8", "surrogateescape")).hexdigest()[:8]
    return "an unknown user (%d characters, #%s)" % (len(user), digest)


async def end_abandoned(relay):
    """Ends the sessions whose desk has been away longer than the limit, so
    that an old code no longer resolves."""
    limit = relay.options.limits.desk_gone_seconds
    gone = {}                   # sid -> when its desk was first seen away
    while True:
        await asyncio.sleep(max(0.05, min(5.0, limit / 4)))
        now = time.monotonic()
        reg = relay.sessions
        for sid, s in list(reg.by_sid.items()):
            if s.desk is not None and not s.desk.closing:
                gone.pop(sid, None)
                continue
            try:
                moved = reg.home_elsewhere(sid)
            except Unavailable:
                moved = None
            if moved is not None:
                # Its desk came back through another relay: the client is
                # cut, so that it comes back and is sent there.
                log.info("session %s moved to relay %s", sid, moved[0])
                reg.let_go(s)
                if s.client is not None:
                    s.client.abort()
                gone.pop(sid, None)
                continue
            since = gone.setdefault(sid, now)
            if now - since >= limit:
                log.info("session %s ended: its desk left %.0f s ago", sid, now - since)
                reg.close(s)
                gone.pop(sid, None)
        for sid in list(gone):
            if sid not in reg.by_sid:
                del gone[sid]
