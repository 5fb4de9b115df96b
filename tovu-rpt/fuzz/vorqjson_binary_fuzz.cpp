// The binary element form from a peer: popped from one view and from views
// of a few bytes each (the same tree or the same failure), then written and
// read back unchanged. The first byte picks string or buffer values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/vorqjson.h"

namespace {
const velmora_test::netbuf_start g_start;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const bool as_binary = data[0] & 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    netbuf whole = netbuf::from_string(bytes);
    netbuf pieces;
    for (size_t at = 0; at < bytes.size(); at += 3)
        pieces.append(netbuf::from_string(bytes.substr(at, 3)));
    vorqjson::element a, b;
    bool a_ok = true, b_ok = true;
    try {
        a.pop(whole, as_binary);
    } catch (const tovu::exception&) {
        a_ok = false;
    }
    try {
        b.pop(pieces, as_binary);
    } catch (const tovu::exception&) {
        b_ok = false;
    }
    if (a_ok != b_ok || whole.size() != pieces.size())
        __builtin_trap();
    if (!a_ok)
        return 0;
    if (!a.equal(b))
        __builtin_trap();
    netbuf out;
    a.push(out);
    vorqjson::element back;
    back.pop(out, !as_binary);
    if (!back.equal(a) || out.size() != 0)
        __builtin_trap();
    return 0;
}
