"""A reader of ".vqz" recording files written from the file layout alone
(standard library struct), for the tests."""
import struct

MAGIC = b"VRQ_SR"


def unescape(field):
    out = bytearray()
    i = 0
    while i < len(field):
        if field[i:i + 1] == b"%" and i + 3 <= len(field):
            out.append(int(field[i + 1:i + 3], 16))
            i += 3
        else:
            out += field[i:i + 1]
            i += 1
    return bytes(out)


def name(raw):
    assert len(raw) == 33, len(raw)
    assert raw[32] == 0, "name field not ended by a zero byte"
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def read(data, start_streams=None):
    """Header map and records of a file: [("C", number, kind, side, part)]
    and [("D", number, time, payload)]. Checks the layout as it goes: every
    D record's stream was announced earlier in the file, and D times never go back."""
    assert data[:6] == MAGIC, data[:6]
    end = data.index(b"\0", 6)
    text = data[6:end]
    assert text == b"" or text.endswith(b"\n"), text
    header = {}
    keys = []
    for line in text.split(b"\n")[:-1]:
        key, sep, value = line.partition(b"=")
        assert sep, line
        keys.append(key)
        header[unescape(key).decode()] = unescape(value).decode()
    assert keys == sorted(keys), keys
    pos = end + 1
    records = []
    announced = dict(start_streams or {})
    last_time = None
    while pos < len(data):
        kind = data[pos:pos + 1]
        if kind == b"C":
            rec = data[pos:pos + 108]
            assert len(rec) == 108
            assert rec[1:4] == b"\0\0\0" and rec[107] == 0
            number, = struct.unpack_from("<I", rec, 4)
            assert number < 65536
            names = (name(rec[8:41]), name(rec[41:74]), name(rec[74:107]))
            announced[number] = names
            records.append(("C", number) + names)
            pos += 108
        elif kind == b"D":
            head = data[pos:pos + 12]
            assert len(head) == 12 and head[1] == 0
            number, time, length = struct.unpack_from("<HiI", head, 2)
            assert number in announced, "D record of stream %d before its C record" % number
            payload = data[pos + 12:pos + 12 + length]
            assert len(payload) == length, "cut D record"
            assert last_time is None or time >= last_time, "time went back"
            last_time = time
            records.append(("D", number, time, payload))
            pos += 12 + length
        else:
            raise AssertionError("unknown record %r at %d" % (kind, pos))
    return header, records


if __name__ == "__main__":
    # rec_reader.py FILE: the header and records as one JSON line (payloads
    # as text), for tests in other languages.
    import json
    import sys
    with open(sys.argv[1], "rb") as f:
        header, records = read(f.read())
    print(json.dumps({"header": header, "records": [
        list(r[:3]) + [r[3].decode("latin-1")] if r[0] == "D" else list(r) for r in records]}))
