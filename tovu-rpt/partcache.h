// The signed file-part cache: a program update arrives as a list of parts.
// Parts the client already holds are not sent again: the server sends their
// MD5 and the bytes come from the cache folder, where every earlier part lies
// in "file_cache_v2_" + the 32 hex digits of its MD5.
//
// save assembles the file from carried and cached parts, checks each cached
// part against its MD5 and the whole file against the SHA-512 the message
// names, and then brings the cache up to date (new parts stored through a
// temporary file and a rename, reused ones touched, parts marked no_cache
// removed). A message without the whole-file check is refused. The SHA-512
// comes from the same message: it guards against damage, not against the
// sender; the update client checks who signed the package.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/tovu_packet.h"

namespace tovu {

class construct_signed_parts {
public:
    struct chunk {
        std::string md5;        // 16 raw bytes of a cached part; empty when carried
        netbuf data;            // the carried bytes; empty when cached
        bool no_cache = false;  // cached: leaves the cache; carried: not stored
    };

    enum signature_type_t : int32_t {
        signature_none = 0,    // the message carries no extension
        signature_sha512 = 1,  // SHA-512 of the whole assembled file
    };

    // Results of save.
    enum { save_ok = 0, save_corrupt_cache = 1, save_wrong_file = 2, save_error = 3 };

    std::vector<chunk> chunks;
    std::string sha512;  // 64 raw bytes
    signature_type_t signature_type = signature_none;
    // Carried in the extension for whoever checks the signer (save does
    // not): a signed key=value record naming the whole file's SHA-512.
    netbuf signer;

    // Assembles the file into out and updates the cache folder. 0 success;
    // 1 a cached part does not have its MD5; 2 the file fails its whole-file
    // check (or the message has none); 3 no parts, or any other failure.
    // Never throws.
    int save(const std::string& folder, netbuf& out) const;

    // Creates the folder and, when it holds more than max_files cache files,
    // deletes the oldest max_files / 2 of them.
    static void prepare_cache(const std::string& folder, int32_t max_files);
    // Adds the MD5 of every part the folder holds; names that are not a
    // cached part are skipped.
    static void get_my_md5(const std::string& folder, std::set<std::string>& md5s);
    // Asks the server for this format.
    static void set_signed_format_query(std::map<std::string, std::string>& query);
};

}  // namespace tovu

// Chunk: no_cache, a reserved buffer, then data or md5, then a flag that
// tells which of the two was written (true: data).
template <>
class tovu_packet<tovu::construct_signed_parts::chunk> {
public:
    template <class Dst>
    static void push(Dst& dst, const tovu::construct_signed_parts::chunk& value) {
        tovu_packet<bool>::push(dst, value.no_cache);
        tovu_packet<netbuf>::push(dst, netbuf());
        const bool carried = value.md5.empty();
        if (carried)
            tovu_packet<netbuf>::push(dst, value.data);
        else
            tovu_packet<std::string>::push(dst, value.md5);
        tovu_packet<bool>::push(dst, carried);
    }
    template <class Src>
    static void pop(Src& src, tovu::construct_signed_parts::chunk& value) {
        bool carried;
        tovu_packet<bool>::pop(src, carried);
        value.md5.clear();
        value.data.clear();
        if (carried)
            tovu_packet<netbuf>::pop(src, value.data);
        else
            tovu_packet<std::string>::pop(src, value.md5);
        netbuf reserved;
        tovu_packet<netbuf>::pop(src, reserved);
        tovu_packet<bool>::pop(src, value.no_cache);
    }
};

// The record: chunks, sha512, then an extension buffer holding the signature
// type and the signer's record. An empty extension means type 0.
template <>
class tovu_packet<tovu::construct_signed_parts> {
public:
    template <class Dst>
    static void push(Dst& dst, const tovu::construct_signed_parts& value) {
        tovu_packet<std::vector<tovu::construct_signed_parts::chunk>>::push(dst, value.chunks);
        tovu_packet<std::string>::push(dst, value.sha512);
        netbuf extension;
        tovu_packet<int>::push(extension, int(value.signature_type));
        tovu_packet<netbuf>::push(extension, value.signer);
        tovu_packet<netbuf>::push(dst, extension);
    }
    template <class Src>
    static void pop(Src& src, tovu::construct_signed_parts& value) {
        netbuf extension;
        tovu_packet<netbuf>::pop(src, extension);
        tovu_packet<std::string>::pop(src, value.sha512);
        tovu_packet<std::vector<tovu::construct_signed_parts::chunk>>::pop(src, value.chunks);
        value.signature_type = tovu::construct_signed_parts::signature_none;
        value.signer = netbuf();
        if (!extension.empty()) {
            tovu_packet<netbuf>::pop(extension, value.signer);
            int type;
            tovu_packet<int>::pop(extension, type);
            value.signature_type = tovu::construct_signed_parts::signature_type_t(type);
        }
    }
};
