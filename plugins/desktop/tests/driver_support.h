// The Linux desktop driver on a test's Xvfb.
#pragma once
#include <signal.h>

#include <cstring>
#include <vector>

#include "screen_capture.h"
#include "xvfb_support.h"

namespace desktop_test {

inline tovu::refc_obj<desktop::linux_driver> make_driver(const xvfb& x) {
    return tovu::refc_obj<desktop::linux_driver>(
        new desktop::linux_driver(desktop::desktop_sources::x11(x.display()), tovu::executor::immediate));
}

// Whether a grabbed frame shows what xwd sees in the area.
inline bool frame_matches(desktop::linux_driver& d, const xvfb& x, const tovu_abi::Rect& area) {
    tovu::refc_obj<vexa::desktop_frame> f = d.grab(0, nullptr);
    std::vector<uint32_t> root;
    int w = 0, h = 0;
    if (!x.root_pixels(root, &w, &h) || f->frame_size.width != area.width || f->frame_size.height != area.height)
        return false;
    int32_t stride = 0;
    const uint8_t* px = f->get_buffer(&stride);
    for (int y = 0; y < area.height; ++y)
        for (int xx = 0; xx < area.width; ++xx) {
            uint32_t v;
            memcpy(&v, px + size_t(y) * size_t(stride) + size_t(xx) * 4, 4);
            if ((v & 0xFFFFFF) != root[size_t(y + area.y) * size_t(w) + size_t(xx + area.x)])
                return false;
        }
    return true;
}

// A program started in the background on the display; ended with the guard.
class background {
public:
    background(const xvfb& x, const std::string& command)
        : m_child({"/bin/sh", "-c", "exec " + command + " >/dev/null 2>&1"}, velmora_test::child::options{false, true, x.env()}) {}
    ~background() { m_child.stop(SIGTERM); }

private:
    velmora_test::child m_child;
};

}  // namespace desktop_test
