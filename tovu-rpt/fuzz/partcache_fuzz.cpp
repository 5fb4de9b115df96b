// A signed-parts message from the update server: decoded, then assembled
// against a cache folder holding two earlier parts. The folder may change
// only by parts named after their MD5 (and nothing beside it).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/partcache.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

// The whole name has to match: 14 characters of prefix and then 32 lowercase hex digits, 46 in
// all. A longer name, a temporary suffix or an uppercase digit fails.
bool cache_name(const std::string& name) {
    const std::string prefix = "file_cache_v2_";
    return name.size() == prefix.size() + 32 && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static velmora_test::temp_dir base("partcache-fuzz");
    const std::string folder = base / "cache";
    std::error_code ec;
    // The base folder is static and outlives each input, so parts saved by the previous run are
    // dropped here; otherwise a result would depend on the order of inputs.
    std::filesystem::remove_all(folder, ec);
    mkdir(folder.c_str(), 0700);
    for (const char* part : {"first part", "second"}) {
        xstd::md5 h;
        // The length leaves out the terminating NUL, so "first part" is hashed as 10 bytes.
        h.update(part, std::char_traits<char>::length(part));
        velmora_test::write_file(folder + "/file_cache_v2_" + xstd::hexcode(h.finish()), part);
    }

    netbuf message = netbuf::from_string(std::string(reinterpret_cast<const char*>(data), size));
    tovu::construct_signed_parts parts;
    try {
        tovu_packet<tovu::construct_signed_parts>::pop(message, parts);
    } catch (const tovu::exception&) {
        return 0;
    }
    netbuf out;
    // This call sits outside the try block: an exception from saving ends the run as a failure,
    // while one from decoding just rejects the input.
    const int result = parts.save(folder, out);
    if (result < 0 || result > 3)
        __builtin_trap();
    for (const std::string& name : velmora_test::folder_entries(folder))
        if (!cache_name(name))
            __builtin_trap();
    if (velmora_test::folder_entries(base.path()) != std::set<std::string>{"cache"})
        __builtin_trap();
    return 0;
}
