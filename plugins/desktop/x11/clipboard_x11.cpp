// The CLIPBOARD selection: XFixes owner-change notices move the count, our
// own window serves the text we set, and reads convert the selection to
// UTF8_STRING with a bounded wait, in pieces when the owner sends it so.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <atomic>
#include <chrono>

#include "plugins/desktop/x11/clipboard_source.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "plugins/desktop/x11/x11_loop.h"

namespace platform {
namespace {

const tovu::fmt_dbg g_log("x11_clipboard");
// For each answer of the owner: a large text comes in many.
constexpr int read_timeout_ms = 2000;
// A text larger than this is not read.
constexpr long max_text_words = long(4) << 20;

class x11_clipboard_source : public clipboard_source {
public:
    explicit x11_clipboard_source(const std::string& display) : m_loop(display), m_dpy(m_loop.display()) {
        int err;
        if (!XFixesQueryExtension(m_dpy, &m_fixes_event, &err))
            throw tovu::exception("XFixes missing");
        m_window = XCreateSimpleWindow(m_dpy, DefaultRootWindow(m_dpy), 0, 0, 1, 1, 0, 0, 0);
        m_clipboard = XInternAtom(m_dpy, "CLIPBOARD", False);
        m_utf8 = XInternAtom(m_dpy, "UTF8_STRING", False);
        m_targets = XInternAtom(m_dpy, "TARGETS", False);
        m_text_atom = XInternAtom(m_dpy, "TEXT", False);
        m_incr = XInternAtom(m_dpy, "INCR", False);
        m_property = XInternAtom(m_dpy, "VELMORA_CLIPBOARD", False);
        // The pieces of an incremental transfer are announced as property
        // changes.
        XSelectInput(m_dpy, m_window, PropertyChangeMask);
        XFixesSelectSelectionInput(m_dpy, m_window, m_clipboard, XFixesSetSelectionOwnerNotifyMask);
        XSync(m_dpy, False);
        m_loop.on_event = [this](XEvent& ev) { handle(ev); };
        m_loop.start();
    }
    ~x11_clipboard_source() override {
        m_loop.sync([&] { XDestroyWindow(m_dpy, m_window); XSync(m_dpy, False); });
    }

    int64_t change_count() override {
        // Notices already queued by the server count before the answer.
        m_loop.sync([&] {
            XSync(m_dpy, False);
            while (XPending(m_dpy)) {
                XEvent ev;
                XNextEvent(m_dpy, &ev);
                handle(ev);
            }
        });
        return m_count.load();
    }

    bool text(std::string& out) override {
        bool ok = false;
        m_loop.sync([&] { ok = read_text(out); });
        return ok;
    }

    void set_text(const std::string& text) override {
        m_loop.sync([&] {
            m_text = text;
            m_owner = true;
            XSetSelectionOwner(m_dpy, m_clipboard, m_window, CurrentTime);
            XSync(m_dpy, False);
            ++m_count;
        });
    }

    void on_change(std::function<void()> f) override {
        m_loop.sync([&] { m_changed = std::move(f); });
    }

private:
    bool read_text(std::string& out) {
        if (m_owner) {
            out = m_text;
            return true;
        }
        if (XGetSelectionOwner(m_dpy, m_clipboard) == None)
            return false;
        XDeleteProperty(m_dpy, m_window, m_property);
        XConvertSelection(m_dpy, m_clipboard, m_utf8, m_property, m_window, CurrentTime);
        XFlush(m_dpy);
        XEvent ev;
        if (!next_event(ev, [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == m_window;
            }))
            return false;
        if (ev.xselection.property == None)
            return false;
        Atom type;
        if (!take_property(out, type))
            return false;
        if (type != m_incr)
            return type == m_utf8 || type == XA_STRING;
        // Deleting the announcement asks for the first piece; each piece is
        // a new value of the property, deleted to ask for the next, and an
        // empty one ends the text.
        out.clear();
        for (;;) {
            if (!next_event(ev, [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == m_window &&
                           e.xproperty.atom == m_property && e.xproperty.state == PropertyNewValue;
                }))
                return false;
            std::string piece;
            if (!take_property(piece, type) || (type != m_utf8 && type != XA_STRING))
                return false;
            if (piece.empty())
                return true;
            if (out.size() + piece.size() > size_t(max_text_words) * 4)
                return false;
            out += piece;
        }
    }

    // The next event that matches, handling every other as usual; false when
    // none comes in time.
    bool next_event(XEvent& ev, const std::function<bool(const XEvent&)>& match) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(read_timeout_ms);
        for (;;) {
            while (XPending(m_dpy)) {
                XNextEvent(m_dpy, &ev);
                if (match(ev))
                    return true;
                handle(ev);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                return false;
            pollfd p{ConnectionNumber(m_dpy), POLLIN, 0};
            ::poll(&p, 1, int(left));
        }
    }

    // Reads and deletes the property; false unless it holds 8-bit data
    // (or is the announcement of an incremental transfer).
    bool take_property(std::string& out, Atom& type) {
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_dpy, m_window, m_property, 0, max_text_words, True, AnyPropertyType, &type,
                               &format, &n, &after, &data) != Success)
            return false;
        const bool ok = type == m_incr ? format == 32 : (format == 8 && after == 0);
        if (ok && type != m_incr)
            out.assign(data ? reinterpret_cast<char*>(data) : "", n);
        if (data)
            XFree(data);
        return ok;
    }

    void handle(XEvent& ev) {
        if (ev.type == m_fixes_event + XFixesSelectionNotify) {
            const auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
            // Our own take of the clipboard was counted when it was made.
            if (n.owner != m_window) {
                m_owner = false;
                ++m_count;
                if (m_changed)
                    m_changed();
            }
        } else if (ev.type == SelectionClear) {
            m_owner = false;
        } else if (ev.type == SelectionRequest) {
            serve(ev.xselectionrequest);
        }
    }

    void serve(const XSelectionRequestEvent& rq) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = rq.display;
        reply.requestor = rq.requestor;
        reply.selection = rq.selection;
        reply.target = rq.target;
        reply.time = rq.time;
        const Atom property = rq.property == None ? rq.target : rq.property;
        reply.property = None;
        // The requestor may be gone by now: its window's errors are its
        // own, and the next request is served as usual.
        x11_error_trap trap(m_dpy);
        if (m_owner && rq.selection == m_clipboard) {
            if (rq.target == m_targets) {
                const Atom list[] = {m_targets, m_utf8, XA_STRING, m_text_atom};
                XChangeProperty(m_dpy, rq.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list), 4);
                reply.property = property;
            } else if (rq.target == m_utf8 || rq.target == XA_STRING || rq.target == m_text_atom) {
                if (m_text.size() > max_property_bytes()) {
                    // No INCR transfers: a text one request cannot carry
                    // is refused rather than sent to be rejected.
                    g_log.fmt_verbose("clipboard text of %1% bytes is too large to serve", m_text.size());
                } else {
                    XChangeProperty(m_dpy, rq.requestor, property, rq.target == XA_STRING ? XA_STRING : m_utf8,
                                    8, PropModeReplace, reinterpret_cast<const unsigned char*>(m_text.data()),
                                    int(m_text.size()));
                    reply.property = property;
                }
            }
        }
        // A refused property is answered as no conversion, so that the
        // requestor stops waiting.
        if (reply.property != None && trap.check())
            reply.property = None;
        XSendEvent(m_dpy, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        if (const int code = trap.check())
            g_log.fmt_verbose("clipboard request not served (X error %1%)", code);
    }

    // What one ChangeProperty request carries beside its 24-byte header.
    size_t max_property_bytes() const {
        long words = XExtendedMaxRequestSize(m_dpy);
        if (words <= 0)
            words = XMaxRequestSize(m_dpy);
        return words > 6 ? size_t(words - 6) * 4 : 0;
    }

    x11_loop m_loop;
    Display* m_dpy;
    int m_fixes_event = 0;
    Window m_window = 0;
    Atom m_clipboard, m_utf8, m_targets, m_text_atom, m_incr, m_property;
    std::atomic<int64_t> m_count{0};
    // Loop-thread state.
    bool m_owner = false;
    std::string m_text;
    std::function<void()> m_changed;
};

}  // namespace

std::unique_ptr<clipboard_source> make_x11_clipboard_source(const std::string& display) {
    return std::unique_ptr<clipboard_source>(new x11_clipboard_source(display));
}

}  // namespace platform
