#!/usr/bin/env python3
"""Packs a folder of the bundle into a minitar package, as the program
unpacks it when the folder is missing: the root name, the entry count, then
each file's relative path, size and bytes (32-bit little-endian integers,
strings as a length and their bytes). Files under an excluded subfolder
belong to another package.

  pack_minitar.py OUT FOLDER ROOT [--exclude SUBFOLDER ...]
"""
import argparse
import os
import struct


def string(b):
    return struct.pack('<I', len(b)) + b


def main():
    p = argparse.ArgumentParser()
    p.add_argument('out')
    p.add_argument('folder')
    p.add_argument('root')
    p.add_argument('--exclude', action='append', default=[])
    a = p.parse_args()
    skipped = [os.path.normpath(os.path.join(a.folder, e)) for e in a.exclude]
    entries = []
    for dirpath, dirnames, filenames in os.walk(a.folder):
        dirnames[:] = sorted(d for d in dirnames
                             if os.path.normpath(os.path.join(dirpath, d)) not in skipped)
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            with open(full, 'rb') as f:
                entries.append((os.path.relpath(full, a.folder).encode(), f.read()))
    body = b''.join(string(n) + struct.pack('<I', len(d)) + d for n, d in entries)
    tmp = a.out + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(string(a.root.encode()) + struct.pack('<I', len(entries)) + body)
    os.replace(tmp, a.out)


if __name__ == '__main__':
    main()
