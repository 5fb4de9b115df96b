"""One client connection: the MUXV2 handshake, the frame loop, the TLS
stream of channel 1, the control channel and the named channels."""
import asyncio
import logging
import ssl

from . import channels
from .limits import Deadlines, LimitExceeded, partial_refused
from .mux import (MAX_FRAME, Refused, SecureStream, build_answer, connection_data,
                  control, frame, parse_request, take_frame)
from .packet import PacketError, Reader, Writer
from .streams import StreamClosed, WsError, pushed, taker

log = logging.getLogger("relay.conn")


class MuxConnection:
    def __init__(self, relay, stream, number):
        self.relay = relay
        self.stream = stream
        self.number = number
        self.name = "conn %d (%s %s)" % (number, stream.kind, stream.peer)
        self.buf = bytearray()
        self.secure_buf = bytearray()
        self.strict = False
        self.tls = None
        self.keys_done = False
        self.channels = {}          # number -> channel handler
        self.secure = set()         # channels whose frames travel in channel 1
        self.closed_channels = set()
        self.last_channel = 1
        self.closing = False
        # Who this connection is, once the control calls have said so.
        self.user = None
        self.session = None
        self.role = None            # "desk" or "client"
        self.resolved = None        # session a client resolved, until it says who it is
        self.rpc = None             # its control-call and message channels, once open
        self.msg = None
        self.reply_delay = 0        # seconds the next control-call reply waits (back-off)

    # -- sending ---------------------------------------------------------
    def send(self, channel, payload):
        if self.closing:
            return
        if channel in self.secure and self.tls is not None and self.tls.ready:
            self.tls.encrypt(frame(channel, payload))
            self._flush_tls()
        else:
            self.stream.write(frame(channel, payload))

    def _flush_tls(self):
        out = self.tls.pending()
        if not out:
            return
        if len(out) <= MAX_FRAME // 2:
            self.stream.write(frame(1, out))
            return
        # Frames stay well below the length limit whatever TLS gives us.
        for start in range(0, len(out), MAX_FRAME // 2):
            self.stream.write(frame(1, out[start:start + MAX_FRAME // 2]))

    def send_control(self, command, *fields):
        self.send(0, control(command, *fields))

    def close_channel(self, channel, text=None):
        """Ends one channel the way the relay reports it to the client."""
        self.channels.pop(channel, None)
        self.closed_channels.add(channel)
        if text is None:
            self.send_control("channel-closed", ("int", channel))
        else:
            self.send_control("channel-error", ("str", text), ("int", channel))

    async def drain(self):
        await self.stream.drain()

    def abort(self):
        self.closing = True
        self.stream.abort()

    # -- handshake ---------------------------------------------------------
    async def run(self, head, rest):
        try:
            await self._handshake(head, rest)
            await self._frames()
        except (StreamClosed, ConnectionError, asyncio.IncompleteReadError):
            log.info("%s: closed by peer", self.name)
        except Refused as e:
            self.relay.refused("%s: refused: %s" % (self.name, e))
            if e.status:
                self.stream.write(build_answer(e.status, _reason(e.status), []))
        except (PacketError, ssl.SSLError, WsError, ValueError) as e:
            self.relay.refused("%s: refused: %s" % (self.name, e))
        except LimitExceeded as e:
            self.relay.limited(e.kind, "%s: %s" % (self.name, e))
        except asyncio.TimeoutError:
            log.info("%s: timed out", self.name)
        finally:
            self.closing = True
            self.relay.charge(self, 0)
            for handler in list(self.channels.values()):
                try:
                    handler.closed()
                except Exception:
                    log.exception("%s: channel clean-up", self.name)
            self.channels.clear()
            self.relay.forget(self)
            try:
                await self.stream.drain()
            except Exception:
                pass
            self.stream.close()

    async def _handshake(self, head, rest):
        fields = parse_request(head)
        log.info("%s: request: %s", self.name, head.decode("latin-1").replace("\r\n", " | "))
        relay = self.relay
        if relay.admin.refuse_mux > 0:
            relay.admin.refuse_mux -= 1
            raise Refused("handshake refused on request (%d left)" % relay.admin.refuse_mux, 503)
        self.strict = fields["Connection-Data"] == "SSL"
        if self.strict and not self.stream.is_tls:
            raise Refused("strict mode over a plain transport", 400)
        answer = [
            ("Server", relay.options.server_field()),
            ("Protocol", "MUXV2"),
            ("Connection-Data", connection_data(
                relay.options.grid_id, relay.options.grid_name,
                relay.options.cp_protocol, relay.keys.server_cert)),
            ("Public-Ip", self.stream.peer_ip),
        ]
        opts = relay.options
        checked = fields.get("Check-Last-Public-Ip")
        if opts.georeconnect and checked is not None and checked != self.stream.peer_ip:
            answer.append(("Georeconnect", "1"))
        grid = relay.grid_redirect(fields) if "Service-Address" in fields else None
        if grid:
            host, _, ports = grid.rpartition(":")
            log.info("%s: sending the client to %s", self.name, grid)
            answer += [("Service-Address", host), ("Service-Ports", ports), ("Service-Here", "0")]
        elif opts.service_address and "Service-Address" in fields:
            host, _, ports = opts.service_address.partition(":")
            answer += [("Service-Address", host), ("Service-Ports", ports),
                       ("Service-Here", str(opts.service_here))]
        if opts.udp_service:
            host, _, ports = opts.udp_service.partition(":")
            answer += [("Udp-Service-Address", host), ("Udp-Service-Ports", ports)]
        self.stream.write(build_answer(200, "OK", answer))
        if not self.strict:
            self.tls = SecureStream(relay.keys.mux_context)
            self.secure.add(0)
        self.buf += rest
        log.info("%s: answered, %s mode", self.name, "strict" if self.strict else "internal")

    # -- frames ------------------------------------------------------------
    async def _frames(self):
        limits = self.relay.options.limits
        deadlines = Deadlines(asyncio.get_running_loop(), limits, self.stream)
        push_to = getattr(self.stream, "push_to", None)
        try:
            while True:
                while True:
                    pending = self._next()
                    if pending is False:
                        break
                    if pending is not None:
                        await pending
                # A frame, inner frame or message begun must be finished in
                # time, however slowly its bytes trickle in.
                deadlines.reading(self._account())
                pending = failed = None
                try:
                    if push_to is not None:
                        data, pending, failed = await self._pushed(push_to, deadlines)
                        if data is None:
                            raise StreamClosed()
                    else:
                        data = await self.stream.read()
                except (StreamClosed, ConnectionError):
                    if deadlines.expired is None:
                        raise
                    if deadlines.expired == "idle":
                        raise asyncio.TimeoutError()
                    raise LimitExceeded("frame deadline", "frame unfinished after %.0f s"
                                        % limits.frame_seconds)
                if failed is not None:
                    failed.reraise()
                if pending is not None:
                    await pending
                # Booked once the frames it completes are taken (at most one
                # read's worth past the allowance).
                self.buf += data
        finally:
            deadlines.cancel()

    def _pushed(self, push_to, deadlines):
        """Lets the stream below hand its bytes straight to the frame loop,
        inside the turn of the event loop that read them, while every frame
        can be handled without waiting. Resolves with (bytes to take,
        awaitable to wait for, Failure to raise) once the task must go on
        itself; bytes None once the stream ended."""
        waiter = asyncio.get_running_loop().create_future()

        def step(data):
            # A handler may end the stream while it runs: what it did before
            # the end stands, the rest waits for the task.
            self.buf += data
            while not waiter.done():
                pending = self._next()
                if pending is False:
                    deadlines.reading(self._account())
                    return True
                if pending is not None:
                    if waiter.done():
                        pending.close()     # the stream is gone: never run
                        return False
                    return b"", pending, None
            return False

        take = taker(waiter, step, (None, None, None), lambda failure: (b"", None, failure))
        if not push_to(take):
            return self._read()
        return pushed(push_to, waiter)

    def _account(self):
        """Books the bytes this connection holds against its own and the
        relay's allowance; returns how many of them are unfinished input."""
        partial = len(self.buf) + len(self.secure_buf)
        held = partial
        for handler in self.channels.values():
            partial += handler.partial()
            held += handler.buffered()
        if not self.relay.charge(self, held):
            raise LimitExceeded("memory limit", "%d bytes buffered, over the allowance" % held)
        if not self.relay.charge_partial(self, partial):
            raise partial_refused("%d bytes of unfinished frames" % partial)
        return partial

    async def _read(self):
        return await self.stream.read(), None, None

    def _next(self):
        """Handles the next whole frame held: False when there is none, else
        None, or an awaitable its handler still needs before the next."""
        if self.secure_buf:
            item = take_frame(self.secure_buf)
            if item is not None:
                if item[0] == 1:
                    raise PacketError("channel 1 inside the TLS stream")
                return self._dispatch(item[0], item[1], True)
        item = take_frame(self.buf)
        if item is None:
            return False
        channel, payload = item
        if channel != 1:
            return self._dispatch(channel, payload, False)
        if self.strict:
            raise PacketError("channel 1 in strict mode")
        # The inner frames go before the next outer one.
        self.secure_buf += self.tls.feed(payload)
        self._flush_tls()
        return None

    def _dispatch(self, channel, payload, secure):
        if channel == 0:
            self._control(payload, secure)
            return None
        handler = self.channels.get(channel)
        if handler is None:
            if channel in self.closed_channels:
                return None     # in flight when the relay closed it
            raise PacketError("data on channel %d, which was never opened" % channel)
        if (channel in self.secure) != secure:
            raise PacketError("channel %d data %s the TLS stream" % (
                channel, "outside" if channel in self.secure else "inside"))
        return handler.received(payload)

    def _control(self, payload, secure):
        r = Reader(payload)
        command = r.str()
        if command == "ping-stealth":
            self._end(r)
            self.stream.write(frame(0, control("pong-stealth")))
            return
        if not self.strict and not secure:
            raise PacketError("control %r outside the TLS stream" % command)
        if command == "connection-keys":
            digest = r.str()
            self._end(r)
            self._keys(digest)
        elif command == "ping":
            data = r.buffer()
            self._end(r)
            self.send_control("pong", ("blob", data))
        elif command == "open":
            number = r.int()
            name = r.str()
            secure_flag = r.bool()
            self._end(r)
            self._open(number, name, secure_flag)
        else:
            raise PacketError("unknown control command %r" % command)

    @staticmethod
    def _end(r):
        if not r.empty():
            raise PacketError("%d bytes left over in a control message" % len(r))

    def _keys(self, digest):
        if self.strict:
            raise PacketError("connection-keys in strict mode")
        keys = self.relay.keys
        if digest == keys.key_hash:
            log.info("%s: connection keys cached", self.name)
            self.send_control("connection-keys-cached")
        else:
            log.info("%s: sending connection keys", self.name)
            packed = Writer().str_map(keys.connection_keys()).bytes()
            self.send_control("connection-keys", ("blob", packed))
        self.keys_done = True

    def _open(self, number, name, secure):
        if not self.strict and not self.keys_done:
            raise PacketError("open before the connection keys")
        if number <= self.last_channel:
            raise PacketError("channel number %d not above %d" % (number, self.last_channel))
        self.last_channel = number
        if secure and self.strict:
            raise PacketError("secure channel asked for in strict mode")
        if secure:
            self.secure.add(number)
        if len(self.channels) >= self.relay.options.limits.max_channels:
            self.relay.limited("channel limit", "%s: open of %r past %d open channels" % (
                self.name, name, len(self.channels)))
            self.close_channel(number, "too many channels")
            return
        make = channels.BY_NAME.get(name)
        if make is None:
            self.relay.refused("%s: open of unknown channel %r" % (self.name, name))
            self.close_channel(number, "unknown channel")
            return
        log.info("%s: open %s as %d%s", self.name, name, number, " (secure)" if secure else "")
        handler = make(self, number)
        self.channels[number] = handler
        handler.opened()


def _reason(status):
    return {400: "Bad Request", 404: "Not Found", 503: "Service Unavailable"}.get(status, "Error")

