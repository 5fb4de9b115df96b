// Pointer and keys through XTest; the lock state through XKB; the layout's
// characters through an xkbcommon keymap read from the server; all of it on
// the injector's loop thread.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <vector>

#include "tovu-rpt/exception.h"
#include "plugins/desktop/x11/input_injector.h"
#include "plugins/desktop/x11/x11_loop.h"

namespace platform {
namespace {

class x11_input_injector : public input_injector {
public:
    explicit x11_input_injector(const std::string& display) : m_loop(display), m_dpy(m_loop.display()) {
        int ev, err, major, minor;
        if (!XTestQueryExtension(m_dpy, &ev, &err, &major, &minor))
            throw tovu::exception("XTest missing");
        m_ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_x11_setup_xkb_extension(XGetXCBConnection(m_dpy), XKB_X11_MIN_MAJOR_XKB_VERSION,
                                    XKB_X11_MIN_MINOR_XKB_VERSION, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr,
                                    nullptr, nullptr, nullptr);
        m_loop.start();
    }
    ~x11_input_injector() override { m_loop.sync([this] { release(); }); }

    bool pointer(int32_t x, int32_t y, bool left, bool right, bool middle) override {
        return m_loop.call([&] { return pointer_here(x, y, left, right, middle); });
    }
    void wheel(int32_t steps) override {
        m_loop.call([&] { wheel_here(steps); });
    }
    bool key(uint32_t keycode, bool down) override {
        return m_loop.call([&] { return key_here(keycode, down); });
    }
    bool caps_lock() override {
        return m_loop.call([&] { return caps_lock_here(); });
    }
    std::string layout_id() override {
        return m_loop.call([&] { return layout_id_here(); });
    }
    void reload_layout() override {
        m_loop.call([&] { reload_layout_here(); });
    }
    uint32_t translate(uint32_t keycode, uint32_t modifiers) override {
        return m_loop.call([&] { return translate_here(keycode, modifiers); });
    }
    uint32_t spare_keycode(uint32_t code_point) override {
        return m_loop.call([&] { return spare_keycode_here(code_point); });
    }

private:
    void release() {
        // The spare keycodes we gave characters get their empty mapping back.
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(m_dpy, &min, &max);
        if (KeySym* map = XGetKeyboardMapping(m_dpy, KeyCode(min), max - min + 1, &per)) {
            for (const auto& s : m_spares)
                if (holds(map, min, per, s.keycode, s.keysym)) {
                    KeySym none = NoSymbol;
                    XChangeKeyboardMapping(m_dpy, int(s.keycode), 1, &none, 1);
                }
            XFree(map);
            XSync(m_dpy, False);
        }
        if (m_state)
            xkb_state_unref(m_state);
        if (m_keymap)
            xkb_keymap_unref(m_keymap);
        xkb_context_unref(m_ctx);
    }

    bool pointer_here(int32_t x, int32_t y, bool left, bool right, bool middle) {
        // A move to where the pointer is already would still reach clients
        // as motion, between a press and its release where a local click
        // gives none.
        Window root, child;
        int at_x = 0, at_y = 0, wx, wy;
        unsigned int mask;
        const bool there = XQueryPointer(m_dpy, DefaultRootWindow(m_dpy), &root, &child, &at_x, &at_y, &wx, &wy,
                                         &mask) &&
                           root == DefaultRootWindow(m_dpy) && at_x == x && at_y == y;
        bool ok = there || XTestFakeMotionEvent(m_dpy, -1, x, y, CurrentTime);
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

    void wheel_here(int32_t steps) {
        const unsigned button = steps > 0 ? 4 : 5;
        for (int32_t i = 0; i < (steps > 0 ? steps : -steps); ++i) {
            XTestFakeButtonEvent(m_dpy, button, True, CurrentTime);
            XTestFakeButtonEvent(m_dpy, button, False, CurrentTime);
        }
        XFlush(m_dpy);
    }

    bool key_here(uint32_t keycode, bool down) {
        const bool ok = XTestFakeKeyEvent(m_dpy, keycode, down, CurrentTime);
        XFlush(m_dpy);
        return ok;
    }

    bool caps_lock_here() {
        XkbStateRec st;
        if (XkbGetState(m_dpy, XkbUseCoreKbd, &st) != Success)
            return false;
        return (st.locked_mods & LockMask) != 0;
    }

    std::string layout_id_here() {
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

    void reload_layout_here() {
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

    uint32_t translate_here(uint32_t keycode, uint32_t modifiers) {
        if (!m_state)
            return 0;
        xkb_mod_mask_t mask = 0;
        for (int i = 0; i < 4; ++i)
            if ((modifiers & (1u << i)) && m_mods[i] != XKB_MOD_INVALID)
                mask |= xkb_mod_mask_t(1) << m_mods[i];
        xkb_state_update_mask(m_state, mask, 0, 0, 0, 0, 0);
        return xkb_state_key_get_utf32(m_state, keycode);
    }

    uint32_t spare_keycode_here(uint32_t code_point) {
        const xkb_keysym_t sym = xkb_utf32_to_keysym(code_point);
        if (sym == XKB_KEY_NoSymbol)
            return 0;
        // Typed before and still ours: no new mapping, which every client
        // would have to fetch.
        for (auto it = m_spares.begin(); it != m_spares.end(); ++it)
            if (it->keysym == sym) {
                const spare s = *it;
                m_spares.erase(it);
                int per = 0;
                KeySym* k = XGetKeyboardMapping(m_dpy, KeyCode(s.keycode), 1, &per);
                const bool kept = k && holds(k, int(s.keycode), per, s.keycode, sym);
                if (k)
                    XFree(k);
                if (kept) {
                    m_spares.push_back(s);  // the most recently used last
                    return s.keycode;
                }
                break;
            }
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(m_dpy, &min, &max);
        KeySym* map = XGetKeyboardMapping(m_dpy, KeyCode(min), max - min + 1, &per);
        if (!map)
            return 0;
        // A new keymap (setxkbmap) took back what we mapped.
        for (auto it = m_spares.begin(); it != m_spares.end();)
            it = holds(map, min, per, it->keycode, it->keysym) ? it + 1 : m_spares.erase(it);
        uint32_t chosen = free_keycode(map, min, max, per);
        XFree(map);
        if (!chosen && !m_spares.empty()) {
            chosen = m_spares.front().keycode;
            m_spares.erase(m_spares.begin());
        }
        if (!chosen)
            return 0;
        m_spares.push_back(spare{chosen, sym});
        KeySym both[2] = {sym, sym};
        XChangeKeyboardMapping(m_dpy, int(chosen), 2, both, 1);
        // Clients take the new mapping before the key event that follows.
        XSync(m_dpy, False);
        return chosen;
    }

    struct spare {
        uint32_t keycode;
        xkb_keysym_t keysym;
    };
    static bool holds(const KeySym* map, int min, int per, uint32_t keycode, xkb_keysym_t sym) {
        const KeySym* k = map + size_t(int(keycode) - min) * size_t(per);
        for (int i = 0; i < per; ++i)
            if (k[i] == sym)
                return true;
        return false;
    }
    // The highest keycode with no symbol, no modifier and no use of ours;
    // high keycodes are the least likely to be in use.
    uint32_t free_keycode(const KeySym* map, int min, int max, int per) {
        XModifierKeymap* mods = XGetModifierMapping(m_dpy);
        uint32_t found = 0;
        for (int kc = max; kc >= min && !found; --kc) {
            const KeySym* k = map + size_t(kc - min) * size_t(per);
            bool empty = true;
            for (int i = 0; i < per && empty; ++i)
                empty = k[i] == NoSymbol;
            for (int i = 0; mods && empty && i < 8 * mods->max_keypermod; ++i)
                empty = mods->modifiermap[i] != KeyCode(kc);
            for (const auto& s : m_spares)
                empty = empty && s.keycode != uint32_t(kc);
            if (empty)
                found = uint32_t(kc);
        }
        if (mods)
            XFreeModifiermap(mods);
        return found;
    }

    x11_loop m_loop;
    Display* m_dpy;
    bool m_buttons[3] = {false, false, false};
    xkb_context* m_ctx = nullptr;
    xkb_keymap* m_keymap = nullptr;
    xkb_state* m_state = nullptr;
    xkb_mod_index_t m_mods[4] = {XKB_MOD_INVALID, XKB_MOD_INVALID, XKB_MOD_INVALID, XKB_MOD_INVALID};
    std::vector<spare> m_spares;
};

}  // namespace

std::unique_ptr<input_injector> make_x11_input_injector(const std::string& display) {
    return std::unique_ptr<input_injector>(new x11_input_injector(display));
}

}  // namespace platform
