#!/usr/bin/env bash
# The signer record of a program build, made with independent tools: the
# build's SHA-512 and the key it asks for, signed with openssl (RSA PKCS#1
# v1.5 over the SHA-512 of the sorted key=value lines).
#   sign_build.sh BUILD KEY.pem OUT [development|release]
set -euo pipefail
build=$1 key=$2 out=$3 kind=${4:-development}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sum=$(sha512sum "$build" | cut -d' ' -f1)
printf 'sha512=%s\nsignature_key=%s\n' "$sum" "$kind" > "$work/canonical"
openssl dgst -sha512 -binary "$work/canonical" > "$work/digest"
sig=$(openssl pkeyutl -sign -inkey "$key" -in "$work/digest" -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0)
{ cat "$work/canonical"; printf 'signature=%s\n' "$sig"; } > "$out"
