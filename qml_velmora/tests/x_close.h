// What a window manager sends when the user closes a window: the client
// message WM_DELETE_WINDOW of WM_PROTOCOLS. Include it last: Xlib's macros
// clash with other names.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace page_test {

inline bool send_close(const std::string& display, unsigned long id) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = id;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, id, False, NoEventMask, &ev);
    XCloseDisplay(d);
    return true;
}

}  // namespace page_test
