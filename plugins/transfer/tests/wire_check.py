#!/usr/bin/env python3
"""An independent reader and writer of the transfer messages, in Python's
standard library (zlib) and the relay's message module, for the engine test.

    wire_check.py read WIRE FILE...   the packets one side sent (each a
        4-byte native length and the bytes): the joined "z" data of every
        block inflates to the files' bytes, in order; the CRC of each block
        is zlib.crc32 of its file so far, sequence numbers count from 0
    wire_check.py write OUT FILE      packets of a transfer "py" of FILE as
        "python.txt", compressed by zlib with a sync flush per block
"""
import os
import struct
import sys
import zlib

# Messages as the relay reads and writes them (relay/vrelay/packet.py).
sys.path.insert(0, os.path.join(os.environ.get("VELMORA_SOURCE_DIR", ""), "relay"))
from vrelay.packet import Reader, Writer  # noqa: E402


def read(wire, files):
    with open(wire, "rb") as f:
        raw = f.read()
    packets, at = [], 0
    while at < len(raw):
        n = struct.unpack("=I", raw[at:at + 4])[0]
        packets.append(raw[at + 4:at + 4 + n])
        at += 4 + n
    contents = [open(f, "rb").read() for f in files]
    joined, seq_expected = b"", 0
    d = zlib.decompressobj()
    current, pos, crc_now, seen = None, 0, 0, []
    for p in packets:
        if p.endswith(b"ioctl\x05") or not p:
            continue
        r = Reader(p)
        kind = r.int()
        if kind == 1:
            if current is not None:
                assert pos == len(current), "a file ended early"
            current, pos, crc_now = contents[len(seen)], 0, 0
            seen.append(current)
            continue
        if kind != 2:
            continue
        r.blob()                                   # transfer id
        r.bool()                                   # ack flag
        method = r.blob()
        assert method == b"z", method
        length = r.int()
        data = r.blob()
        seq = r.int()
        crc = r.int()
        assert r.empty(), "values left in a block"
        assert seq == seq_expected, (seq, seq_expected)
        seq_expected += 1
        joined += data
        piece = d.decompress(data)
        assert len(piece) == length, (len(piece), length)
        assert piece == current[pos:pos + length], "block bytes differ"
        pos += length
        crc_now = zlib.crc32(piece, crc_now)
        assert crc == crc_now, (crc, crc_now)
    assert current is not None and pos == len(current) and len(seen) == len(contents)
    # The joined data is one stream: inflated at once it is every file.
    assert zlib.decompressobj().decompress(joined) == b"".join(contents)
    return 0


def write(out, path):
    data = open(path, "rb").read()
    tid = b"py"
    packets = [Writer().int(len(data)).blob(tid).int(0).bytes(),
               Writer().int(len(data)).bool(True).blob(b"python.txt").blob(tid).int(1).bytes()]
    z = zlib.compressobj(6, zlib.DEFLATED, 15, 8)
    crc, seq = 0, 0
    for at in range(0, len(data) + 1, 40000):
        piece = data[at:at + 40000]
        packed = z.compress(piece) + z.flush(zlib.Z_SYNC_FLUSH) if piece else b""
        crc = zlib.crc32(piece, crc)
        packets.append(Writer().int(crc).int(seq).blob(packed).int(len(piece)).blob(b"z").bool(False).blob(tid)
                       .int(2).bytes())
        seq += 1
    packets.append(Writer().int(3).blob(tid).int(3).bytes())
    with open(out, "wb") as f:
        for p in packets:
            f.write(struct.pack("=I", len(p)) + p)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "read":
        sys.exit(read(sys.argv[2], sys.argv[3:]))
    sys.exit(write(sys.argv[2], sys.argv[3]))
