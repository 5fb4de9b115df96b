// The sharing side's handshake answers and server messages, as the viewing
// side parses them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/desktop/vexa/pixel_format.h"
#include "plugins/desktop/vexa/streams.h"

namespace vexa {

enum server_message : uint8_t {
    msg_framebuffer_update = 0,
    msg_colour_map_entries = 1,
    msg_bell = 2,
    msg_server_cut_text = 3,
};

void write_security_types(stream_out& out, const std::vector<uint8_t>& types);
// 0, or 1 followed by the reason.
void write_security_result(stream_out& out, bool accepted, const std::string& reason = std::string());
void write_server_init(stream_out& out, int width, int height, const PixelFormat& pf, const std::string& name);
// Leaves the stream's compact flag as the update's, for its rectangles.
void write_update_header(stream_out& out, uint16_t rectangles, bool compact);
struct colour_entry {
    uint16_t red, green, blue;
};
void write_colour_map_entries(stream_out& out, uint16_t first, const std::vector<colour_entry>& entries, bool compact);
void write_bell(stream_out& out);
void write_server_cut_text(stream_out& out, uint8_t flags, const std::string& text);

}  // namespace vexa
