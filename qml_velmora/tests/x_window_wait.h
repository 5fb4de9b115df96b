// Waits for a viewable top-level window whose name matches, woken by the
// display's events. `xdotool search --sync` asks over and over instead, and
// Xlib's default error handler ends it when a window goes between its
// listing and its questions. Include it last: Xlib's macros clash with other
// names.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <regex.h>

#include <chrono>
#include <string>
#include <vector>

namespace page_test {

namespace detail {
// A window gone between two requests is not an error of the test's.
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }
}  // namespace detail

// The ids in decimal (as xdotool prints them) of the viewable top-level
// windows whose names match, once there are at least `count`; empty after ms.
inline std::vector<std::string> wait_windows(const std::string& display, const std::string& name_pattern,
                                             size_t count, int ms = 60000) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d)
        return {};
    // POSIX extended expressions, as xdotool reads them.
    regex_t pattern;
    if (regcomp(&pattern, name_pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        XCloseDisplay(d);
        return {};
    }
    XErrorHandler before = XSetErrorHandler(&detail::ignore_x_error);
    const Window root = DefaultRootWindow(d);
    // Selected before the first look: a window mapped after it wakes us.
    XSelectInput(d, root, SubstructureNotifyMask);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<std::string> found;
    for (;;) {
        found.clear();
        Window root_back, parent, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(d, root, &root_back, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n; ++i) {
                // A title set after the map wakes us too.
                XSelectInput(d, children[i], PropertyChangeMask);
                XWindowAttributes a;
                if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable)
                    continue;
                XTextProperty text;
                if (!XGetWMName(d, children[i], &text) || !text.value)
                    continue;
                const std::string name(reinterpret_cast<const char*>(text.value), text.nitems);
                XFree(text.value);
                if (regexec(&pattern, name.c_str(), 0, nullptr, 0) == 0)
                    found.push_back(std::to_string(children[i]));
            }
            if (children)
                XFree(children);
        }
        if (found.size() >= count)
            break;
        XSync(d, False);
        bool woken = XPending(d) > 0;
        while (!woken) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            woken = poll(&p, 1, int(left)) > 0 && XPending(d) > 0;
        }
        if (!woken) {
            found.clear();
            break;
        }
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
        }
    }
    XSetErrorHandler(before);
    regfree(&pattern);
    XCloseDisplay(d);
    return found;
}

// The first such window's id, or empty after ms.
inline std::string wait_window(const std::string& display, const std::string& name_pattern, int ms = 60000) {
    const std::vector<std::string> ids = wait_windows(display, name_pattern, 1, ms);
    return ids.empty() ? std::string() : ids.front();
}

}  // namespace page_test
