#include "plugins/desktop/vexa/client_messages.h"

namespace vexa {

namespace {
struct plain {
    explicit plain(stream_out& o) : out(o), saved(o.compact) { o.compact = 0; }
    ~plain() { out.compact = saved; }
    stream_out& out;
    uint8_t saved;
};
}  // namespace

void write_set_pixel_format(stream_out& out, const PixelFormat& pf) {
    plain p(out);
    const uint8_t head[4] = {msg_set_pixel_format, 0, 0, 0};
    out.write_bytes(head, 4);
    write_pixel_format(out, pf);
}

void write_set_encodings(stream_out& out, const std::vector<int32_t>& encodings) {
    plain p(out);
    out.write_u8(msg_set_encodings);
    out.write_u8(0);
    out.write_u16(uint16_t(encodings.size()));
    for (int32_t e : encodings)
        out.write_u32_plain(uint32_t(e));
}

void write_update_request(stream_out& out, uint8_t flags, const tovu_abi::Rect& r) {
    plain p(out);
    out.write_u8(msg_update_request);
    out.write_u8(flags);
    out.write_rect(r);
}

void write_key_event(stream_out& out, bool down, uint16_t key_type, uint32_t key) {
    plain p(out);
    out.write_u8(msg_key_event);
    out.write_u8(down ? 1 : 0);
    out.write_u16(key_type);
    out.write_u32_plain(key);
}

void write_pointer_event(stream_out& out, uint8_t buttons, int32_t x, int32_t y) {
    plain p(out);
    out.write_u8(msg_pointer_event);
    out.write_u8(buttons);
    out.write_u16(uint16_t(x < 0 ? 0 : x));
    out.write_u16(uint16_t(y < 0 ? 0 : y));
}

void write_cut_text(stream_out& out, uint8_t type, uint8_t flags, const std::string& text) {
    plain p(out);
    const uint8_t head[4] = {type, flags, 0, 0};
    out.write_bytes(head, 4);
    out.write_string(text);
}

}  // namespace vexa
