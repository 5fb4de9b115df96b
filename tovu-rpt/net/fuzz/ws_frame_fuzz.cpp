// The WebSocket frame reader over peer bytes in pieces, as the tunnel feeds
// it: frames taken off the front until the input holds no whole one.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/net/ws_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t piece = 1 + data[0];
    netbuf input;
    tovu::websocket_frame_header_13 h;
    try {
        for (size_t at = 1; at < size; at += piece) {
            input.append(data + at, int(at + piece <= size ? piece : size - at));
            netbuf payload;
            while (tovu::parse_websocket_frame(h, payload, input, 1048576))
                payload.clear();
        }
    } catch (const tovu::exception&) {
    }
    return 0;
}
