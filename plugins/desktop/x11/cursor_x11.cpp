// The pointer through XQueryPointer, the cursor image through XFixes, on
// the source's loop thread. The image is fetched again only after the
// server reports a new cursor: a still screen costs no image per poll.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "plugins/desktop/x11/cursor_source.h"
#include "plugins/desktop/x11/x11_loop.h"

namespace platform {
namespace {

class x11_cursor_source : public cursor_source {
public:
    explicit x11_cursor_source(const std::string& display) : m_loop(display), m_dpy(m_loop.display()) {
        int ev, err;
        m_have_fixes = XFixesQueryExtension(m_dpy, &ev, &err);
        m_root = DefaultRootWindow(m_dpy);
        if (m_have_fixes) {
            m_cursor_event = ev + XFixesCursorNotify;
            XFixesSelectCursorInput(m_dpy, m_root, XFixesDisplayCursorNotifyMask);
            m_loop.on_event = [this](XEvent& e) {
                if (e.type == m_cursor_event)
                    m_shown_stale = true;
            };
        }
        m_loop.start();
    }

    bool pointer(tovu_abi::Point* p) override {
        bool ok = false;
        m_loop.sync([&] { ok = read_pointer(p); });
        return ok;
    }

    bool cursor(cursor_shape& out) override {
        bool ok = false;
        m_loop.sync([&] { ok = read_cursor(out); });
        return ok;
    }

private:
    bool read_pointer(tovu_abi::Point* p) {
        Window root, child;
        int rx, ry, wx, wy;
        unsigned mask;
        if (!XQueryPointer(m_dpy, m_root, &root, &child, &rx, &ry, &wx, &wy, &mask))
            return false;
        *p = tovu_abi::Point{rx, ry};
        return true;
    }

    bool read_cursor(cursor_shape& out) {
        if (!m_have_fixes)
            return false;
        // Reports already here count; reading them costs no round trip.
        while (XPending(m_dpy)) {
            XEvent e;
            XNextEvent(m_dpy, &e);
            m_loop.on_event(e);
        }
        if (!m_shown_stale) {
            out = m_shown;
            return true;
        }
        if (!fetch_cursor(out))
            return false;
        m_shown = out;
        m_shown_stale = false;
        return true;
    }

    bool fetch_cursor(cursor_shape& out) {
        XFixesCursorImage* c = XFixesGetCursorImage(m_dpy);
        if (!c)
            return false;
        out.width = c->width;
        out.height = c->height;
        out.hot_x = c->xhot;
        out.hot_y = c->yhot;
        out.serial = c->cursor_serial;
        out.bgra.resize(size_t(c->width) * c->height * 4);
        // XFixes hands premultiplied ARGB in longs, whatever their width.
        for (size_t i = 0, n = size_t(c->width) * c->height; i < n; ++i) {
            const uint32_t v = uint32_t(c->pixels[i]);
            out.bgra[i * 4] = uint8_t(v);
            out.bgra[i * 4 + 1] = uint8_t(v >> 8);
            out.bgra[i * 4 + 2] = uint8_t(v >> 16);
            out.bgra[i * 4 + 3] = uint8_t(v >> 24);
        }
        XFree(c);
        return true;
    }

    x11_loop m_loop;
    Display* m_dpy;
    Window m_root;
    bool m_have_fixes = false;
    // Loop-thread state: the last image read, stale until the first read
    // and after each cursor report.
    int m_cursor_event = -1;
    bool m_shown_stale = true;
    cursor_shape m_shown;
};

}  // namespace

std::unique_ptr<cursor_source> make_x11_cursor_source(const std::string& display) {
    return std::unique_ptr<cursor_source>(new x11_cursor_source(display));
}

}  // namespace platform
