"""Where the relay keeps what outlives one process and what its peers in a
grid share: session codes, each session's home relay, keys and state,
login failures, web API sessions and the live relays. One relay alone
keeps it all in its own memory; relays started with --registry
redis://HOST:PORT share one Redis (see README, "Registry")."""
import asyncio
import logging
import sys
import time

log = logging.getLogger("relay.registry")

PREFIX = "velmora:"
# Fields of a session's record; every value is text.
FIELDS = ("sid", "code", "key", "desk_key", "resume", "user", "seq", "paused", "home")


class Unavailable(Exception):
    """The shared registry cannot be reached: what needs it now fails."""


class MemoryStore:
    """Today's single relay: its tables are the only registry, so nothing
    is written anywhere else."""
    shared = False

    def __init__(self, relay_id, address):
        self.relay_id = relay_id
        self.address = address
        self.web = {}
        self.failures = {}

    def claim_code(self, code, sid):
        return True

    def save(self, record):
        pass

    def update(self, sid, **fields):
        pass

    def drop(self, record):
        pass

    def by_code(self, code):
        return None

    def by_sid(self, sid):
        return None

    def by_resume(self, token):
        return None

    def homed(self):
        return []

    def relays(self):
        return {}

    def login_failed(self, user, forget):
        pass

    def login_failures(self, user):
        return None

    def login_succeeded(self, user):
        pass

    def web_get(self, token):
        return self.web.get(token)

    def web_set(self, token, user):
        self.web[token] = user

    def web_drop(self, token):
        self.web.pop(token, None)

    def web_clear(self):
        n = len(self.web)
        self.web.clear()
        return n

    def web_items(self):
        return dict(self.web)

    def pending(self):
        return 0

    async def run(self, relay):
        await asyncio.Event().wait()


class RedisStore:
    """The grid's registry in Redis. Reads that fail raise Unavailable;
    writes that fail are kept, in order, and replayed once Redis answers
    again, so none is lost without a log line."""
    shared = True

    def __init__(self, url, relay_id, address, heartbeat, session_ttl):
        try:
            import redis
        except ImportError:
            # Debian's python3-redis, also under another interpreter of the same version.
            sys.path.append("/usr/lib/python3/dist-packages")
            import redis
        self.redis_errors = (redis.RedisError, OSError)
        self.db = redis.Redis.from_url(url, socket_timeout=1.0, socket_connect_timeout=1.0,
                                       decode_responses=True)
        self.relay_id = str(relay_id)
        self.address = address
        self.heartbeat = heartbeat
        self.session_ttl = int(session_ttl)
        self.queue = []          # writes Redis did not take yet: (what, function)
        self.up = True

    # -- plumbing -------------------------------------------------------------------
    def _read(self, fn):
        if self.queue:
            # Reads see the writes that came before them.
            self._replay()
            if self.queue:
                raise Unavailable("the session registry is unavailable")
        try:
            value = fn(self.db)
        except self.redis_errors as e:
            self._down(e)
            raise Unavailable("the session registry is unavailable")
        return value

    def _write(self, what, fn):
        if not self.queue:
            try:
                fn(self.db)
                return
            except self.redis_errors as e:
                self._down(e)
        self.queue.append((what, fn))
        log.warning("registry write kept for later (%d waiting): %s", len(self.queue), what)

    def _down(self, e):
        if self.up:
            log.warning("registry unavailable: %s", e)
        self.up = False

    def _replay(self):
        done = 0
        while self.queue:
            what, fn = self.queue[0]
            try:
                fn(self.db)
            except self.redis_errors as e:
                self._down(e)
                break
            self.queue.pop(0)
            done += 1
        if not self.queue and not self.up:
            self.up = True
            log.info("registry available again; %d kept writes done", done)
        return done

    def pending(self):
        return len(self.queue)

    # -- sessions -------------------------------------------------------------------
    def claim_code(self, code, sid):
        return bool(self._read(lambda db: db.set(PREFIX + "code:" + code, sid, nx=True,
                                                 ex=self.session_ttl)))

    def save(self, record):
        ttl = self.session_ttl
        sid = record["sid"]

        def fn(db):
            p = db.pipeline()
            p.hset(PREFIX + "session:" + sid, mapping=record)
            p.expire(PREFIX + "session:" + sid, ttl)
            p.set(PREFIX + "code:" + record["code"], sid, ex=ttl)
            p.set(PREFIX + "resume:" + record["resume"], sid, ex=ttl)
            p.execute()
        self._read(fn)

    def update(self, sid, **fields):
        fields = {k: str(v) for k, v in fields.items()}

        def fn(db):
            # Only a session still known gets fields (no half record after its end).
            if db.exists(PREFIX + "session:" + sid):
                db.hset(PREFIX + "session:" + sid, mapping=fields)
        self._write("session %s: %s" % (sid, ", ".join(sorted(fields))), fn)

    def drop(self, record):
        keys = [PREFIX + "session:" + record["sid"], PREFIX + "code:" + record["code"],
                PREFIX + "resume:" + record["resume"]]
        self._write("end of session %s" % record["sid"], lambda db: db.delete(*keys))

    def by_code(self, code):
        def fn(db):
            sid = db.get(PREFIX + "code:" + code)
            return db.hgetall(PREFIX + "session:" + sid) if sid else None
        return self._read(fn) or None

    def by_sid(self, sid):
        return self._read(lambda db: db.hgetall(PREFIX + "session:" + sid)) or None

    def by_resume(self, token):
        def fn(db):
            sid = db.get(PREFIX + "resume:" + token)
            return db.hgetall(PREFIX + "session:" + sid) if sid else None
        return self._read(fn) or None

    def homed(self):
        """The records of the sessions whose home is this relay."""
        def fn(db):
            found = []
            for name in db.scan_iter(PREFIX + "session:*", count=1000):
                r = db.hgetall(name)
                if r.get("home") == self.relay_id and all(f in r for f in FIELDS):
                    found.append(r)
            return found
        return self._read(fn)

    def refresh(self, sessions):
        """Renews the expiry of the records of sessions this relay keeps."""
        ttl = self.session_ttl
        records = [(s.sid, s.code, s.resume) for s in sessions]

        def fn(db):
            p = db.pipeline(transaction=False)
            for sid, code, resume in records:
                for name in ("session:" + sid, "code:" + code, "resume:" + resume):
                    p.expire(PREFIX + name, ttl)
            p.execute()
        self._read(fn)

    # -- relays ---------------------------------------------------------------------
    def beat(self, sessions):
        def fn(db):
            name = PREFIX + "relay:" + self.relay_id
            p = db.pipeline()
            p.hset(name, mapping={"address": self.address, "sessions": str(sessions),
                                  "at": "%.3f" % time.time()})
            p.expire(name, max(1, int(self.heartbeat * 3 + 0.999)))
            p.sadd(PREFIX + "relays", self.relay_id)
            p.execute()
        self._read(fn)

    def relays(self):
        """The live relays: id -> {"address", "sessions"}."""
        def fn(db):
            live = {}
            for rid in db.smembers(PREFIX + "relays"):
                r = db.hgetall(PREFIX + "relay:" + rid)
                if r:
                    live[rid] = r
                else:
                    db.srem(PREFIX + "relays", rid)
            return live
        return self._read(fn)

    # -- accounts -------------------------------------------------------------------
    def login_failed(self, user, forget):
        def fn(db):
            p = db.pipeline()
            p.incr(PREFIX + "login-failures:" + user)
            p.expire(PREFIX + "login-failures:" + user, max(1, int(forget)))
            p.execute()
        self._read(fn)

    def login_failures(self, user):
        value = self._read(lambda db: db.get(PREFIX + "login-failures:" + user))
        return int(value) if value else 0

    def login_succeeded(self, user):
        self._read(lambda db: db.delete(PREFIX + "login-failures:" + user))

    # -- web API sessions -----------------------------------------------------------
    def web_get(self, token):
        return self._read(lambda db: db.get(PREFIX + "web:" + token))

    def web_set(self, token, user):
        self._read(lambda db: db.set(PREFIX + "web:" + token, user))

    def web_drop(self, token):
        self._write("web logout", lambda db: db.delete(PREFIX + "web:" + token))

    def web_clear(self):
        def fn(db):
            names = list(db.scan_iter(PREFIX + "web:*", count=1000))
            return db.delete(*names) if names else 0
        return self._read(fn)

    def web_items(self):
        def fn(db):
            return {name[len(PREFIX) + 4:]: db.get(name)
                    for name in db.scan_iter(PREFIX + "web:*", count=1000)}
        return self._read(fn)

    # -- the beat -------------------------------------------------------------------
    async def run(self, relay):
        """Heartbeat, expiry renewal of this relay's sessions and the replay
        of kept writes, every heartbeat."""
        refreshed = 0.0
        while True:
            try:
                if self.queue:
                    self._replay()
                if not self.queue:
                    self.beat(len(relay.sessions.by_sid))
                    # Expiries are renewed well before they run out, not every beat.
                    if time.monotonic() - refreshed >= min(self.session_ttl / 6, 30):
                        self.refresh(list(relay.sessions.by_sid.values()))
                        refreshed = time.monotonic()
                    if not self.up:
                        self.up = True
                        log.info("registry available again")
            except Unavailable:
                pass
            relay.stats_changed()
            await asyncio.sleep(self.heartbeat)


def open_store(url, relay_id, address, heartbeat, session_ttl):
    if not url:
        return MemoryStore(relay_id, address)
    if not url.startswith("redis://"):
        raise ValueError("--registry takes redis://HOST:PORT, not %r" % url)
    return RedisStore(url, relay_id, address, heartbeat, session_ttl)
