// The sharing side's option record and its serialised body.
#pragma once
#include <cstdint>
#include <string>

#include "tovu-rpt/netbuf.h"

namespace vexa {

struct encoder_settings {
    bool control_keyboard = false;
    bool control_mouse = false;
    bool control_clipboard = false;
    bool accept_whiteboard = false;
    bool clipboard_notify = false;
    bool clipboard_accept = false;
    bool disable_background = true;
    bool disable_effects = true;
    bool disable_aero = true;
    bool disable_hwacc = false;
    bool disable_win8 = false;
    bool disable_alpha = false;
    bool disable_local = false;
    bool connection_up = true;
    bool swap_mouse23_buttons = false;
    int32_t select_monitor = -1;
    int32_t driver_option = 2;
    int32_t whiteboard_timeout = 10;
    std::string whiteboard_file;
    int64_t reserved_value = 0;
    std::string black_screen;
    uint32_t desktop_driver = 0;

    // Every serialised field (reserved_value is not serialised).
    bool same_as(const encoder_settings& o) const;
};

void write_encoder_settings(netbuf& packet, const encoder_settings& s);
// Pops the body; a flag missing from the map reads as false. Throws the
// packet error for a short or malformed body.
void read_encoder_settings(netbuf& packet, encoder_settings& s);
// Changes every field so that applying the real settings afterwards finds
// each of them changed.
void make_obsolete(encoder_settings& s);

}  // namespace vexa
