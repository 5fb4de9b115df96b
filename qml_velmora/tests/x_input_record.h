// An X client on a desk's display that writes down the input it is given,
// so that what a remote user did can be set beside what a local user doing
// the same gets. Include after gtest: Xlib defines None and Bool.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "plugins/desktop/tests/xvfb_support.h"

namespace velmora_test {

class x_input_record {
public:
    // A window at (left, top) that holds the keyboard when made.
    x_input_record(const desktop_test::xvfb& x, int left, int top, int width, int height)
        : m_dpy(XOpenDisplay(x.display().c_str())) {
        if (!m_dpy)
            return;
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = WhitePixel(m_dpy, DefaultScreen(m_dpy));
        a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                       StructureNotifyMask;
        m_window = XCreateWindow(m_dpy, DefaultRootWindow(m_dpy), left, top, unsigned(width), unsigned(height), 0,
                                 CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
        XMapRaised(m_dpy, m_window);
        XSync(m_dpy, False);
        for (XEvent ev; wait_event(ev, 20000);)
            if (ev.type == MapNotify) {
                m_mapped = true;
                break;
            }
        XSetInputFocus(m_dpy, m_window, RevertToPointerRoot, CurrentTime);
        XSync(m_dpy, False);
    }
    ~x_input_record() {
        if (m_dpy)
            XCloseDisplay(m_dpy);
    }
    x_input_record(const x_input_record&) = delete;
    x_input_record& operator=(const x_input_record&) = delete;

    bool mapped() const { return m_mapped; }

    // Everything recorded up to now, when every request made before by
    // any client has been handled: what a local tool that has ended did.
    std::vector<std::string> now() {
        XSync(m_dpy, False);
        XEvent ev;
        while (XPending(m_dpy)) {
            XNextEvent(m_dpy, &ev);
            note(ev);
        }
        return take(m_seen.size());
    }
    // The next count entries, waiting for them up to ms; fewer when they
    // did not come.
    std::vector<std::string> next(size_t count, int ms = 60000) {
        for (XEvent ev; m_seen.size() < count && wait_event(ev, ms);)
            note(ev);
        return take(count);
    }
    // Waits up to ms for an event after which pred holds.
    template <class Pred> bool until(Pred pred, int ms = 60000) {
        for (XEvent ev; wait_event(ev, ms);) {
            note(ev);
            if (pred())
                return true;
        }
        return pred();
    }
    // Pointer buttons and modifiers held on the display, as an X state.
    unsigned int state() {
        Window root, child;
        int x, y, wx, wy;
        unsigned int mask = ~0u;
        XQueryPointer(m_dpy, DefaultRootWindow(m_dpy), &root, &child, &x, &y, &wx, &wy, &mask);
        return mask;
    }
    // Whether any key is down on the display.
    bool any_key_down() {
        char keys[32];
        XQueryKeymap(m_dpy, keys);
        for (char k : keys)
            if (k)
                return true;
        return false;
    }
    // The entries seen and not yet taken.
    const std::vector<std::string>& seen() const { return m_seen; }

private:
    bool wait_event(XEvent& ev, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (XPending(m_dpy)) {
                XNextEvent(m_dpy, &ev);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd p{ConnectionNumber(m_dpy), POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
                return false;
        }
    }
    // Keys and buttons with their state; motion only while a button is
    // held, one entry for a run of them (how many a move gives is the
    // server's business).
    void note(XEvent& ev) {
        std::string e;
        switch (ev.type) {
        case KeyPress:
        case KeyRelease: {
            const KeySym sym = XLookupKeysym(&ev.xkey, 0);
            const char* name = XKeysymToString(sym);
            // The desk gives a viewer's Ctrl as either Ctrl key (the Mac
            // keyboard's Command and Control): both are the Control
            // modifier to a client.
            if (sym == XK_Control_L || sym == XK_Control_R)
                name = "Control";
            e = std::string(ev.type == KeyPress ? "key-press " : "key-release ") + (name ? name : "?") + " state " +
                std::to_string(ev.xkey.state);
            break;
        }
        case ButtonPress:
        case ButtonRelease:
            e = std::string(ev.type == ButtonPress ? "button-press " : "button-release ") +
                std::to_string(ev.xbutton.button) + " state " + std::to_string(ev.xbutton.state);
            break;
        case MotionNotify:
            if (!(ev.xmotion.state & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)))
                return;
            e = "motion state " + std::to_string(ev.xmotion.state);
            if (!m_seen.empty() && m_seen.back() == e)
                return;
            break;
        default: return;
        }
        m_seen.push_back(e);
    }
    std::vector<std::string> take(size_t count) {
        if (count > m_seen.size())
            count = m_seen.size();
        std::vector<std::string> out(m_seen.begin(), m_seen.begin() + long(count));
        m_seen.erase(m_seen.begin(), m_seen.begin() + long(count));
        return out;
    }

    Display* m_dpy;
    Window m_window = 0;
    bool m_mapped = false;
    std::vector<std::string> m_seen;
};

}  // namespace velmora_test
