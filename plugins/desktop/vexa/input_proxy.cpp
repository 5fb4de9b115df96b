/*
 * Turns host key and mouse events into key and pointer calls on the attached decoder. Keys run
 * from qt_key through the modifier bookkeeping to send_key, which records them when a recording is
 * on and packs method and direction into the flags that key unpacks for the decoder. Mouse events
 * update a button mask and the last position, then go out through pointer and mouse. The maps of
 * pressed keys and modifiers hold what was really sent, so that releases match presses even when
 * the host's state has changed meanwhile. m_lock is recursive because qt_key and release_all hold
 * it while send_key and attached take it again.
 */
#include "plugins/desktop/vexa/input_proxy.h"

#include <cstdio>
#include <cstdlib>

#include "tovu-rpt/clocks.h"
#include "plugins/desktop/vexa/codec_thread.h"
#include "tovu-rpt/log.h"

namespace vexa {

namespace {

const tovu::fmt_dbg g_raw_log("key_raw_");
const tovu::fmt_dbg g_mouse_log("mouse_qt");
const tovu::fmt_dbg g_qt_log("input_proxy_qt");
const tovu::fmt_dbg g_map_log("map");
const tovu::fmt_dbg g_impl_log("input_proxy_impl");

enum : uint32_t {
    qt_shift = 0x1000020,
    qt_control = 0x1000021,
    qt_meta = 0x1000022,
    qt_alt = 0x1000023,
    qt_alt_gr = 0x1001103,
    qt_unknown = 0x1FFFFFF,
    mod_shift = 0x2000000,
    mod_control = 0x4000000,
    mod_alt = 0x8000000,
    mod_meta = 0x10000000,
    ks_tab = 0xFF09,
    ks_alt_l = 0xFFE9,
    ks_alt_r = 0xFFEA,
};

// Qt's Control is Command on macOS and Ctrl everywhere else.
#if defined(__APPLE__)
constexpr uint32_t ks_for_qt_control = 0xFFE7, ks_for_qt_meta = 0xFFE3;
#else
constexpr uint32_t ks_for_qt_control = 0xFFE3, ks_for_qt_meta = 0xFFE7;
#endif

// Keys absent from the table give 0, and qt_key then uses the Qt code itself, which for letters is
// the upper-case character code (0x41 for A). The operators = * + - / map to keypad keysyms, so
// they differ from their character codes: 0x2A becomes 0xFFAA.
const std::map<uint32_t, uint32_t>& key_table() {
    static const std::map<uint32_t, uint32_t> table = [] {
        std::map<uint32_t, uint32_t> t = {
            {0x1000000, 0xFF1B}, {0x1000001, 0xFF09}, {0x1000002, 0xFE20}, {0x1000003, 0xFF08},
            {0x1000004, 0xFF0D}, {0x1000005, 0xFF8D}, {0x1000006, 0xFF63}, {0x1000007, 0xFFFF},
            {0x1000008, 0xFF13}, {0x1000009, 0xFF61}, {0x100000A, 0x1007FF00}, {0x100000B, 0xFF9D},
            {0x1000010, 0xFF50}, {0x1000011, 0xFF57}, {0x1000012, 0xFF51}, {0x1000013, 0xFF52},
            {0x1000014, 0xFF53}, {0x1000015, 0xFF54}, {0x1000016, 0xFF55}, {0x1000017, 0xFF56},
            {qt_shift, 0xFFE1}, {qt_control, ks_for_qt_control}, {qt_meta, ks_for_qt_meta},
            {qt_alt, ks_alt_l}, {qt_alt_gr, ks_alt_r}, {0x1000024, 0xFFE5}, {0x1000025, 0xFF7F},
            {0x1000026, 0xFF14}, {0x1000053, 0xFFEB}, {0x1000054, 0xFFEC}, {0x1000055, 0xFF67},
            {0x1000056, 0xFFED}, {0x1000057, 0xFFEE}, {0x1000058, 0xFF6A}, {0x20, 0x20},
            {0x2C, 0x2C}, {0x2E, 0x2E}, {0x3D, 0xFFBD}, {0x2A, 0xFFAA},
            {0x2B, 0xFFAB}, {0x2D, 0xFFAD}, {0x2F, 0xFFAF},
        };
        // Both ranges are contiguous, so 0x1000030 gives 0xFFBE and 0x100003B gives 0xFFC9.
        for (uint32_t i = 0; i < 12; ++i)
            t[0x1000030 + i] = 0xFFBE + i;  // F1 .. F12
        return t;
    }();
    return table;
}

struct modifier {
    uint32_t qt_key, flag;
};
// AltGr carries the Ctrl and Alt flags together. Lookups by flag compare for equality, so mod_alt
// alone finds Alt and never AltGr.
const modifier g_modifiers[] = {
    {qt_shift, mod_shift}, {qt_control, mod_control}, {qt_alt, mod_alt},
    {qt_meta, mod_meta},   {qt_alt_gr, mod_control | mod_alt},
};

std::atomic<bool (*)()> g_right_alt_down{nullptr};
std::atomic<bool (*)(uint32_t, uint32_t)> g_gives_characters{nullptr};
// A swallowed dead key: the next key is tested again (every proxy).
std::atomic<bool> g_dead_key{false};

std::string hex(uint32_t v) {
    char s[16];
    snprintf(s, sizeof s, "%x", v);
    return s;
}

// Keysyms of keys that produce no text: function, cursor, editing and
// modifier keys. The keypad's digits and operators are text.
bool keysym_is_text(uint32_t keysym) {
    // 0xFF80 to 0xFFBD is the keypad block, and F1 starts right after it at 0xFFBE. A keysym
    // counted as text here is masked in the log, so widening the non-text ranges would expose
    // typed characters.
    if (keysym >= 0xFE00 && keysym <= 0xFFFF)
        return keysym >= 0xFF80 && keysym <= 0xFFBD;
    return keysym != 0 && keysym != 0x1007FF00;
}

// A key as the log may show it.
std::string shown_key(uint32_t method, uint32_t keysym) {
    return method != 0 || keysym_is_text(keysym) ? "***" : hex(keysym);
}

std::string modifier_names(uint32_t m) {
    if (m == 0)
        return "No modifier";
    static const char* names[] = {"|Shift", "|Ctrl", "|Alt", "|Meta", "|keypad", "|X11 Mode_switch"};
    std::string s;
    // Bits 25 to 30 match the names in order: 0x6000000 builds "|Shift|Ctrl", and the first bar is
    // cut off below. A mask with none of these bits set gives an empty string.
    for (int bit = 25; bit <= 30; ++bit)
        if (m & (1u << bit))
            s += names[bit - 25];
    return s.empty() ? s : s.substr(1);
}

uint32_t keysym_of_flag(uint32_t flag) {
    for (const modifier& m : g_modifiers)
        if (m.flag == flag)
            return qt_key_keysym(m.qt_key);
    return 0;
}

}  // namespace

void set_local_keyboard(const local_keyboard& k) {
    g_right_alt_down = k.right_alt_down;
    g_gives_characters = k.gives_characters;
}

uint32_t qt_key_keysym(uint32_t qt_key) {
    auto it = key_table().find(qt_key);
    return it == key_table().end() ? 0 : it->second;
}

// Ordinary characters give 0. That makes the result differ from the key's keysym in qt_key, which
// is what sends them down the Unicode path.
uint32_t character_keysym(uint32_t c) {
    switch (c) {
    case 0x09: return 0xFF09;
    case 0x0D: return 0xFF0D;
    case 0x20: return 0x20;
    case 0x08: return 0xFF08;
    case 0x7F: return 0xFFFF;
    default: return 0;
    }
}

uint32_t qt_modifier_flag(uint32_t qt_key) {
    for (const modifier& m : g_modifiers)
        if (m.qt_key == qt_key)
            return m.flag;
    return 0;
}

// ---------------------------------------------------------------------------
// input_proxy_impl

input_proxy_impl::input_proxy_impl(decoder* d) : m_decoder(d) {}

int32_t input_proxy_impl::add_ref() { return m_refc.add(1); }

int32_t input_proxy_impl::release() {
    // The count is kept in a local because destroy deletes the object before the return.
    const int32_t n = m_refc.add(-1);
    if (n == 0)
        destroy();
    return n;
}

// Hands out a handle of its own, so the caller can use the decoder after the lock is released,
// even while detach clears the member.
tovu::refc_obj<decoder> input_proxy_impl::attached() {
    tovu::rec_lock l(m_lock);
    return m_decoder;
}

bool input_proxy_impl::unicode_keys_active() {
    try {
        tovu::refc_obj<decoder> d = attached();
        return d && d->unicode_keys_active();
    } catch (...) {
        return false;
    }
}

// Hiding comes first because the key releases and set_visible still need the decoder. The handle
// gone is declared before the lock and so destroyed after it: if this was the last reference, the
// decoder is torn down without m_lock held.
void input_proxy_impl::detach() {
    visible(false);
    tovu::refc_obj<decoder> gone;
    tovu::rec_lock l(m_lock);
    std::swap(gone, m_decoder);
}

void input_proxy_impl::send_key(uint32_t method, bool pressed, uint32_t key) {
    if (debug_on(debug_decoder_in_kbd))
        g_raw_log.fmt_verbose("meth=%1% down=%2% key=0x%3%", method, pressed ? 1 : 0, shown_key(method, key));
    {
        tovu::rec_lock l(m_lock);
        // A non-empty vector means recording is on, since key_ioctl puts the start time in it
        // first. Events follow as triples of method, down and key, the layout print_recording
        // relies on.
        if (!m_recording.empty()) {
            m_recording.push_back(method);
            m_recording.push_back(pressed ? 1 : 0);
            m_recording.push_back(key);
        }
    }
    // The low flag bit is the direction and the rest the method: pressing a Unicode character
    // gives 1 * 2 + 1 = 3, which key splits back into 1 and true.
    this->key(key, method * 2 + (pressed ? 1 : 0));
}

// Exceptions are logged and stop here instead of reaching the host; with no decoder attached the
// event is dropped.
void input_proxy_impl::key(uint32_t key, uint32_t flags) {
    try {
        if (tovu::refc_obj<decoder> d = attached())
            d->key(flags / 2, (flags & 1) != 0, key);
    } catch (...) {
        g_raw_log.caught("key");
    }
}

void input_proxy_impl::mouse(const tovu_abi::Point& p, uint32_t mask) {
    try {
        if (tovu::refc_obj<decoder> d = attached())
            d->pointer(p, mask);
    } catch (...) {
        g_raw_log.caught("pointer");
    }
}

void input_proxy_impl::pointer(uint32_t mask) { mouse(m_last, mask); }

void input_proxy_impl::focus(bool on) {
    if (!on)
        release_all();
}

void input_proxy_impl::visible(bool on) {
    // Losing visibility implies losing focus, so held keys are released before the decoder is told
    // that it is hidden.
    if (!on)
        focus(false);
    try {
        if (tovu::refc_obj<decoder> d = attached())
            d->set_visible(on);
    } catch (...) {
        g_raw_log.caught("set_visible");
    }
}

void input_proxy_impl::mouse_event(int32_t type, const tovu_abi::Point& p, uint32_t value) {
    // Qt buttons (left 1, right 2, middle 4) to protocol bits (1, 4, 2).
    static const uint32_t qt_button[3] = {1, 4, 2};
    const uint32_t before = m_buttons;
    switch (type) {
    // The 1200 range changes modes and leaves the position alone. Held-buttons mode stays on once
    // set. The extra bits are added to later wheel, button and move events until another of these
    // types replaces them, while 1203 sends its own bit once, without them.
    case 1200: m_held_buttons = true; return;
    case 1201: m_extra = 0; return;
    case 1202: m_extra = 32; return;
    case 1203: pointer(m_buttons + 64); return;
    case 1204: m_extra = 160; return;
    case 31: {
        // Widened to 64 bits so that negating the smallest 32-bit value cannot overflow.
        const int64_t delta = int32_t(value);
        const int64_t d = delta < 0 ? -delta : delta;
        if (d == 0)
            return;
        // Rounds up to whole notches of 120: a delta of 120 gives (15 + 14) / 15 = 1 step, 121
        // gives (16 + 14) / 15 = 2, and even a delta of 1 gives one step. Each step is a press and
        // release of the wheel bit at the last known position; p is not used.
        const int64_t steps = ((d + 7) / 8 + 14) / 15;
        const uint32_t bit = delta > 0 ? 8 : 16;
        for (int64_t i = 0; i < steps; ++i) {
            pointer(m_buttons | bit | m_extra);
            pointer(m_buttons | m_extra);
        }
        return;
    }
    case 2:
    case 4:
        for (int b = 0; b < 3; ++b)
            if (value & qt_button[b])
                m_buttons |= 1u << b;
        break;
    case 3:
        // With left and right down (mask 5) and a value of 1, held-buttons mode keeps left and
        // clears right, leaving 1; otherwise left is cleared, leaving 4.
        for (int b = 0; b < 3; ++b) {
            const bool in_value = (value & qt_button[b]) != 0;
            // Held-buttons mode names the buttons still down, otherwise the
            // value names the released ones.
            if (m_held_buttons ? !in_value : in_value)
                m_buttons &= ~(1u << b);
        }
        break;
    case 5: break;
    default:
        m_last = p;
        g_mouse_log.fmt_verbose("unknown type %1%", type);
        return;
    }
    // Must be set before the pointer call, which sends m_last rather than p.
    m_last = p;
    if (debug_on(debug_decoder_in_mouse) && m_buttons != before)
        g_mouse_log.fmt_verbose("mask %1%", m_buttons);
    pointer(m_buttons | m_extra);
}

void input_proxy_impl::key_ioctl(int32_t code) {
    struct sequence {
        int32_t code;
        const char* line;
        std::vector<std::pair<uint32_t, bool>> keys;
    };
    static const sequence sequences[] = {
        {1300, "sending CAD seq", {{0xFFE3, true}, {0xFFE9, true}, {0xFFFF, true}, {0xFFFF, false}, {0xFFE9, false},
                                   {0xFFE3, false}}},
        {1301, "sending WIN lock seq", {{0xFFEB, true}, {0x6C, true}, {0x6C, false}, {0xFFEB, false}}},
        {1302, "sending WIN R seq", {{0xFFEB, true}, {0x72, true}, {0x72, false}, {0xFFEB, false}}},
        {1305, "seq recording start", {}},
        {1306, "seq recording stop", {}},
        {1307, "unpress", {}},
    };
    const sequence* s = nullptr;
    for (const sequence& q : sequences)
        if (q.code == code)
            s = &q;
    if (!s) {
        g_impl_log.fmt_verbose("unknown combo");
        return;
    }
    g_impl_log.fmt_verbose(s->line);
    // Lets go of held keys so they cannot combine with the sequence; for 1307 this is the whole
    // job. It also runs before a recording starts, keeping those releases out of it, and before
    // one stops, so that they are included.
    release_all();
    for (const auto& k : s->keys)
        send_key(0, k.second, k.first);
    if (code == 1305) {
        tovu::rec_lock l(m_lock);
        // The single start value switches recording on; a second start discards what was recorded
        // so far.
        m_recording.assign(1, uint32_t(tovu::absolute_time_t()));
    } else if (code == 1306) {
        print_recording();
    }
}

void input_proxy_impl::print_recording() {
    std::vector<uint32_t> r;
    {
        tovu::rec_lock l(m_lock);
        // Taking the vector away also ends the recording. What is left to print is then formatted
        // without holding the lock.
        r.swap(m_recording);
    }
    if (r.size() < 2)
        return;
    std::string all;
    // Index 0 is the start time, so the triples begin at 1.
    for (size_t i = 1; i + 3 <= r.size(); i += 3) {
        const uint32_t method = r[i], down = r[i + 1], key = r[i + 2];
        const std::string k = shown_key(method, key);
        // A masked key is quoted to stay a valid JSON string. Others appear there in decimal but
        // in hex in the line below, so 0xFFE3 is 65507 in the list.
        const std::string shown = k == "***" ? "\"***\"" : std::to_string(key);
        if (!all.empty())
            all += ",";
        all += "{\"method\":" + std::to_string(method) + ",\"down\":" + std::to_string(down) + ",\"key\":" + shown +
               "}";
        g_impl_log.fmt_verbose("method:%3% down:%2% key:0x%1%", k, down, method);
    }
    g_impl_log.fmt_verbose("recorded: [%1%]", all);
}

// ---------------------------------------------------------------------------
// input_proxy_qt

void input_proxy_qt::update_modifier(bool pressed, uint32_t modifiers, uint32_t flag) {
    // State is kept per keysym, so AltGr has an entry apart from Alt and Ctrl. A press needs all
    // bits of the flag set and a release needs all of them clear; the down state filters repeats,
    // so a held Shift is sent once.
    const uint32_t m = keysym_of_flag(flag);
    bool& down = m_modifiers[m];
    if (pressed) {
        if (down || (modifiers & flag) != flag)
            return;
        down = true;
        send_key(0, true, m);
        // When right Alt was seen, both Alt keysyms go down together, and the release below lifts
        // both and forgets the mark.
        if (m == ks_alt_l && m_right_alt)
            send_key(0, true, ks_alt_r);
    } else {
        if (!down || (modifiers & flag) != 0)
            return;
        down = false;
        send_key(0, false, m);
        if (m == ks_alt_l && m_right_alt) {
            send_key(0, false, ks_alt_r);
            m_right_alt = false;
        }
    }
}

void input_proxy_qt::sync_modifiers(uint32_t modifiers, bool pressed) {
    // Catches up on modifiers whose own events were missed. If Shift went down while another
    // window had focus, the next key press carrying 0x2000000 first sends 0xFFE1. A press only
    // adds modifiers and a release only lifts them.
    for (uint32_t flag : {uint32_t(mod_shift), uint32_t(mod_control), uint32_t(mod_alt), uint32_t(mod_meta)})
        update_modifier(pressed, modifiers, flag);
}

void input_proxy_qt::release_all() {
    // Also reached from the codec thread, through detach.
    tovu::rec_lock l(m_lock);
    // The bookkeeping is emptied before anything is sent. Ordinary keys are released before
    // modifiers, and keys sent as Unicode are just forgotten, because they are sent without a
    // release.
    std::map<int32_t, uint32_t> pressed;
    pressed.swap(m_pressed);
    m_unicode.clear();
    for (const auto& k : pressed)
        send_key(0, false, k.second);
    std::map<uint32_t, bool> modifiers;
    modifiers.swap(m_modifiers);
    for (const auto& m : modifiers) {
        if (m.second)
            send_key(0, false, m.first);
        if (m.first == ks_alt_l && m_right_alt) {
            send_key(0, false, ks_alt_r);
            m_right_alt = false;
        }
    }
}

void input_proxy_qt::qt_key(int32_t type, int32_t key, uint32_t modifiers, uint32_t code_point, int32_t native_key,
                            int32_t native_modifiers) {
    if (type >= 1300 && type <= 1302) {
        key_ioctl(type);
        return;
    }
    if (type != 6 && type != 7) {
        g_qt_log.fmt_verbose("unknown type %1%", type);
        return;
    }
    tovu::rec_lock l(m_lock);
    const bool pressed = type == 6;
    const bool debug = debug_on(debug_decoder_in_kbd);
    const uint32_t k = uint32_t(key);
    uint32_t c = code_point;

    // While a dead key is pending, the next key is tested too, except Shift, Alt and Meta, which
    // may be needed to type it. A press that gives no characters is swallowed; the first tested
    // press that does give some ends the state. Releases leave it unchanged.
    if (k == qt_unknown || (g_dead_key && k != qt_shift && k != qt_alt && k != qt_meta)) {
        auto gives = g_gives_characters.load();
        // Without a layout to ask, nothing counts as a dead key.
        const bool characters = !gives || gives(uint32_t(native_key), uint32_t(native_modifiers));
        if (!characters && pressed) {
            g_dead_key = true;
            if (debug)
                g_qt_log.fmt_verbose("eated dead key");
            return;
        }
        if (pressed)
            g_dead_key = false;
    }

    const uint32_t table_keysym = qt_key_keysym(k);
    uint32_t K = table_keysym ? table_keysym : k;
    uint32_t W = character_keysym(c);
    if (W && debug)
        g_map_log.fmt_verbose("wchar 0x%1% -> rfb 0x%2%", shown_key(0, c), hex(W));
    const uint32_t F = qt_modifier_flag(k);
    if (debug) {
        // A character key's Qt key, keysym, character and native code are
        // what was typed.
        const bool text = k < 0x1000000 || keysym_is_text(K);
        const std::string masked = "***";
        g_qt_log.fmt_verbose("push down=%1% key=0x%2%(0x%3%)(0x%7%) modifiers=%4% wchar=0x%5%(0x%6%)", pressed ? 1 : 0,
                             text ? masked : hex(k), text ? masked : hex(K), modifier_names(modifiers),
                             c ? masked : hex(c), shown_key(0, W), text ? masked : hex(uint32_t(native_key)));
    }

    if (F) {
        if (debug)
            g_qt_log.fmt_verbose("modifier key");
        // Has to run before update_modifier, which reads m_right_alt to decide whether the second
        // Alt keysym is sent.
        if (k == qt_alt && pressed && !(m_options & 1)) {
            auto right_alt = g_right_alt_down.load();
            if (right_alt && right_alt())
                m_right_alt = true;
        }
        update_modifier(pressed, pressed ? F : 0, F);
        return;
    }
    // A bare Tab character without a key code stops here; otherwise the injected-key step below
    // would send it.
    if (W == ks_tab && pressed && K == 0 && k == 0) {
        if (debug)
            g_qt_log.fmt_verbose("ignore");
        return;
    }
    // Control characters are not sent as Unicode: Ctrl+C arrives with character 3 and goes out as
    // the keysym of C. W was worked out earlier, so an injected Enter still has its keysym.
    if (c == 0x7F || c < 0x20 || (c >= 0x80 && c <= 0x9F)) {
        if (c && debug)
            g_qt_log.fmt_verbose("control");
        c = 0;
    }
    // Making W equal to K closes the Unicode branch below, so the key goes out as a keysym.
    if (c != 0 && !unicode_keys_active()) {
        W = K;
        if (debug)
            g_qt_log.fmt_verbose("remote key");
    }
    if (k == 0 && W != 0) {
        K = W;
        if (debug)
            g_qt_log.fmt_verbose("injected key");
    }
    // Modifiers go down before the key here and come up after it on release, so the key is seen
    // with them held.
    if (pressed)
        sync_modifiers(modifiers, true);
    if (K == 0) {
        if (!pressed)
            sync_modifiers(modifiers, false);
        return;
    }
    if (!pressed) {
        if (m_unicode.count(key)) {
            if (debug)
                g_qt_log.fmt_verbose("ignored");
        } else {
            uint32_t sent = 0;
            // Releases the keysym sent at the press instead of working it out again: if Shift is
            // let go before A, the press was 0x41 and the release must be too.
            auto it = m_pressed.find(key);
            if (it != m_pressed.end()) {
                sent = it->second;
                m_pressed.erase(it);
            }
            send_key(0, false, sent);
        }
        m_unicode.erase(key);
        sync_modifiers(modifiers, false);
        return;
    }
    // For an unshifted A key, K is 0x41, W is 0 and c is 0x61, so the character 0x61 is sent.
    // Space has W and K both 0x20 and stays a keysym. The key is remembered so that its release is
    // swallowed.
    if (W != K && c != 0) {
        send_key(1, true, c);
        m_unicode.insert(key);
        return;
    }
    if (W == K && debug)
        g_qt_log.fmt_verbose("not sending unicode");
    uint32_t S = K;
    // Qt names letter keys by their capitals, so 0x41 without Shift becomes 0x61.
    if (K >= 0x41 && K <= 0x5A && !(modifiers & mod_shift))
        S += 0x20;
    send_key(0, true, S);
    m_pressed[key] = S;
}

}  // namespace vexa
