// Waits for what happens on an X display, woken by its events instead of
// asking the display over and over. Include after gtest: Xlib defines None
// and Bool.
#pragma once
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <utility>

#include "xvfb_support.h"

namespace desktop_test {

// A connection of the test's own to the display that selects events on its
// root window when made, before the test sets anything off: waits wake at
// each one. The pointer's motion reaches the root when no window under it
// takes motion itself. Top-level windows coming and going and each new
// owner of the CLIPBOARD selection wake them too.
class x_watch {
public:
    explicit x_watch(const xvfb& x, long mask = PointerMotionMask | PropertyChangeMask | SubstructureNotifyMask)
        : m_dpy(XOpenDisplay(x.display().c_str())) {
        if (!m_dpy)
            return;
        const Window root = DefaultRootWindow(m_dpy);
        XSelectInput(m_dpy, root, mask);
        int event_base, error_base;
        if (XFixesQueryExtension(m_dpy, &event_base, &error_base))
            XFixesSelectSelectionInput(m_dpy, root, XInternAtom(m_dpy, "CLIPBOARD", False),
                                       XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
        XSync(m_dpy, False);
    }
    ~x_watch() {
        if (m_dpy)
            XCloseDisplay(m_dpy);
    }
    x_watch(const x_watch&) = delete;
    x_watch& operator=(const x_watch&) = delete;

    // Waits until pred holds, asking again after each event.
    bool wait(const std::function<bool()>& pred, int ms = 20000) {
        if (!m_dpy)
            return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            drain();
            if (pred())
                return true;
            // pred's own requests may have queued events already read.
            if (XPending(m_dpy))
                continue;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{ConnectionNumber(m_dpy), POLLIN, 0};
            ::poll(&p, 1, int(left));
        }
    }
    // Where the pointer is on the root window.
    std::pair<int, int> pointer() {
        Window root, child;
        int x = -1, y = -1, wx, wy;
        unsigned int buttons;
        if (m_dpy)
            XQueryPointer(m_dpy, DefaultRootWindow(m_dpy), &root, &child, &x, &y, &wx, &wy, &buttons);
        return {x, y};
    }
    // Waits until the pointer is at (x, y).
    bool pointer_at(int x, int y, int ms = 20000) {
        return wait([&] { return pointer() == std::make_pair(x, y); }, ms);
    }
    // Waits until the pointer's x is x.
    bool pointer_x(int x, int ms = 20000) {
        return wait([&] { return pointer().first == x; }, ms);
    }

private:
    void drain() {
        while (XPending(m_dpy)) {
            XEvent ev;
            XNextEvent(m_dpy, &ev);
        }
    }
    Display* m_dpy;
};

}  // namespace desktop_test
