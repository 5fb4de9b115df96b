// The root window of an X display through XCB, whose errors come back with
// each reply instead of through a process-wide handler.
#pragma once
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform {

// One connection to a display (DISPLAY by default) and its default
// screen's root window.
class x_root {
public:
    explicit x_root(const char* display = nullptr) {
        int number = 0;
        c = xcb_connect(display, &number);
        if (xcb_connection_has_error(c))
            return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (; it.rem && number > 0; --number)
            xcb_screen_next(&it);
        if (it.rem)
            screen = it.data;
    }
    ~x_root() { xcb_disconnect(c); }
    x_root(const x_root&) = delete;
    x_root& operator=(const x_root&) = delete;
    bool up() const { return screen != nullptr; }

    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }
    // A root property that names a pixmap; 0 when unset.
    uint32_t pixmap_property(const char* name) {
        xcb_get_property_reply_t* r =
            xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, atom(name), XCB_ATOM_PIXMAP, 0, 1), nullptr);
        uint32_t v = 0;
        if (r && r->format == 32 && xcb_get_property_value_length(r) == 4)
            v = *static_cast<uint32_t*>(xcb_get_property_value(r));
        free(r);
        return v;
    }
    void set_pixmap_property(const char* name, uint32_t pixmap) {
        if (pixmap)
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom(name), XCB_ATOM_PIXMAP, 32, 1, &pixmap);
        else
            xcb_delete_property(c, screen->root, atom(name));
    }
    bool pixmap_exists(uint32_t pixmap) {
        xcb_generic_error_t* e = nullptr;
        xcb_get_geometry_reply_t* r = xcb_get_geometry_reply(c, xcb_get_geometry(c, pixmap), &e);
        const bool ok = r != nullptr;
        free(r);
        free(e);
        return ok;
    }
    void show(uint32_t back_pixmap) {
        xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXMAP, &back_pixmap);
        xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    }
    // Everything asked has reached the server.
    bool sync() {
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return !xcb_connection_has_error(c);
    }

    xcb_connection_t* c;
    xcb_screen_t* screen = nullptr;
};

}  // namespace platform
