// Connect options as the procedural interface reads them from outside text:
// an "ignore_transports" list and raw "key=value&..." parameters. Reading
// never crashes or reads past the text; a malformed list only throws.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "tovu-rpt/net/autotransport_c.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "tovu-rpt/xstd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    conn_fuzz::start_buffers();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::set<std::string> items;
    try {
        xstd::lang_pactx ctx(text);
        xstd::lang_pop_list(ctx, items);
        if (ctx.pos > text.size()) __builtin_trap();
    } catch (const tovu::exception&) {
    }

    static autotransport* at = autotransport_new();
    autotransport_set_raw_parameters(at, text.data(), int(text.size()));
    autotransport_fill_from_options(at, {{"ignore_transports", text}, {"connect", text}, {"mtu", text}});
    return 0;
}
