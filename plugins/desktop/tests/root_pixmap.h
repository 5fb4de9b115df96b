// The root window's background as a background setter leaves it: a pixmap
// that outlives its connection, named by _XROOTPMAP_ID and ESETROOT_PMAP_ID.
#pragma once
#include "plugins/desktop/x11/x_root.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace desktop_test {

class root_link : public platform::x_root {
public:
    explicit root_link(const std::string& display) : x_root(display.c_str()) {}
    uint32_t property(const char* name) { return pixmap_property(name); }
    bool exists(uint32_t pixmap) { return pixmap_exists(pixmap); }
};

// Fills the root with a pixmap of the 24-bit colour rgb; its id.
inline uint32_t set_root_pixmap(const std::string& display, uint32_t rgb, bool esetroot = true) {
    root_link x(display);
    if (!x.up())
        return 0;
    xcb_connection_t* c = x.c;
    xcb_screen_t* s = x.screen;
    xcb_set_close_down_mode(c, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
    const uint32_t pixmap = xcb_generate_id(c), gc = xcb_generate_id(c);
    xcb_create_pixmap(c, s->root_depth, pixmap, s->root, s->width_in_pixels, s->height_in_pixels);
    xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t all = {0, 0, s->width_in_pixels, s->height_in_pixels};
    xcb_poly_fill_rectangle(c, pixmap, gc, 1, &all);
    xcb_change_window_attributes(c, s->root, XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_clear_area(c, 0, s->root, 0, 0, 0, 0);
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
        if (esetroot || name[0] == '_')
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, s->root, x.atom(name), XCB_ATOM_PIXMAP, 32, 1, &pixmap);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return pixmap;
}

}  // namespace desktop_test
