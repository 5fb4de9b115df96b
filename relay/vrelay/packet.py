"""The binary message encoding the client speaks, written independently of
the C++ framework so that each checks the other.

A message is a stack: values are pushed at the end and popped from the end,
so a reader takes them in the reverse order of writing. Integers are their
magnitude bytes (least significant first, no leading zeros) followed by a
count byte whose bit 7 marks a negative signed value; a bool is "T" or "F";
strings and buffers are their bytes followed by their length; sequences are
their elements last to first, then the count; maps are their entries in
ascending key order (key, then value), then the count.
"""


class PacketError(ValueError):
    pass


PARSE_ERROR = "error parsing packet"
TOO_BIG = "number too big to be stored in native variable"

INT32_MAX = 0x7FFFFFFF
INT64_MAX = 0x7FFFFFFFFFFFFFFF


def _int_bytes(magnitude, negative):
    if not negative and magnitude < 256:
        return _SMALL[magnitude]
    count = (magnitude.bit_length() + 7) // 8
    if count > 8:
        raise PacketError(TOO_BIG)
    return magnitude.to_bytes(count, "little") + bytes((count | (0x80 if negative else 0),))


# Counts, lengths and tags are mostly below 256: their forms made once.
_SMALL = [b"\x00"] + [bytes((n, 1)) for n in range(1, 256)]

# The form of an integer (magnitude and sign), for encoders that build
# their bytes themselves.
int_bytes = _int_bytes


class Writer:
    """Builds a message by pushing values in writing order."""

    def __init__(self, data=b""):
        self.buf = bytearray(data)

    def bytes(self):
        return bytes(self.buf)

    def uint(self, value):
        if value < 0:
            raise PacketError("negative value for an unsigned field")
        self.buf += _int_bytes(value, False)
        return self

    def int(self, value):
        self.buf += _int_bytes(abs(value), value < 0)
        return self

    def bool(self, value):
        self.buf += b"T" if value else b"F"
        return self

    def str(self, value):
        if isinstance(value, str):
            value = value.encode("utf-8")
        self.buf += value
        n = len(value)
        self.buf += _SMALL[n] if n < 256 else _int_bytes(n, False)
        return self

    blob = str

    def raw(self, data):
        self.buf += data
        return self

    def str_list(self, values):
        for value in reversed(list(values)):
            self.str(value)
        return self.uint(len(values))

    def _map(self, mapping, put_value):
        for key in sorted(mapping, key=_key_bytes):
            self.str(key)
            put_value(mapping[key])
        return self.uint(len(mapping))

    def str_map(self, mapping):
        return self._map(mapping, self.str)

    def map_of_maps(self, mapping):
        return self._map(mapping, self.str_map)

    def map_list(self, maps):
        for item in reversed(list(maps)):
            self.str_map(item)
        return self.uint(len(maps))


def _key_bytes(key):
    return key.encode("utf-8") if isinstance(key, str) else key


class Reader:
    """Pops values off the end of a message."""

    def __init__(self, data):
        self.buf = memoryview(bytes(data))
        self.end = len(self.buf)

    def __len__(self):
        return self.end

    def empty(self):
        return self.end == 0

    def rest(self):
        return bytes(self.buf[:self.end])

    def _take(self, count):
        if count > self.end:
            raise PacketError(PARSE_ERROR)
        self.end -= count
        return bytes(self.buf[self.end:self.end + count])

    def _magnitude(self, signed, width):
        end = self.end
        if end == 0:
            raise PacketError(PARSE_ERROR)
        count_byte = self.buf[end - 1]
        negative = signed and bool(count_byte & 0x80)
        count = count_byte & 0x7F if signed else count_byte
        if end - 1 < count:
            raise PacketError(PARSE_ERROR)
        if count > width:
            raise PacketError(TOO_BIG)
        # Counts, lengths and tags are mostly one byte.
        if count == 1:
            self.end = end - 2
            return self.buf[end - 2], negative
        self.end = end - 1 - count
        return int.from_bytes(self.buf[end - 1 - count:end - 1], "little"), negative

    def uint(self, width=8):
        end = self.end
        if end >= 2 and self.buf[end - 1] == 1:
            # A count, length or tag below 256: the common case, inline.
            self.end = end - 2
            return self.buf[end - 2]
        return self._magnitude(False, width)[0]

    def int(self, width=8):
        end = self.end
        if end >= 2 and self.buf[end - 1] == 1:
            self.end = end - 2
            return self.buf[end - 2]
        value, negative = self._magnitude(True, width)
        if value > (INT32_MAX if width == 4 else INT64_MAX):
            raise PacketError(TOO_BIG)
        return -value if negative else value

    def int32(self):
        return self.int(4)

    def uint16(self):
        return self.uint(2)

    def bool(self):
        byte = self._take(1)
        if byte == b"T":
            return True
        if byte == b"F":
            return False
        raise PacketError(PARSE_ERROR)

    def blob(self):
        return self._take(self.uint(8))

    def buffer(self):
        # Buffers carry their length as a 32-bit signed count.
        length = self.int(4)
        if length < 0:
            raise PacketError(PARSE_ERROR)
        return self._take(length)

    def str(self):
        return self.blob().decode("utf-8", "surrogateescape")

    def _count(self):
        count = self.uint(8)
        # Every element takes at least one byte, so a larger count is a lie.
        if count > self.end:
            raise PacketError(PARSE_ERROR)
        return count

    def str_list(self):
        return [self.str() for _ in range(self._count())]

    def str_set(self):
        return sorted(set(self.str_list()))

    def _map(self, take_value):
        out = {}
        for _ in range(self._count()):
            value = take_value()
            key = self.str()
            # The first entry read for a key (the last written) wins.
            out.setdefault(key, value)
        return out

    def str_map(self):
        return self._map(self.str)

    def map_of_maps(self):
        return self._map(self.str_map)

    def map_list(self):
        return [self.str_map() for _ in range(self._count())]


def vint(value):
    if 0 <= value < 0x80:
        return _SMALL_VINT[value]
    if value < 0:
        raise PacketError("negative varint")
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


_SMALL_VINT = [bytes((n,)) for n in range(0x80)]


def read_vint(data, offset=0):
    """Returns (value, length) of the varint at offset, or None when it is
    incomplete. Raises PacketError for a varint longer than ten bytes."""
    end = len(data)
    if offset < end and data[offset] < 0x80:
        return data[offset], 1      # lengths and channels mostly fit one byte
    value = 0
    shift = 0
    pos = offset
    while pos < end:
        byte = data[pos]
        pos += 1
        if shift < 64:
            value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value & 0xFFFFFFFFFFFFFFFF, pos - offset
        shift += 7
        if shift >= 70:
            raise PacketError("vint_read_front")
    return None


def packetize(message):
    return len(message).to_bytes(4, "big") + message
