// Element paths from outside, one per line, against a small tree: creating
// and reading get, reset and the change expansion. A refused path must leave
// the tree as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/vorqjson.h"

namespace {
const velmora_test::netbuf_start g_start;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vorqjson::element root;
    const std::string seed = "{\"a\":{\"b\":[1,{\"c\":\"x\"}]},\"l\":[[],[3]]}";
    vorqjson::element::parse_json(root, seed.data(), int(seed.size()));
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string path = text.substr(start, end - start);
        start = end + 1;
        root.c_get(path);
        vorqjson::change_map changes;
        try {
            vorqjson::element_path_expand(root, path, changes);
        } catch (const tovu::exception&) {
        }
        const std::string before = root.to_javascript();
        try {
            *root.get(path).make_number() = 7;
        } catch (const tovu::exception&) {
            if (root.to_javascript() != before)
                __builtin_trap();
        }
        try {
            root.reset(path);
        } catch (const tovu::exception&) {
        }
    }
    return 0;
}
