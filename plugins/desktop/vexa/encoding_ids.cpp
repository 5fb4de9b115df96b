/*
 * Turns an encoding number into readable text. Known numbers return from the switch; others fall
 * out of it and are formatted as hexadecimal.
 */
#include "plugins/desktop/vexa/encoding_ids.h"

#include <cstdio>

namespace vexa {

std::string encoding_name(int32_t number) {
    switch (number) {
    case enc_raw: return "Raw";
    case enc_copy_rect: return "CopyRect";
    case enc_hextile: return "Hextile";
    case enc_zrle: return "ZRLE";
    case enc_jpg: return "JPG";
    case enc_back_buffer: return "BackBuffer";
    case enc_xcursor: return "XCursor";
    case enc_cursor: return "Cursor";
    case enc_cursor_pos: return "CursorPos";
    case enc_desktop_size: return "DesktopSize";
    case enc_focus_rect: return "FocusRect";
    case enc_pixel_format: return "PixelFormat";
    case enc_unicode_keys: return "UnicodeKeys";
    case enc_update_options: return "UpdateOptions";
    case enc_unicode_clipboard: return "UnicodeClipboard";
    case enc_accept_encodings: return "AcceptEncodings";
    case enc_zip_clipboard: return "ZipClipboard";
    }
    char text[16];
    // The cast gives negative numbers their 32-bit pattern, so -1 becomes "ffffffff". Eight digits
    // and the terminator fit easily in the 16 bytes.
    snprintf(text, sizeof text, "%x", uint32_t(number));
    return text;
}

}  // namespace vexa
