#!/usr/bin/env bash
# Builds a signed plug-in package with independent tools: the minitar of
# make_signed_package.py, `xz --format=lzma` for the payload (its size field
# set to the real size) and `openssl` for the RSA signature over SHA-512.
#   make_plugin.sh OUT KEY.pem FILES_DIR ROOT key=value...
# The properties are written in the given order, then "signature", a NUL
# byte and the payload.
set -euo pipefail
out=$1 key=$2 files=$3 root=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
tool="$here/../../tovu-rpt/tests/make_signed_package.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$tool" minitar "$work/tar" --tree "$files" --root "$root"
xz --format=lzma -c "$work/tar" > "$work/payload"
size=$(stat -c %s "$work/tar")
python3 -c 'import struct,sys; f=open(sys.argv[1],"r+b"); f.seek(5); f.write(struct.pack("<Q", int(sys.argv[2])))' \
  "$work/payload" "$size"
# The signed text: every property but "signature" in key order, NUL, payload.
: > "$work/props"
for kv in "$@"; do printf '%s\n' "$kv" >> "$work/props"; done
LC_ALL=C sort -t= -k1,1 -s "$work/props" > "$work/canonical"
{ cat "$work/canonical"; printf '\0'; cat "$work/payload"; } > "$work/signed"
openssl dgst -sha512 -binary "$work/signed" > "$work/digest"
sig=$(openssl pkeyutl -sign -inkey "$key" -in "$work/digest" -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0)
{ cat "$work/props"; printf 'signature=%s\n' "$sig"; printf '\0'; cat "$work/payload"; } > "$out"
