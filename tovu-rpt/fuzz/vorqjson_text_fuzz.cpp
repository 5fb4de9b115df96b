// JSON text from outside: the lenient reader, then the writer. Our own text
// is ASCII and reads back to the same tree, whose text is the same again
// (the first writing may drop bytes that are not UTF-8, and keys that lose
// bytes may then sort differently).
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/vorqjson.h"

namespace {
const velmora_test::netbuf_start g_start;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorqjson::element e;
    try {
        vorqjson::element::parse_json(e, reinterpret_cast<const char*>(data), int(size));
    } catch (const tovu::exception&) {
        return 0;
    }
    const std::string first = e.to_javascript();
    vorqjson::element once;
    vorqjson::element::parse_json(once, first.data(), int(first.size()));
    const std::string text = once.to_javascript();
    vorqjson::element again;
    vorqjson::element::parse_json(again, text.data(), int(text.size()));
    if (!again.equal(once) || again.to_javascript() != text)
        __builtin_trap();
    vorqjson::dump_element(e);
    return 0;
}
