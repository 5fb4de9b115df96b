// Pointer and keyboard injection on a real X display, the local user's
// pointer activity, and typing on two layouts (the keys a layout scan picks
// checked on the server and, for a layout the server cannot load, on the
// same xkbcommon keymap the scan reads).
#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <mutex>

#include "plugins/desktop/tests/driver_support.h"
#include "plugins/desktop/tests/x_watch.h"
#include "plugins/desktop/driver/keys.h"
#include "tovu-rpt/log.h"

namespace {

using namespace desktop_test;

void append_utf8(std::string& s, uint32_t c) {
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
}

// A window over the whole screen that holds the focus and records the text
// typed into it and the buttons pressed on it.
class test_client {
public:
    explicit test_client(const xvfb& x) {
        m_dpy = XOpenDisplay(x.display().c_str());
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask;
        m_window = XCreateWindow(m_dpy, DefaultRootWindow(m_dpy), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
        XMapRaised(m_dpy, m_window);
        XSync(m_dpy, False);
        XSetInputFocus(m_dpy, m_window, RevertToParent, CurrentTime);
        XSync(m_dpy, False);
        m_thread = std::thread([this] { run(); });
    }
    ~test_client() {
        m_quit = true;
        m_thread.join();
        XDestroyWindow(m_dpy, m_window);
        XCloseDisplay(m_dpy);
    }
    std::string text() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_text;
    }
    std::vector<std::string> buttons() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_buttons;
    }
    uint32_t last_state() { return m_state.load(); }
    // Waits until pred holds, asking again at each key or button it records.
    bool wait(const std::function<bool()>& pred, int ms = 20000) { return m_changes.wait(pred, ms); }

private:
    void run() {
        while (!m_quit) {
            while (XPending(m_dpy)) {
                XEvent ev;
                XNextEvent(m_dpy, &ev);
                std::lock_guard<std::mutex> l(m_mutex);
                if (ev.type == MappingNotify) {
                    // As any client: a new mapping counts for the keys after it.
                    XRefreshKeyboardMapping(&ev.xmapping);
                } else if (ev.type == KeyPress) {
                    m_state = ev.xkey.state;
                    KeySym sym = NoSymbol;
                    char buf[16];
                    XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
                    const uint32_t c = xkb_keysym_to_utf32(xkb_keysym_t(sym));
                    if (c >= 0x20)
                        append_utf8(m_text, c);
                } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
                    m_buttons.push_back((ev.type == ButtonPress ? "down " : "up ") +
                                        std::to_string(ev.xbutton.button));
                }
            }
            m_changes.notify();
            // Woken by the next event; the time-out only lets it see m_quit.
            pollfd p{ConnectionNumber(m_dpy), POLLIN, 0};
            ::poll(&p, 1, 50);
        }
    }

    Display* m_dpy;
    Window m_window;
    std::thread m_thread;
    std::atomic<bool> m_quit{false};
    std::atomic<uint32_t> m_state{0};
    std::mutex m_mutex;
    std::string m_text;
    std::vector<std::string> m_buttons;
    velmora_test::waiter m_changes;
};

// Every log line of the test, through the host-log hook.
std::mutex g_lines_lock;
std::string g_lines;
void capture_line(const char* text, size_t length) {
    std::lock_guard<std::mutex> l(g_lines_lock);
    g_lines.append(text, length).append("\n");
}

const char32_t hello[] = U"Hello @\u20ac\u00e9";

void type(desktop::linux_driver& d, const char32_t* text) {
    for (const char32_t* c = text; *c; ++c)
        d.key_event(true, 1, uint32_t(*c));
}

TEST(desktop_input, pointer_moves_buttons_and_wheel_reach_the_display) {
    xvfb x;
    ASSERT_TRUE(x.up());
    test_client client(x);
    x_watch root(x);
    auto d = make_driver(x);
    d->select_monitor("");
    d->mouse_event(0, tovu_abi::Point{123, 456});
    EXPECT_TRUE(root.pointer_at(123, 456));
    d->mouse_event(1, tovu_abi::Point{123, 456});
    d->mouse_event(0, tovu_abi::Point{123, 456});
    d->mouse_event(2, tovu_abi::Point{10, 10});  // centre
    d->mouse_event(4, tovu_abi::Point{10, 10});  // right
    d->mouse_event(0, tovu_abi::Point{10, 10});
    d->mouse_event(8, tovu_abi::Point{10, 10});
    // One wheel step is one notch.
    const std::vector<std::string> want{"down 1", "up 1", "down 2", "up 2", "down 3", "up 3", "down 4", "up 4"};
    EXPECT_TRUE(client.wait([&] { return client.buttons().size() >= want.size(); }));
    EXPECT_EQ(want, client.buttons());

    vexa::encoder_settings s = d->settings;
    s.swap_mouse23_buttons = true;
    d->set_settings(s);
    d->mouse_event(2, tovu_abi::Point{10, 10});
    d->mouse_event(0, tovu_abi::Point{10, 10});
    EXPECT_TRUE(client.wait([&] { return client.buttons().size() >= want.size() + 2; }));
    EXPECT_EQ("down 3", client.buttons()[want.size()]);
    d->stop();
}

int64_t g_now = 1000000;
int64_t fake_clock() { return g_now; }

TEST(desktop_input, local_pointer_sweeps_make_the_user_active_for_three_seconds) {
    xvfb x;
    ASSERT_TRUE(x.up());
    x_watch root(x);
    auto d = make_driver(x);
    d->select_monitor("");
    d->mouse_activity().clock = &fake_clock;
    // The viewer alone moves the pointer: nobody local is active.
    for (int i = 0; i < 5; ++i) {
        d->mouse_event(0, tovu_abi::Point{100 + i * 200, 100});
        ASSERT_TRUE(root.pointer_x(100 + i * 200));
        g_now += 50;
        EXPECT_FALSE(d->local_mouse_active());
    }
    // The viewer's jumps, each checked at once: the pointer is where the
    // viewer put it, never an earlier place of its own.
    for (int i = 0; i < 200; ++i) {
        d->mouse_event(0, tovu_abi::Point{100 + (i % 2) * 900, 100 + (i % 3) * 300});
        g_now += 10;
        ASSERT_FALSE(d->local_mouse_active()) << i;
    }
    // A local sweep.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(0, x.run("xdotool mousemove " + std::to_string(300 + i * 100) + " 500"));
        g_now += 50;
        d->local_mouse_active();
    }
    EXPECT_TRUE(d->local_mouse_active());
    g_now += 2900;
    EXPECT_TRUE(d->local_mouse_active());
    g_now += 200;
    EXPECT_FALSE(d->local_mouse_active());
    d->stop();
}

// "é" has no key of its own on either layout (a dead-key composition on
// the German one) and "€" none on the US one: those go through spare keys.
TEST(desktop_input, unicode_text_and_keysyms_are_typed_on_two_layouts_and_the_modifiers_released) {
    struct row {
        const char* layout;
        uint16_t at_key;
        uint64_t at_flags;
    };
    const row rows[] = {
        {"us", 19, desktop::flag_shift},   // Shift+2
        {"de", 12, desktop::flag_option},  // AltGr+Q
    };
    for (const auto& r : rows) {
        xvfb x;
        ASSERT_TRUE(x.up());
        ASSERT_EQ(0, x.run(std::string("setxkbmap ") + r.layout));
        ASSERT_NE(std::string::npos, x.output("setxkbmap -query").find(std::string("layout:     ") + r.layout));
        test_client client(x);
        auto d = make_driver(x);
        d->select_monitor("");
        {
            std::lock_guard<std::mutex> l(g_lines_lock);
            g_lines.clear();
        }
        tovu::x_errlog_host_log = &capture_line;
        type(*d, hello);
        // Typed again: the spare keys are reused.
        type(*d, U"\u00e9\u20ac");
        // Keysyms: Shift held over "a", then "b".
        d->key_event(true, 0, 0xFFE1);
        d->key_event(true, 0, 'a');
        d->key_event(false, 0, 'a');
        d->key_event(false, 0, 0xFFE1);
        d->key_event(true, 0, 'b');
        d->key_event(false, 0, 'b');
        EXPECT_TRUE(client.wait([&] { return client.text() == "Hello @\xe2\x82\xac\xc3\xa9\xc3\xa9\xe2\x82\xac" "Ab"; }))
            << r.layout << ": " << client.text();
        EXPECT_EQ(0u, d->keys().modifier_state()) << r.layout;
        EXPECT_EQ(0u, client.last_state() & (ShiftMask | ControlMask | Mod5Mask)) << r.layout;
        uint64_t flags = 0;
        EXPECT_EQ(r.at_key, d->keys().key_map('@', &flags)) << r.layout;
        EXPECT_EQ(r.at_flags, flags) << r.layout;
        tovu::x_errlog_host_log = nullptr;
        {
            std::lock_guard<std::mutex> l(g_lines_lock);
            for (const char* typed : {"Hello", "\xe2\x82\xac", "\xc3\xa9"})
                EXPECT_EQ(std::string::npos, g_lines.find(typed)) << r.layout << ": typed text in the log";
        }
        EXPECT_NE(std::string::npos, x.output("xmodmap -pke").find("= eacute eacute")) << r.layout;
        d->stop();
        d = tovu::refc_obj<desktop::linux_driver>();
        // The spare keys are given back with the driver.
        EXPECT_EQ(std::string::npos, x.output("xmodmap -pke").find("= eacute eacute")) << r.layout;
    }
}

// The keys a scan of a layout picks, typed on that layout's own keymap.
class keymap_input : public platform::input_injector {
public:
    explicit keymap_input(const char* layout) {
        m_ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_rule_names names{"evdev", "pc105", layout, "", ""};
        m_keymap = xkb_keymap_new_from_names(m_ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        m_state = xkb_state_new(m_keymap);
        m_typing = xkb_state_new(m_keymap);
        m_layout = layout;
    }
    ~keymap_input() override {
        xkb_state_unref(m_typing);
        xkb_state_unref(m_state);
        xkb_keymap_unref(m_keymap);
        xkb_context_unref(m_ctx);
    }
    bool pointer(int32_t, int32_t, bool, bool, bool) override { return true; }
    void wheel(int32_t) override {}
    bool key(uint32_t keycode, bool down) override {
        if (down) {
            char utf8[8];
            if (xkb_state_key_get_utf8(m_typing, keycode, utf8, sizeof utf8) > 0 && uint8_t(utf8[0]) >= 0x20)
                text += utf8;
        }
        xkb_state_update_key(m_typing, keycode, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        ++events;
        return true;
    }
    bool caps_lock() override { return false; }
    std::string layout_id() override { return m_layout; }
    void reload_layout() override {}
    uint32_t translate(uint32_t keycode, uint32_t modifiers) override {
        const char* names[4] = {XKB_MOD_NAME_SHIFT, XKB_MOD_NAME_CAPS, XKB_MOD_NAME_CTRL, "Mod5"};
        xkb_mod_mask_t mask = 0;
        for (int i = 0; i < 4; ++i)
            if (modifiers & (1u << i))
                mask |= xkb_mod_mask_t(1) << xkb_keymap_mod_get_index(m_keymap, names[i]);
        xkb_state_update_mask(m_state, mask, 0, 0, 0, 0, 0);
        return xkb_state_key_get_utf32(m_state, keycode);
    }
    bool modifiers_released() {
        return xkb_state_serialize_mods(m_typing, XKB_STATE_MODS_EFFECTIVE) == 0;
    }
    std::string text;
    int events = 0;

private:
    xkb_context* m_ctx;
    xkb_keymap* m_keymap;
    xkb_state* m_state;
    xkb_state* m_typing;
    std::string m_layout;
};

TEST(desktop_keys, a_layout_scan_types_each_character_with_the_keys_of_that_layout) {
    struct row {
        const char* layout;
        const char* typed;
        uint16_t at_key;
        uint64_t at_flags;
    };
    const row rows[] = {
        {"us", "Hello @", 19, desktop::flag_shift},          // Shift+2
        {"de", "Hello @\xe2\x82\xac", 12, desktop::flag_option},  // AltGr+Q
    };
    for (const auto& r : rows) {
        keymap_input input(r.layout);
        desktop::keyboard k(&input);
        k.modifier_pause_ms = 0;
        for (const char32_t* c = hello; *c; ++c)
            k.key_event(true, 1, uint32_t(*c));
        EXPECT_EQ(r.typed, input.text) << r.layout;
        EXPECT_EQ(0u, k.modifier_state()) << r.layout;
        EXPECT_TRUE(input.modifiers_released()) << r.layout;
        uint64_t flags = 0;
        EXPECT_EQ(r.at_key, k.key_map('@', &flags)) << r.layout;
        EXPECT_EQ(r.at_flags, flags) << r.layout;
    }
}

TEST(desktop_keys, modifier_keysyms_hold_their_keys_and_the_rest_follow_the_table) {
    keymap_input input("us");
    desktop::keyboard k(&input);
    k.modifier_pause_ms = 0;
    k.key_event(true, 0, 0xFFE1);  // Shift_L
    EXPECT_EQ(desktop::flag_shift, k.modifier_state());
    k.key_event(true, 0, 'a');
    k.key_event(false, 0, 'a');
    k.key_event(false, 0, 0xFFE1);
    EXPECT_EQ("A", input.text);
    const int before = input.events;
    k.key_event(true, 0, 0xFFE5);  // Caps_Lock: nothing
    k.key_event(true, 0, 0xFFED);  // Hyper_L: kept in the state, no key
    EXPECT_EQ(before, input.events);
    EXPECT_EQ(desktop::flag_secondary_fn, k.modifier_state());
    k.key_event(true, 0, 0x1234);  // no key
    EXPECT_EQ(before, input.events);
    EXPECT_EQ(uint16_t(91), desktop::keysym_key_code(0xFFB8));  // KP_8
    EXPECT_EQ(uint16_t(36), desktop::keysym_key_code(0xFF0D));
    EXPECT_EQ(uint16_t(56), desktop::keysym_key_code(0x1FFE1));  // only the low 16 bits count
    // Command is Ctrl on the shared desktop.
    EXPECT_EQ(37u, desktop::x_keycode(55));
    uint64_t flags = desktop::flag_shift;
    // A character that needs no modifier while Shift is held drops Shift.
    EXPECT_EQ(uint16_t(0), k.key_map('a', &flags));
    EXPECT_EQ(0u, flags);
}

}  // namespace
