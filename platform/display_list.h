// The active displays of the desktop, as CoreGraphics lists them on a Mac:
// on Linux the XRandR monitors of the X display in DISPLAY (monitors made
// with `xrandr --setmonitor` included), the primary one marked main.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct display_info {
    int x = 0, y = 0, width = 0, height = 0;
    int rotation = 0;        // degrees
    bool main = false;
    bool builtin = false;    // a laptop panel (eDP, LVDS, DSI)
    int refresh_rate = -1;   // Hz of the current mode; -1 when it cannot be read
};

// At most max displays. False with error when the display cannot be opened
// or has no XRandR; the list then holds what was read.
bool active_displays(std::vector<display_info>& out, std::string& error, size_t max = 128);

}  // namespace platform
