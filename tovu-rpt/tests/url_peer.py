#!/usr/bin/env python3
"""Independent peer for the URL tests: answers each request line with what
Python's urllib.parse makes of it, one hex-encoded answer per line.

Requests (arguments hex-encoded, tab-separated):
  enc <mode> <plus> <text>   percent-encoding (mode 0 also encodes - . ~)
  dec <plus> <text>          percent-decoding to bytes
  qs <query>                 query pairs, last value per key, sorted by key
  url <text>                 scheme, host, port, path, pairs, fragment, and
                             the URL printed back, each hex-encoded, joined
                             by ":"
"""
import re
import sys
from urllib.parse import (parse_qsl, quote, quote_plus, unquote_to_bytes,
                          urlsplit, urlunsplit)


def lower_escapes(s):
    return re.sub(r'%[0-9A-F]{2}', lambda m: m.group(0).lower(), s)


def encode(mode, plus, data):
    out = quote_plus(data, safe='') if plus else quote(data, safe='')
    if mode == 0:
        out = out.replace('-', '%2d').replace('.', '%2e').replace('~', '%7e')
    return lower_escapes(out).encode('ascii')


def decode(plus, text):
    if plus:
        text = text.replace(b'+', b' ')
    return unquote_to_bytes(text)


def pairs(query):
    found = {}
    for k, v in parse_qsl(query.decode('latin-1'), keep_blank_values=True,
                          encoding='latin-1'):
        found[k.encode('latin-1')] = v.encode('latin-1')
    return b''.join(k + b'\0' + v + b'\0' for k, v in sorted(found.items()))


def url(text):
    parts = urlsplit(text.decode('latin-1'))
    host = parts.hostname or ''
    port = parts.port or 0
    path = unquote_to_bytes(parts.path)
    query = parts.query.encode('latin-1')
    frag = unquote_to_bytes(parts.fragment)
    found = {}
    for k, v in parse_qsl(parts.query, keep_blank_values=True, encoding='latin-1'):
        found[k.encode('latin-1')] = v.encode('latin-1')
    netloc = ('[%s]' % host) if ':' in host else host
    if port:
        netloc += ':%d' % port
    printed_query = '&'.join(quote_plus(k, safe='') + '=' + quote_plus(v, safe='')
                             for k, v in sorted(found.items()))
    printed = urlunsplit((parts.scheme, netloc, quote(path, safe='/'),
                          printed_query, quote(frag, safe='')))
    fields = [parts.scheme.encode(), host.encode('latin-1'), str(port).encode(),
              path, pairs(query), frag, lower_escapes(printed).encode('ascii')]
    return b':'.join(f.hex().encode('ascii') for f in fields)


def main():
    out = []
    for line in open(sys.argv[1]):
        f = line.rstrip('\n').split('\t')
        op, args = f[0], f[1:]
        if op == 'enc':
            res = encode(int(args[0]), args[1] == '1', bytes.fromhex(args[2]))
        elif op == 'dec':
            res = decode(args[0] == '1', bytes.fromhex(args[1]))
        elif op == 'qs':
            res = pairs(bytes.fromhex(args[0]))
        elif op == 'url':
            res = url(bytes.fromhex(args[0]))
        else:
            raise SystemExit('unknown request ' + op)
        out.append(res.hex())
    with open(sys.argv[2], 'w') as f:
        f.write('\n'.join(out) + '\n')


main()
