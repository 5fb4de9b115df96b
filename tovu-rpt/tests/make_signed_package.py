#!/usr/bin/env python3
"""Builds the package formats Velmora reads, independently of its C++ code.

Standard library plus the openssl command line only, so the tests check our
readers against a second implementation of each format:

  genkey PREFIX [--bits N]
      PREFIX.pem (RSA private key, openssl genrsa) and PREFIX.key, the public
      key form verify_rsa takes: 2-byte big-endian length + modulus, then
      2-byte length + public exponent.
  minitar OUT [--tree DIR] [--root NAME] [--entry NAME=TEXT ...] [--count N]
      A minitar archive: root name, entry count, then name, size, data per
      entry (every integer 32-bit little-endian, strings length-prefixed).
      --tree adds every file below DIR (sorted relative paths); --entry adds
      raw entries after them; --count overrides the stored entry count.
  lzma OUT IN [--tool python|xz] [--unknown-size] [--size N]
      LZMA-alone data of IN. Both tools write the unknown-size marker; unless
      --unknown-size is given the 64-bit size field (bytes 5..12) is set to
      the real size (or N).
  package OUT --key PEM --tail FILE [--field K=V ...] [--crlf] [--reverse]
      A signed key=value file: the fields, a "signature" line holding the
      base64 RSA PKCS#1 v1.5 signature of the raw SHA-512 digest of
      join_map(fields) + NUL + tail, then NUL and the tail bytes.
  sign IN --key PEM
      Prints the base64 signature of the raw SHA-512 digest of IN's bytes.
"""
import argparse
import base64
import hashlib
import lzma
import os
import re
import struct
import subprocess
import sys
import tempfile


def u32(n):
    return struct.pack('<I', n)


def string(b):
    return u32(len(b)) + b


def cmd_genkey(a):
    pem = a.prefix + '.pem'
    subprocess.run(['openssl', 'genrsa', '-out', pem, str(a.bits)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = subprocess.run(['openssl', 'rsa', '-in', pem, '-noout', '-text'], check=True,
                          capture_output=True, text=True).stdout
    mod_hex = subprocess.run(['openssl', 'rsa', '-in', pem, '-noout', '-modulus'], check=True,
                             capture_output=True, text=True).stdout.strip().split('=', 1)[1]
    exponent = int(re.search(r'publicExponent:\s*(\d+)', text).group(1))
    modulus = bytes.fromhex(mod_hex)
    e = exponent.to_bytes((exponent.bit_length() + 7) // 8, 'big')
    with open(a.prefix + '.key', 'wb') as f:
        f.write(struct.pack('>H', len(modulus)) + modulus + struct.pack('>H', len(e)) + e)


def tree_entries(top):
    out = []
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, top)
            with open(full, 'rb') as f:
                out.append((rel.encode(), f.read()))
    return out


def build_minitar(tree, root, entries, count):
    items = tree_entries(tree) if tree else []
    for e in entries or []:
        name, _, text = e.partition('=')
        items.append((name.encode(), text.encode()))
    n = len(items) if count is None else count
    body = b''.join(string(name) + u32(len(data)) + data for name, data in items)
    return string(root.encode()) + u32(n) + body


def cmd_minitar(a):
    with open(a.out, 'wb') as f:
        f.write(build_minitar(a.tree, a.root, a.entry, a.count))


def lzma_alone(data, tool, unknown_size, size):
    if tool == 'xz':
        packed = subprocess.run(['xz', '--format=lzma', '-c'], input=data, check=True,
                                capture_output=True).stdout
    else:
        packed = lzma.compress(data, format=lzma.FORMAT_ALONE)
    if not unknown_size:
        real = len(data) if size is None else size
        packed = packed[:5] + struct.pack('<Q', real) + packed[13:]
    return packed


def cmd_lzma(a):
    with open(a.inp, 'rb') as f:
        data = f.read()
    with open(a.out, 'wb') as f:
        f.write(lzma_alone(data, a.tool, a.unknown_size, a.size))


def join_map(fields):
    return b''.join(k + b'=' + v + b'\n' for k, v in sorted(fields.items()))


def sign_digest(pem, digest):
    with tempfile.TemporaryDirectory() as tmp:
        d = os.path.join(tmp, 'digest')
        with open(d, 'wb') as f:
            f.write(digest)
        # No digest option: the padded block holds the 64 digest bytes alone.
        return subprocess.run(['openssl', 'pkeyutl', '-sign', '-inkey', pem, '-in', d,
                               '-pkeyopt', 'rsa_padding_mode:pkcs1'], check=True,
                              capture_output=True).stdout


def cmd_package(a):
    with open(a.tail, 'rb') as f:
        tail = f.read()
    fields = {}
    order = []
    for item in a.field or []:
        k, _, v = item.partition('=')
        fields[k.encode()] = v.encode()
        order.append(k.encode())
    digest = hashlib.sha512(join_map(fields) + b'\0' + tail).digest()
    signature = base64.b64encode(sign_digest(a.key, digest))
    lines = [(k, fields[k]) for k in order] + [(b'signature', signature)]
    if a.reverse:
        lines.reverse()
    eol = b'\r\n' if a.crlf else b'\n'
    text = b''.join(k + b' = ' + v + eol for k, v in lines)
    with open(a.out, 'wb') as f:
        f.write(text + b'\0' + tail)


def cmd_sign(a):
    with open(a.inp, 'rb') as f:
        digest = hashlib.sha512(f.read()).digest()
    print(base64.b64encode(sign_digest(a.key, digest)).decode())


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = p.add_subparsers(dest='cmd', required=True)
    g = sub.add_parser('genkey')
    g.add_argument('prefix')
    g.add_argument('--bits', type=int, default=2048)
    m = sub.add_parser('minitar')
    m.add_argument('out')
    m.add_argument('--tree')
    m.add_argument('--root', default='pkg')
    m.add_argument('--entry', action='append')
    m.add_argument('--count', type=int)
    z = sub.add_parser('lzma')
    z.add_argument('out')
    z.add_argument('inp')
    z.add_argument('--tool', choices=['python', 'xz'], default='python')
    z.add_argument('--unknown-size', action='store_true')
    z.add_argument('--size', type=int)
    k = sub.add_parser('package')
    k.add_argument('out')
    k.add_argument('--key', required=True)
    k.add_argument('--tail', required=True)
    k.add_argument('--field', action='append')
    k.add_argument('--crlf', action='store_true')
    k.add_argument('--reverse', action='store_true')
    s = sub.add_parser('sign')
    s.add_argument('inp')
    s.add_argument('--key', required=True)
    a = p.parse_args()
    {'genkey': cmd_genkey, 'minitar': cmd_minitar, 'lzma': cmd_lzma,
     'package': cmd_package, 'sign': cmd_sign}[a.cmd](a)
    return 0


if __name__ == '__main__':
    sys.exit(main())
