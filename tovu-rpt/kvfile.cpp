/*
 * Reads key=value and sectioned text out of mapped files, and checks a flat map's signature
 * against the keys set at build time. Loading checks no signature: a caller loads first, then
 * passes the same map and tail to kv_verify_trusted, which picks the key and leaves the digest and
 * RSA check to kv_verify. The map should start empty, since entries left from an earlier load
 * would enter the signed text.
 */
#include "tovu-rpt/kvfile.h"

#include <fcntl.h>

#include <cstring>
#include <vector>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/hash.h"

namespace tovu {

namespace {

// The whole file, copied out of a read-only mapping.
std::string map_whole_file(const std::string& path) {
    _mmap* m = mmap_open(path, O_RDONLY, -1);
    std::string bytes(static_cast<const char*>(m->address), static_cast<size_t>(m->length));
    mmap_close(m);
    return bytes;
}

// Without either key setting nothing calls this, hence the attribute. Three digits, for example,
// give an empty key, which kv_verify_trusted refuses.
[[maybe_unused]] std::string key_from_hex(const char* hex) {
    std::string key(hex);
    if (key.size() % 2)
        return std::string();   // a broken setting trusts nothing
    xstd::dehexcode(key);
    return key;
}

}  // namespace

void kv_load_content(const std::string& content, kv_map& map, std::string* tail) {
    parse_map(map, content);
    if (!tail)
        return;
    const size_t nul = content.find('\0');
    if (nul == std::string::npos)
        throw exception::function("kv_load_content");
    // For "a=1", NUL, "XY" the tail becomes "XY"; when the NUL is the last byte it becomes empty.
    tail->assign(content, nul + 1, std::string::npos);
}

void kv_load_file(const std::string& path, kv_map& map, std::string* tail) {
    kv_load_content(map_whole_file(path), map, tail);
}

void kvs_load_file(const std::string& path, kv_sections& sectioned) {
    std::vector<std::string> lines;
    get_lines(map_whole_file(path), lines);
    parse_map_2(sectioned, lines);
}

bool kv_verify(const std::string& key, const kv_map& map, const std::string* tail) {
    const auto it = map.find("signature");
    if (it == map.end())
        return false;
    std::string signature = it->second;
    xstd::decode_base64(signature, xstd::base64_encoding);

    kv_map signed_map = map;
    // The signature cannot cover itself, but "signature_key" stays in, so changing the requested
    // key also changes the digest.
    signed_map.erase("signature");
    std::string text = join_map(signed_map);
    // An empty tail still adds the NUL, so it gives another digest than a null tail.
    if (tail)
        text.push_back('\0');

    xstd::sha512 h;
    h.update(text.data(), text.size());
    if (tail)
        h.update(tail->data(), tail->size());
    const std::string digest = h.finish();

    return verify_rsa(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()),
                      reinterpret_cast<const unsigned char*>(signature.data()),
                      static_cast<int>(signature.size()),
                      reinterpret_cast<const unsigned char*>(digest.data()),
                      static_cast<int>(digest.size()));
}

int kv_verify_get_key(const kv_map& map) {
    const auto it = map.find("signature_key");
    return it != map.end() && it->second == "development" ? 1 : 0;
}

const kv_trusted_keys& kv_build_keys() {
    static const kv_trusted_keys keys = [] {
        kv_trusted_keys k;
#ifdef VELMORA_RELEASE_PUBKEY_HEX
        k.release = key_from_hex(VELMORA_RELEASE_PUBKEY_HEX);
#endif
#ifndef VELMORA_BUILD_RELEASE
        k.development_allowed = true;
#ifdef VELMORA_DEVELOPMENT_PUBKEY_HEX
        k.development = key_from_hex(VELMORA_DEVELOPMENT_PUBKEY_HEX);
#endif
#endif
        return k;
    }();
    return keys;
}

bool kv_verify_trusted(const kv_trusted_keys& keys, const kv_map& map, const std::string* tail) {
    const bool development = kv_verify_get_key(map) == 1;
    if (development && !keys.development_allowed)
        return false;
    const std::string& key = development ? keys.development : keys.release;
    // Returning here also means the signature is not decoded, so bad base64 cannot throw when the
    // key is empty.
    if (key.empty())
        return false;
    return kv_verify(key, map, tail);
}

}  // namespace tovu
