// The HTTP head parser over peer bytes, fed in pieces; the first byte picks
// request or response and the piece size.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/net/xstd-http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    xstd::http h;
    h.is_request = data[0] & 1;
    const size_t piece = 1 + (data[0] >> 1);
    try {
        for (size_t at = 1; at < size; at += piece) {
            const size_t n = at + piece <= size ? piece : size - at;
            netbuf rest;
            if (h.push(netbuf::from_buffer(data + at, int(n)), rest)) {
                netbuf out;
                h.pop(out);
                (void)h.get_field("Content-Length");
                try {
                    (void)h.content_length();
                } catch (const tovu::exception&) {
                }
                break;
            }
        }
    } catch (const tovu::exception&) {
    }
    return 0;
}
