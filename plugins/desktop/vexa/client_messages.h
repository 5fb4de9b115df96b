// The viewing side's messages to the sharing side; never compact.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/desktop/vexa/pixel_format.h"
#include "plugins/desktop/vexa/streams.h"

namespace vexa {

enum client_message : uint8_t {
    msg_set_pixel_format = 0,
    msg_set_encodings = 2,
    msg_update_request = 3,
    msg_key_event = 4,
    msg_pointer_event = 5,
    msg_client_cut_text = 6,
};

// Request flags: bit 0 incremental, bits 2-4 JPEG quality level, bit 5 keep lossy.
inline uint8_t request_flags(bool incremental, uint32_t quality_level, bool keep_lossy) {
    return uint8_t((incremental ? 1 : 0) | (quality_level & 7) << 2 | (keep_lossy ? 0x20 : 0));
}

void write_set_pixel_format(stream_out& out, const PixelFormat& pf);
void write_set_encodings(stream_out& out, const std::vector<int32_t>& encodings);
void write_update_request(stream_out& out, uint8_t flags, const tovu_abi::Rect& r);
void write_key_event(stream_out& out, bool down, uint16_t key_type, uint32_t key);
void write_pointer_event(stream_out& out, uint8_t buttons, int32_t x, int32_t y);
// Flags bit 0: the text is zlib-compressed.
void write_cut_text(stream_out& out, uint8_t type, uint8_t flags, const std::string& text);

}  // namespace vexa
