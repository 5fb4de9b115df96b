// Waits for what happens on an X display, woken by its events instead of
// asking the display over and over. Include after gtest: Xlib defines None
// and Bool.
#pragma once
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <utility>

#include "plugins/desktop/tests/xvfb_support.h"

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

    // Waits until pred holds, asking again after each event, and each time
    // also_fd (when given) is readable: its bytes are drained, unread.
    bool wait(const std::function<bool()>& pred, int ms = 20000, int also_fd = -1) {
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
            pollfd p[2] = {{ConnectionNumber(m_dpy), POLLIN, 0}, {also_fd, POLLIN, 0}};
            if (::poll(p, also_fd < 0 ? 1 : 2, int(left)) > 0 && also_fd >= 0 && (p[1].revents & POLLIN)) {
                char bytes[4096];
                while (::read(also_fd, bytes, sizeof bytes) > 0) {
                }
            }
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

    // From now on every change drawn into window (by default the root,
    // which sees all drawing on the screen) wakes the waits too (XDamage;
    // link Xdamage to use it).
    bool watch_drawing(unsigned long window = 0) {
        int event_base, error_base;
        if (!m_dpy || !XDamageQueryExtension(m_dpy, &event_base, &error_base))
            return false;
        XDamageCreate(m_dpy, window ? window : DefaultRootWindow(m_dpy), XDamageReportRawRectangles);
        XSync(m_dpy, False);
        return true;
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

// A window of the test's own on the display at (x, y), mapped and given
// the keyboard when made, that reports the keys and buttons it receives: an
// X client on the far side of a remote screen.
class x_target {
public:
    x_target(const xvfb& x, int left, int top, int width, int height) : m_dpy(XOpenDisplay(x.display().c_str())) {
        if (!m_dpy)
            return;
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = WhitePixel(m_dpy, DefaultScreen(m_dpy));
        a.event_mask = KeyPressMask | ButtonPressMask | StructureNotifyMask;
        m_window = XCreateWindow(m_dpy, DefaultRootWindow(m_dpy), left, top, unsigned(width), unsigned(height), 0,
                                 CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
        XMapRaised(m_dpy, m_window);
        XFlush(m_dpy);
        m_mapped = next(MapNotify, 20000).type == MapNotify;
        // The keys typed on the display come here, whoever had them before.
        XSetInputFocus(m_dpy, m_window, RevertToPointerRoot, CurrentTime);
        XSync(m_dpy, False);
    }
    ~x_target() {
        if (m_dpy)
            XCloseDisplay(m_dpy);
    }
    x_target(const x_target&) = delete;
    x_target& operator=(const x_target&) = delete;

    bool mapped() const { return m_mapped; }
    // The next event of type, skipping others; type 0 when none came in ms.
    XEvent next(int type, int ms = 60000) {
        XEvent ev{};
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (m_dpy) {
            while (XPending(m_dpy)) {
                XNextEvent(m_dpy, &ev);
                if (ev.type == type)
                    return ev;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd p{ConnectionNumber(m_dpy), POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
                break;
        }
        ev.type = 0;
        return ev;
    }
    // The key symbol of a key event.
    unsigned long keysym(XEvent& ev) const { return XLookupKeysym(&ev.xkey, 0); }

private:
    Display* m_dpy;
    Window m_window = 0;
    bool m_mapped = false;
};

}  // namespace desktop_test
