// The encoder's reader of client bytes, from the handshake or after it,
// split where the input says, with the update loop answering the requests
// (pixel formats, encodings and request flags all come from the input).
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/desktop/vexa/tests/encoder_support.h"
#include "tovu-rpt/tests/test_support.h"

namespace {
const velmora_test::netbuf_start g_start;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    vexa_test::share_session s(96, 64, 3);
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        input = std::string("RFB 003.009\n\x01\x01", 14) + input;
    const size_t piece = 1 + (data[0] >> 1) % 64;
    for (size_t i = 0; i < input.size(); i += piece) {
        s.client_send(input.substr(i, piece));
        if (data[0] & 0x80)
            s.desk->step();
        s.tick();
    }
    s.tick(1300);
    return 0;
}
