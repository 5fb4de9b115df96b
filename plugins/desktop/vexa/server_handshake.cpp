#include "server_handshake.h"

namespace vexa {

void write_security_types(stream_out& out) {
    out.write_u8(1);
    out.write_u8(1);
}

void write_security_result(stream_out& out, bool accepted) {
    out.write_u32_plain(accepted ? 0 : 1);
    if (!accepted)
        out.write_string("invalid authentication type!");
}

void write_server_init(stream_out& out, int32_t width, int32_t height, const PixelFormat& pf,
                       const std::string& name) {
    const uint8_t saved = out.compact;
    out.compact = 0;
    out.write_u16(uint16_t(width));
    out.write_u16(uint16_t(height));
    write_pixel_format(out, pf);
    out.write_string(name);
    out.compact = saved;
}

std::string server_init_name(const std::string& host) {
    size_t dot = host.find('.');
    if (dot == std::string::npos)
        return "\\" + host;
    return host.substr(dot + 1) + "\\" + host.substr(0, dot);
}

void write_colour_map(stream_out& out, bool compact, uint32_t first, uint32_t count, const uint16_t (*rgb)[3]) {
    const uint8_t saved = out.compact;
    out.compact = 0;
    out.write_u8(msg_colour_map);
    out.write_u8(compact ? 1 : 0);
    out.compact = compact;
    out.write_u16(uint16_t(first));
    out.write_u16(uint16_t(count));
    for (uint32_t i = 0; i < count; ++i)
        for (int c = 0; c < 3; ++c)
            out.write_u16(rgb[first + i][c]);
    out.compact = saved;
}

void write_update_header(stream_out& out, bool compact, uint32_t rects) {
    out.compact = 0;
    out.write_u8(msg_framebuffer_update);
    out.write_u8(compact ? 1 : 0);
    out.compact = compact;
    out.write_u16(uint16_t(rects));
}

}  // namespace vexa
