// Numbers of the rectangle encodings and capabilities of the screen protocol.
#pragma once
#include <cstdint>
#include <string>

namespace vexa {

enum encoding : int32_t {
    enc_raw = 0,
    enc_copy_rect = 1,
    enc_hextile = 5,
    enc_zrle = 16,
    enc_jpg = 19,
    enc_back_buffer = 123,
    enc_xcursor = -240,
    enc_cursor = -239,
    enc_cursor_pos = -238,
    enc_desktop_size = -223,
    enc_focus_rect = -207,
    enc_pixel_format = -175,
    enc_unicode_keys = -159,
    enc_update_options = -143,
    enc_unicode_clipboard = -142,
    enc_accept_encodings = -140,
    enc_zip_clipboard = -139,
};

// The table's name, or the number in lower-case hexadecimal (two's
// complement for negative numbers).
std::string encoding_name(int32_t number);

}  // namespace vexa
