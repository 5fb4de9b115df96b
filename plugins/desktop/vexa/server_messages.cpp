#include "plugins/desktop/vexa/server_messages.h"

#include "plugins/desktop/vexa/client_messages.h"

namespace vexa {

void write_security_types(stream_out& out, const std::vector<uint8_t>& types) {
    out.write_u8(uint8_t(types.size()));
    out.write_bytes(types.data(), types.size());
}

void write_security_result(stream_out& out, bool accepted, const std::string& reason) {
    out.write_u32_plain(accepted ? 0 : 1);
    if (!accepted)
        out.write_string(reason);
}

void write_server_init(stream_out& out, int width, int height, const PixelFormat& pf, const std::string& name) {
    const uint8_t saved = out.compact;
    out.compact = 0;
    out.write_u16(uint16_t(width));
    out.write_u16(uint16_t(height));
    write_pixel_format(out, pf);
    out.write_string(name);
    out.compact = saved;
}

void write_update_header(stream_out& out, uint16_t rectangles, bool compact) {
    out.write_u8(msg_framebuffer_update);
    out.write_u8(compact ? 1 : 0);
    out.compact = compact ? 1 : 0;
    out.write_u16(rectangles);
}

void write_colour_map_entries(stream_out& out, uint16_t first, const std::vector<colour_entry>& entries, bool compact) {
    const uint8_t saved = out.compact;
    out.write_u8(msg_colour_map_entries);
    out.write_u8(compact ? 1 : 0);
    out.compact = compact ? 1 : 0;
    out.write_u16(first);
    out.write_u16(uint16_t(entries.size()));
    for (const colour_entry& e : entries) {
        out.write_u16(e.red);
        out.write_u16(e.green);
        out.write_u16(e.blue);
    }
    out.compact = saved;
}

void write_bell(stream_out& out) { out.write_u8(msg_bell); }

void write_server_cut_text(stream_out& out, uint8_t flags, const std::string& text) {
    write_cut_text(out, msg_server_cut_text, flags, text);
}

}  // namespace vexa
