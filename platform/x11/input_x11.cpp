// Pointer and keys through XTest; the lock state through XKB; the layout's
// characters through an xkbcommon keymap read from the server.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <mutex>

#include "exception.h"
#include "input_injector.h"

namespace platform {
namespace {

class x11_input_injector : public input_injector {
public:
    explicit x11_input_injector(const std::string& display) {
        m_dpy = XOpenDisplay(display.c_str());
        if (!m_dpy)
            throw tovu::exception("cannot open display");
        int ev, err, major, minor;
        if (!XTestQueryExtension(m_dpy, &ev, &err, &major, &minor)) {
            XCloseDisplay(m_dpy);
            throw tovu::exception("XTest missing");
        }
        m_ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_x11_setup_xkb_extension(XGetXCBConnection(m_dpy), XKB_X11_MIN_MAJOR_XKB_VERSION,
                                    XKB_X11_MIN_MINOR_XKB_VERSION, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr,
                                    nullptr, nullptr, nullptr);
    }
    ~x11_input_injector() override {
        if (m_state)
            xkb_state_unref(m_state);
        if (m_keymap)
            xkb_keymap_unref(m_keymap);
        xkb_context_unref(m_ctx);
        XCloseDisplay(m_dpy);
    }

    bool pointer(int32_t x, int32_t y, bool left, bool right, bool middle) override {
        std::lock_guard<std::mutex> l(m_mutex);
        bool ok = XTestFakeMotionEvent(m_dpy, -1, x, y, CurrentTime);
        const bool want[3] = {left, middle, right};
        for (int i = 0; i < 3; ++i)
            if (want[i] != m_buttons[i]) {
                ok = XTestFakeButtonEvent(m_dpy, unsigned(i + 1), want[i], CurrentTime) && ok;
                m_buttons[i] = want[i];
            }
        // Processed before we return: whoever reads the pointer next (the
        // local-activity check) finds it where it was put, not at an older
        // place that would count as the local user's movement.
        XSync(m_dpy, False);
        return ok;
    }

    void wheel(int32_t steps) override {
        std::lock_guard<std::mutex> l(m_mutex);
        const unsigned button = steps > 0 ? 4 : 5;
        for (int32_t i = 0; i < (steps > 0 ? steps : -steps); ++i) {
            XTestFakeButtonEvent(m_dpy, button, True, CurrentTime);
            XTestFakeButtonEvent(m_dpy, button, False, CurrentTime);
        }
        XFlush(m_dpy);
    }

    bool key(uint32_t keycode, bool down) override {
        std::lock_guard<std::mutex> l(m_mutex);
        const bool ok = XTestFakeKeyEvent(m_dpy, keycode, down, CurrentTime);
        XFlush(m_dpy);
        return ok;
    }

    bool caps_lock() override {
        std::lock_guard<std::mutex> l(m_mutex);
        XkbStateRec st;
        if (XkbGetState(m_dpy, XkbUseCoreKbd, &st) != Success)
            return false;
        return (st.locked_mods & LockMask) != 0;
    }

    std::string layout_id() override {
        std::lock_guard<std::mutex> l(m_mutex);
        Atom names = XInternAtom(m_dpy, "_XKB_RULES_NAMES", False);
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        std::string id;
        if (XGetWindowProperty(m_dpy, DefaultRootWindow(m_dpy), names, 0, 1024, False, XA_STRING, &type, &format,
                               &n, &after, &data) == Success &&
            data) {
            id.assign(reinterpret_cast<char*>(data), n);
            for (char& c : id)
                if (c == 0)
                    c = ',';
            XFree(data);
        }
        return id;
    }

    void reload_layout() override {
        std::lock_guard<std::mutex> l(m_mutex);
        xcb_connection_t* c = XGetXCBConnection(m_dpy);
        const int32_t dev = xkb_x11_get_core_keyboard_device_id(c);
        xkb_keymap* km = dev >= 0 ? xkb_x11_keymap_new_from_device(m_ctx, c, dev, XKB_KEYMAP_COMPILE_NO_FLAGS)
                                  : nullptr;
        if (!km)
            return;
        if (m_state)
            xkb_state_unref(m_state);
        if (m_keymap)
            xkb_keymap_unref(m_keymap);
        m_keymap = km;
        m_state = xkb_state_new(km);
        m_mods[0] = xkb_keymap_mod_get_index(km, XKB_MOD_NAME_SHIFT);
        m_mods[1] = xkb_keymap_mod_get_index(km, XKB_MOD_NAME_CAPS);
        m_mods[2] = xkb_keymap_mod_get_index(km, XKB_MOD_NAME_CTRL);
        // The third level hangs on Mod5 in the standard rules.
        m_mods[3] = xkb_keymap_mod_get_index(km, "Mod5");
    }

    uint32_t translate(uint32_t keycode, uint32_t modifiers) override {
        std::lock_guard<std::mutex> l(m_mutex);
        if (!m_state)
            return 0;
        xkb_mod_mask_t mask = 0;
        for (int i = 0; i < 4; ++i)
            if ((modifiers & (1u << i)) && m_mods[i] != XKB_MOD_INVALID)
                mask |= xkb_mod_mask_t(1) << m_mods[i];
        xkb_state_update_mask(m_state, mask, 0, 0, 0, 0, 0);
        return xkb_state_key_get_utf32(m_state, keycode);
    }

private:
    std::mutex m_mutex;
    Display* m_dpy;
    bool m_buttons[3] = {false, false, false};
    xkb_context* m_ctx = nullptr;
    xkb_keymap* m_keymap = nullptr;
    xkb_state* m_state = nullptr;
    xkb_mod_index_t m_mods[4] = {XKB_MOD_INVALID, XKB_MOD_INVALID, XKB_MOD_INVALID, XKB_MOD_INVALID};
};

}  // namespace

std::unique_ptr<input_injector> make_x11_input_injector(const std::string& display) {
    return std::unique_ptr<input_injector>(new x11_input_injector(display));
}

}  // namespace platform
