// Signed key=value files and INI-like sectioned files.
//
// A flat file is key=value lines, optionally followed by a NUL byte and a
// binary tail (a plug-in package carries its payload there). Its signature
// covers the canonical text, join_map of every entry but "signature", then
// NUL and the tail when the file was read with one: so line ends, blank
// lines, blanks around keys and values and the order of lines do not matter.
// The signature is RSA PKCS#1 v1.5 over the raw SHA-512 digest of those
// bytes. Sectioned files are read without any signature.
//
// Loading adds to the given map; it never empties it first.
#pragma once

#include <map>
#include <string>

#include "tovu-rpt/text.h"

namespace tovu {

// Parses the text of content (up to its first NUL byte) into map. With tail
// given, content must hold a NUL byte ("kv_load_content" otherwise; the map
// is filled by then) and tail becomes every byte after the first one.
void kv_load_content(const std::string& content, kv_map& map, std::string* tail);
// The whole file through kv_load_content; an empty or unreadable file throws
// the mapping failure ("_mmap_open").
void kv_load_file(const std::string& path, kv_map& map, std::string* tail);
// The whole file as sectioned lines (a leading UTF-8 byte order mark
// skipped) through parse_map_2: "[name]" headers, key=value lines; lines
// without "=" are ignored, a line with "=" but an empty key throws
// "parse_map_line" (sections filled by then stay).
void kvs_load_file(const std::string& path, kv_sections& sectioned);

// Whether map carries a valid "signature" under key (the verify_rsa key
// form). tail is the tail the file was read with, or null. A signature that is
// not base64 throws the decoding error; every other fault gives false.
bool kv_verify(const std::string& key, const kv_map& map, const std::string* tail);
// 1 when the file asks for the development key ("signature_key" is exactly
// "development"), else 0. Only a build that trusts the development key may
// honour the request: see kv_verify_trusted.
int kv_verify_get_key(const kv_map& map);

// The public keys a build trusts for signed files, in the verify_rsa key
// form. An empty key verifies nothing.
struct kv_trusted_keys {
    std::string release;
    std::string development;
    // Release builds never trust the development key, whatever a file asks.
    bool development_allowed = false;
};
// This build's keys: the build settings VELMORA_RELEASE_PUBKEY_HEX and (in
// development and test builds only) VELMORA_DEVELOPMENT_PUBKEY_HEX, each the
// key form as hex. A setting the build does not give leaves that key empty.
const kv_trusted_keys& kv_build_keys();
// kv_verify with the key the file asks for, when keys trusts that kind:
// a file asking for the development key is refused (false) where the
// development key is not allowed; the release key is not tried instead.
bool kv_verify_trusted(const kv_trusted_keys& keys, const kv_map& map, const std::string* tail);

}  // namespace tovu
