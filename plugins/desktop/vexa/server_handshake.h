// The sharing side's half of the handshake and its server messages other
// than rectangles.
#pragma once
#include <cstdint>
#include <string>

#include "pixel_format.h"
#include "streams.h"

namespace vexa {

enum server_message : uint8_t {
    msg_framebuffer_update = 0,
    msg_colour_map = 1,
    msg_bell = 2,
    msg_server_cut_text = 3,
};

// After the client's version line: one security type, None.
void write_security_types(stream_out& out);
// 0 accepted; a refused type gets 1 and the reason.
void write_security_result(stream_out& out, bool accepted);
void write_server_init(stream_out& out, int32_t width, int32_t height, const PixelFormat& pf,
                       const std::string& name);
// "domain\host" from a host name "host.domain" ("\host" without a dot).
std::string server_init_name(const std::string& host);
// Colour map entries first .. first + count - 1 (16-bit components).
void write_colour_map(stream_out& out, bool compact, uint32_t first, uint32_t count, const uint16_t (*rgb)[3]);
void write_update_header(stream_out& out, bool compact, uint32_t rects);

}  // namespace vexa
