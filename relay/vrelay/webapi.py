"""The "WEBAPI2" channel: JSON web API calls, each a frame with a 4-byte
big-endian length holding (read from the end) the call id, the method path,
the byte length of the argument, the argument element in its binary form and,
when the client sends them, its parameter map. An answer is the result
element followed by the call id, framed the same way.

The session token travels as the parameter "hs": "utils/login/1" makes one
(the answer's "data.sid"), "utils/logout/1" ends it, and a call naming a
token the relay does not know is answered "/webapi/invalid-session". A
client's parameter map is remembered per channel until it sends another, so
the map's first frame on a new channel must carry it again.

The session list of each user comes from the settings ("web_sessions": user
-> list of info objects, each with "databaseId" and "status") and can be
replaced with the admin command "web-sessions"; "web-error" scripts the
answer code of the next list queries. "webapi-frames" lists what the
channels received, in order (tokens shown by a digest only), with the
parameter map each channel held for the call. "web-token USER" makes a web
session for a user as a login would and answers its token; "web-logout"
ends every web session, so that the next call naming one is answered
"/webapi/invalid-session". "webapi-break" cuts the connection of every
open channel."""
import hashlib
import json
import logging
import secrets
import struct

from .channel_base import Channel
from .packet import PacketError, Reader, int_bytes
from .registry import Unavailable
from .sessions import CallError

log = logging.getLogger("relay.webapi")

MAX_FRAME = 4 << 20
MAX_DEPTH = 64
MAX_FRAMES_KEPT = 1000

TAG_NULL, TAG_BYTES, TAG_ARRAY, TAG_OBJECT, TAG_NUMBER = range(5)
STATUS_TEXTS = ["waiting for client", "active", "paused", "finished", "cancelled"]


# ---------------------------------------------------------------------------
# The binary element form: post-order, read from the end.

class Encoded(bytes):
    """An element already in its binary form, pushed as it is."""


def push_element(w, value):
    _push(w.buf, value)
    return w


def _push(buf, value):
    kind = type(value)
    if kind is Encoded:
        buf += value
    elif value is None:
        buf += _TAG[TAG_NULL]
    elif kind is str or kind is bytes:
        _push_bytes(buf, value.encode("utf-8") if kind is str else value)
    elif kind is dict:
        # Code point order is UTF-8 byte order; keys of other kinds sort by
        # their bytes.
        try:
            keys = sorted(value)
        except TypeError:
            keys = sorted(value, key=lambda k: k.encode("utf-8") if isinstance(k, str) else k)
        for key in keys:
            _push(buf, value[key])
            data = key.encode("utf-8") if isinstance(key, str) else key
            buf += data
            buf += int_bytes(len(data), False)
        buf += int_bytes(len(value), False)
        buf += _TAG[TAG_OBJECT]
    elif isinstance(value, bool):
        _push_bytes(buf, b"true" if value else b"false")
    elif isinstance(value, int):
        buf += int_bytes(abs(value), value < 0)
        buf += _TAG[TAG_NUMBER]
    elif isinstance(value, (str, bytes)):
        _push_bytes(buf, value.encode("utf-8") if isinstance(value, str) else value)
    elif isinstance(value, (list, tuple)):
        for item in reversed(value):
            _push(buf, item)
        buf += int_bytes(len(value), False)
        buf += _TAG[TAG_ARRAY]
    elif isinstance(value, dict):
        _push(buf, dict(value))
    else:
        raise TypeError("no element form for %r" % type(value))


def _push_bytes(buf, data):
    buf += data
    buf += int_bytes(len(data), False)
    buf += _TAG[TAG_BYTES]


_TAG = [int_bytes(tag, False) for tag in range(5)]


def element_bytes(value):
    buf = bytearray()
    _push(buf, value)
    return bytes(buf)


def pop_element(r, depth=0):
    buf, end = r.buf, r.end
    if end >= 2 and buf[end - 1] == 1:
        # Tags 1 to 4 in their one-byte form, read inline (see Reader.int).
        tag = buf[end - 2]
        r.end = end - 2
    else:
        tag = r.int32()
    if tag == TAG_NULL:
        return None
    if tag == TAG_BYTES:
        return _pop_text(r)
    if tag == TAG_NUMBER:
        return r.int()
    if tag in (TAG_ARRAY, TAG_OBJECT):
        if depth >= MAX_DEPTH:
            raise PacketError("element nested too deep")
        count = r.uint()
        if count > r.end:
            raise PacketError("element count %d" % count)
        if tag == TAG_ARRAY:
            return [pop_element(r, depth + 1) for _ in range(count)]
        out = {}
        for _ in range(count):
            key = _pop_text(r)
            out[key] = pop_element(r, depth + 1)
        return out
    raise PacketError("element tag %d" % tag)


def _pop_text(r):
    """r.str(), with a length below 256 read inline."""
    buf, end = r.buf, r.end
    if end >= 2 and buf[end - 1] == 1 and buf[end - 2] <= end - 2:
        start = end - 2 - buf[end - 2]
        r.end = start
        return str(buf[start:end - 2], "utf-8", "surrogateescape")
    return r.str()


def parse_element(data):
    r = Reader(data)
    value = pop_element(r)
    if not r.empty():
        raise PacketError("%d bytes before an element" % len(r))
    return value


# ---------------------------------------------------------------------------
# What the relay knows across channels.

def digest(token):
    return "#" + hashlib.sha256(token.encode("utf-8", "surrogateescape")).hexdigest()[:12]


class Tokens:
    """Web API sessions (token -> user), kept in the relay's registry so
    that every relay of a grid knows them."""

    def __init__(self, store):
        self.store = store

    def get(self, token, default=None):
        user = self.store.web_get(token)
        return default if user is None else user

    def __setitem__(self, token, user):
        self.store.web_set(token, user)

    def pop(self, token, default=None):
        self.store.web_drop(token)
        return default

    def clear(self):
        return self.store.web_clear()

    def items(self):
        return self.store.web_items().items()

    def __len__(self):
        return len(self.store.web_items())


class WebState:
    def __init__(self, relay):
        settings = getattr(relay.options, "settings", {})
        self.relay = relay
        self.tokens = Tokens(relay.store)   # sid -> user
        self.sessions = {str(user): [dict(s) for s in items]
                         for user, items in settings.get("web_sessions", {}).items()}
        self.error = None           # {"code": ..., "description": ...} for list queries
        self.error_count = 0        # list queries left to answer with it (-1: all)
        self.frames = []
        self.channels = set()

    def record(self, conn, method, params, argument, held):
        if method == "utils/login/1" and isinstance(argument, dict) and "password" in argument:
            argument = dict(argument, password="***")
        # Shown as the admin asks for them: a call costs a tuple.
        self.frames.append((conn.number, method, params, held, argument))
        if len(self.frames) > MAX_FRAMES_KEPT:
            del self.frames[:-MAX_FRAMES_KEPT]

    def shown_frames(self):
        def shown(m):
            if m is None:
                return None
            m = dict(m)
            if "hs" in m:
                m["hs"] = digest(m["hs"])
            return m
        return [{"conn": conn, "method": method, "params": shown(params), "held": shown(held),
                 "argument": argument}
                for conn, method, params, held, argument in self.frames]

    def admin(self, cmd, args):
        if cmd == "webapi-frames":
            return self.shown_frames()
        if cmd == "webapi-tokens":
            return {digest(t): u for t, u in self.tokens.items()}
        if cmd == "web-token":
            if args[0] not in self.relay.options.users:
                raise ValueError("no user %r" % args[0])
            sid = secrets.token_hex(16)
            self.tokens[sid] = args[0]
            return {"sid": sid}
        if cmd == "web-logout":
            ended = len(self.tokens)
            self.tokens.clear()
            return {"ended": ended}
        if cmd == "webapi-break":
            conns = {ch.conn for ch in self.channels}
            for conn in conns:
                conn.abort()
            return {"broken": len(conns)}
        if cmd == "web-sessions":
            user = args[0]
            self.sessions[user] = list(json.loads(" ".join(args[1:])))
            return {"user": user, "sessions": len(self.sessions[user])}
        if cmd == "web-error":
            value = json.loads(" ".join(args)) if args else None
            self.error = value if value else None
            self.error_count = int(value.pop("count", -1)) if value else 0
            return {"error": self.error}
        return None


def state(relay):
    st = getattr(relay, "webapi_state", None)
    if st is None:
        st = relay.webapi_state = WebState(relay)
    return st


def admin_command(relay, cmd, args):
    """The answer of a web API admin command, None for another command."""
    return state(relay).admin(cmd, args)


# ---------------------------------------------------------------------------
# The channel.

class WebApiChannel(Channel):
    name = "WEBAPI2"

    def __init__(self, conn, number):
        super().__init__(conn, number)
        self.rx = bytearray()
        self.params = {}
        state(self.relay).channels.add(self)

    def closed(self):
        state(self.relay).channels.discard(self)

    def partial(self):
        return len(self.rx)

    def received(self, payload):
        """None once every call is answered; an awaitable when a failed
        login's answer waits for its back-off (the connection reads nothing
        else meanwhile, as for control-call logins)."""
        if not self.rx and len(payload) >= 4 and int.from_bytes(payload[:4], "big") == len(payload) - 4:
            # A call in one piece, as clients send them: no buffering.
            if len(payload) - 4 > MAX_FRAME:
                raise PacketError("web API frame of %d bytes" % (len(payload) - 4))
            return self._frame(payload[4:])
        self.rx += payload
        late = self._frames()
        return None if late is None else self._answer_late(late)

    def _frames(self):
        """Answers the whole calls held up to the first whose answer must
        wait; returns that wait, or None."""
        while len(self.rx) >= 4:
            (length,) = struct.unpack(">I", self.rx[:4])
            if length > MAX_FRAME:
                raise PacketError("web API frame of %d bytes" % length)
            if len(self.rx) < 4 + length:
                return None
            frame = bytes(self.rx[4:4 + length])
            del self.rx[:4 + length]
            late = self._frame(frame)
            if late is not None:
                return late
        return None

    async def _answer_late(self, late):
        # The calls behind a held one wait for it, in order.
        while late is not None:
            await late
            late = self._frames()

    def _frame(self, frame):
        r = Reader(frame)
        call_id = r.uint()
        method = _pop_text(r)
        length = r.int()
        if not 0 <= length <= len(r):
            raise PacketError("argument length %d of %d" % (length, len(r)))
        # The argument is the last length bytes, the parameter map before it.
        before = len(r) - length
        argument = pop_element(r)
        if len(r) != before:
            raise PacketError("argument element not %d bytes long" % length)
        params = None
        if before:
            params = r.str_map()
            if not r.empty():
                raise PacketError("bytes before a web API parameter map")
            self.params = params
        st = state(self.relay)
        st.record(self.conn, method, params, argument, self.params)
        result = self._answer(st, method, argument)
        body = bytearray()
        if result is not _FAIL:
            _push(body, result)
        body += int_bytes(call_id, False)
        if self.conn.reply_delay:
            return self._send_late(_frame(body))
        self.send(_frame(body))
        return None

    async def _send_late(self, message):
        await self.relay.calls.hold_reply(self.conn)
        self.send(message)

    def _answer(self, st, method, argument):
        token = self.params.get("hs", "")
        try:
            user = st.tokens.get(token) if token else None
        except Unavailable as e:
            return {"result": {"code": "unavailable", "description": str(e)}}
        if method == "utils/login/1":
            return self._login(st, argument)
        if token and user is None:
            # A logout of an unknown session fails outright: the client
            # forgets its token either way.
            if method == "utils/logout/1":
                return _FAIL
            return {"result": {"errors": {"_": "/webapi/invalid-session"}}}
        if method == "utils/echo/1":
            return {"result": RESULT_OK, "data": argument}
        if method == "utils/logout/1":
            if user is None:
                return _FAIL
            st.tokens.pop(token, None)
            log.info("%s: web logout of %s", self.conn.name, user)
            return {"result": {"code": "OK"}}
        if user is None:
            return {"result": {"code": "not_logged_in", "description": "Please log in."}}
        if method == "utils/users/query/1":
            return {"result": {"code": "OK"}, "data": {"user": {"id": user, "login": user}}}
        if method == "velmora/session/list/1":
            return self._list(st, user)
        if method == "velmora/session/info/1":
            return self._info(st, user, argument)
        return {"result": {"code": "unknown_method", "description": method}}

    def _login(self, st, argument):
        fields = argument if isinstance(argument, dict) else {}
        name, password = str(fields.get("login", "")), str(fields.get("password", ""))
        # Failures share the back-off of control-call logins: per user,
        # address and connection.
        try:
            if not self.relay.calls.check_password(self.conn, name, password, "web API login"):
                return {"result": {"code": "wrong_login", "description": "Wrong login."}}
            sid = secrets.token_hex(16)
            st.tokens[sid] = name
        except (CallError, Unavailable) as e:
            return {"result": {"code": "unavailable", "description": str(e) or e.text}}
        log.info("%s: web login of %s, session %s", self.conn.name, name, digest(sid))
        return {"result": {"code": "OK"}, "data": {"sid": sid}}

    def _list(self, st, user):
        if st.error is not None and st.error_count != 0:
            if st.error_count > 0:
                st.error_count -= 1
            return {"result": dict(st.error)}
        groups = [[] for _ in STATUS_TEXTS]
        for s in st.sessions.get(user, []):
            status = s.get("status", "active")
            index = STATUS_TEXTS.index(status) if status in STATUS_TEXTS else 1
            groups[index].append(str(s.get("databaseId", "")))
        ids = [i for g in groups for i in g]
        return {"result": {"code": "OK"},
                "data": {"databaseIds": ids, "statusSizes": [len(g) for g in groups]}}

    def _info(self, st, user, argument):
        wanted = argument.get("databaseId") if isinstance(argument, dict) else None
        for s in st.sessions.get(user, []):
            if str(s.get("databaseId", "")) == wanted:
                return {"result": {"code": "OK"}, "data": {"info": s}}
        return {"result": {"code": "not_found", "description": "No such session."}}


_FAIL = object()        # an answer with nothing after the call id
# The result of every call that succeeds, encoded once (the keep-alive echo
# runs all the time).
RESULT_OK = Encoded(element_bytes({"code": "OK"}))


def _frame(message):
    return struct.pack(">I", len(message)) + message
