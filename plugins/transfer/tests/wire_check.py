#!/usr/bin/env python3
"""An independent reader and writer of the transfer messages, in Python's
standard library (zlib, binascii), for the engine test.

    wire_check.py read WIRE FILE...   the packets one side sent (each a
        4-byte native length and the bytes): the joined "z" data of every
        block inflates to the files' bytes, in order; the CRC of each block
        is zlib.crc32 of its file so far, sequence numbers count from 0
    wire_check.py write OUT FILE      packets of a transfer "py" of FILE as
        "python.txt", compressed by zlib with a sync flush per block
"""
import struct
import sys
import zlib


def pop_int(b, end):
    count = b[end - 1]
    n = count & 0x7F
    value = int.from_bytes(b[end - 1 - n:end - 1], "little")
    return (-value if count & 0x80 else value), end - 1 - n


def pop_bytes(b, end):
    n, end = pop_int(b, end)
    return b[end - n:end], end - n


def push_int(v):
    neg = v < 0
    v = -v if neg else v
    body = v.to_bytes((v.bit_length() + 7) // 8, "little") if v else b""
    return body + bytes([len(body) | (0x80 if neg else 0)])


def push_bytes(b):
    return b + push_int(len(b))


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
        kind, end = pop_int(p, len(p))
        if kind == 1:
            if current is not None:
                assert pos == len(current), "a file ended early"
            current, pos, crc_now = contents[len(seen)], 0, 0
            seen.append(current)
            continue
        if kind != 2:
            continue
        _, end = pop_bytes(p, end)                 # transfer id
        end -= 1                                   # ack flag
        method, end = pop_bytes(p, end)
        assert method == b"z", method
        length, end = pop_int(p, end)
        data, end = pop_bytes(p, end)
        seq, end = pop_int(p, end)
        crc, end = pop_int(p, end)
        assert end == 0, "values left in a block"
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
    packets = [push_int(len(data)) + push_bytes(tid) + push_int(0),
               push_int(len(data)) + b"T" + push_bytes(b"python.txt") + push_bytes(tid) + push_int(1)]
    z = zlib.compressobj(6, zlib.DEFLATED, 15, 8)
    crc, seq = 0, 0
    for at in range(0, len(data) + 1, 40000):
        piece = data[at:at + 40000]
        packed = z.compress(piece) + z.flush(zlib.Z_SYNC_FLUSH) if piece else b""
        crc = zlib.crc32(piece, crc)
        packets.append(push_int(crc) + push_int(seq) + push_bytes(packed) + push_int(len(piece)) +
                       push_bytes(b"z") + b"F" + push_bytes(tid) + push_int(2))
        seq += 1
    packets.append(push_int(3) + push_bytes(tid) + push_int(3))
    with open(out, "wb") as f:
        for p in packets:
            f.write(struct.pack("=I", len(p)) + p)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "read":
        sys.exit(read(sys.argv[2], sys.argv[3:]))
    sys.exit(write(sys.argv[2], sys.argv[3]))
