"""What every handler of a named channel builds on: the base class and the
check that a request was read to its end."""
from .packet import PacketError


class Channel:
    name = "?"

    def __init__(self, conn, number):
        self.conn = conn
        self.number = number

    @property
    def relay(self):
        return self.conn.relay

    def send(self, payload):
        self.conn.send(self.number, payload)

    def opened(self):
        pass

    async def received(self, payload):
        """One message from the client. A handler that never waits may be a
        plain function: its messages are then handled in the turn of the
        event loop that read them."""
        raise NotImplementedError

    def closed(self):
        pass

    def partial(self):
        """Bytes of an unfinished message from the client."""
        return 0

    def buffered(self):
        """Every byte this channel holds, unfinished input included."""
        return self.partial()


def _end(r):
    if not r.empty():
        raise PacketError("%d bytes left over in a request" % len(r))
