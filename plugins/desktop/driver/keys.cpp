/*
 * Turns keysyms and Unicode characters into key presses on the shared desktop, by way of Mac key
 * codes that a second table maps to X keycodes. A keysym either changes the tracked modifier flags
 * or is looked up in a fixed table. A character is looked up in a map scanned from the active
 * layout: the modifiers it needs are held for one tap and then put back, and a character the map
 * lacks goes on a spare key. key_event holds a process-wide mutex for the whole event, while the
 * scanned maps are shared under a lock of their own. The keys namespace works the other way, from
 * a local X keycode to a character.
 */
#include "plugins/desktop/driver/keys.h"

#include <X11/keysym.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "plugins/desktop/vexa/codec_thread.h"
#include "tovu-rpt/log.h"

namespace desktop {
namespace {

// Command is Ctrl on the shared Linux desktop and Option the third-level
// chooser (README.md); Control takes the right Ctrl so that both can be held.
const uint32_t left_ctrl = 37, right_ctrl = 105, left_shift = 50, caps = 66, level3 = 92;

// Every character in keysyms gets the same code, so "Aa" sends both 'A' and 'a' to key 0; the
// shift level is not recorded here.
struct char_row {
    const char* keysyms;
    uint16_t code;
};
const char_row char_rows[] = {
    {"Aa", 0},  {"Bb", 11}, {"Cc", 8},  {"Dd", 2},  {"Ee", 14}, {"Ff", 3},  {"Gg", 5},  {"Hh", 4},
    {"Ii", 34}, {"Jj", 38}, {"Kk", 40}, {"Ll", 37}, {"Mm", 46}, {"Nn", 45}, {"Oo", 31}, {"Pp", 35},
    {"Qq", 12}, {"Rr", 15}, {"Ss", 1},  {"Tt", 17}, {"Uu", 32}, {"Vv", 9},  {"Ww", 13}, {"Xx", 7},
    {"Yy", 16}, {"Zz", 6},  {"0)", 29}, {"1!", 18}, {"2@", 19}, {"3#", 20}, {"4$", 21}, {"5%", 23},
    {"6^", 22}, {"7&", 26}, {"8*", 28}, {"9(", 25}, {"-_", 27}, {"=+", 24}, {"`~", 50}, {"[{", 33},
    {"]}", 30}, {";:", 41}, {"'\"", 39}, {",<", 43}, {".>", 47}, {"/?", 44}, {"\\|", 42}, {"\x19", 48},
    {" ", 49},
};

struct function_row {
    uint32_t keysym;
    uint16_t code;
};
// The Shift, Control, Alt, Meta, Super and Caps Lock rows serve direct callers of keysym_key_code:
// key_event handles those keysyms before it reaches the table.
const function_row function_rows[] = {
    {XK_Return, 36},   {XK_Delete, 117},     {XK_Tab, 48},        {XK_Escape, 53},     {XK_Caps_Lock, 57},
    {XK_Num_Lock, 71}, {XK_Scroll_Lock, 107}, {XK_Pause, 113},    {XK_BackSpace, 51},  {XK_Insert, 114},
    {XK_Up, 126},      {XK_Down, 125},       {XK_Left, 123},      {XK_Right, 124},     {XK_Page_Up, 116},
    {XK_Page_Down, 121}, {XK_Home, 115},     {XK_End, 119},       {XK_KP_0, 82},       {XK_KP_1, 83},
    {XK_KP_2, 84},     {XK_KP_3, 85},        {XK_KP_4, 86},       {XK_KP_5, 87},       {XK_KP_6, 88},
    {XK_KP_7, 89},     {XK_KP_8, 91},        {XK_KP_9, 92},       {XK_KP_Enter, 76},   {XK_KP_Decimal, 65},
    {XK_KP_Add, 69},   {XK_KP_Subtract, 78}, {XK_KP_Multiply, 67}, {XK_KP_Divide, 75}, {XK_F1, 122},
    {XK_F2, 120},      {XK_F3, 99},          {XK_F4, 118},        {XK_F5, 96},         {XK_F6, 97},
    {XK_F7, 98},       {XK_F8, 100},         {XK_F9, 101},        {XK_F10, 109},       {XK_F11, 103},
    {XK_F12, 111},     {XK_Alt_L, 55},       {XK_Alt_R, 55},      {XK_Shift_L, 56},    {XK_Shift_R, 56},
    {XK_Meta_L, 58},   {XK_Meta_R, 58},      {XK_Super_L, 58},    {XK_Super_R, 58},    {XK_Control_L, 59},
    {XK_Control_R, 59},
};
static_assert(sizeof function_rows / sizeof function_rows[0] == 56, "56 function-key rows");

// Mac virtual key code -> evdev X keycode; 0 where the key has none.
const uint8_t x_keycodes[128] = {
    38, 39, 40, 41, 43, 42, 52, 53, 54, 55, 94, 56, 24, 25, 26, 27,           // 0-15
    29, 28, 10, 11, 12, 13, 15, 14, 21, 18, 16, 20, 17, 19, 35, 32,           // 16-31
    30, 34, 31, 33, 36, 46, 44, 48, 45, 47, 51, 59, 61, 57, 58, 60,           // 32-47
    23, 65, 49, 22, 0, 9, 0, left_ctrl, left_shift, caps, level3, right_ctrl, 0, 0, 0, 0,  // 48-63
    0, 91, 0, 63, 0, 86, 0, 77, 0, 0, 0, 106, 104, 0, 82, 0,                  // 64-79
    0, 0, 90, 87, 88, 89, 83, 84, 85, 79, 0, 80, 81, 0, 0, 0,                 // 80-95
    71, 72, 73, 69, 74, 75, 0, 95, 0, 0, 0, 78, 0, 76, 0, 96,                 // 96-111
    0, 127, 118, 110, 112, 119, 70, 115, 68, 117, 67, 113, 114, 116, 111, 0,  // 112-127
};

// One entry per 16-bit value, so a masked keysym can index it without a range check. call_once
// lets several threads ask for it first at the same time, and the table is only read afterwards.
uint16_t* keysym_table() {
    static std::unique_ptr<uint16_t[]> table;
    static std::once_flag once;
    std::call_once(once, [] {
        table.reset(new uint16_t[65536]);
        // Zero cannot mark an empty entry, because 0 is the real code of the "Aa" key.
        for (size_t i = 0; i < 65536; ++i)
            table[i] = no_key;
        for (const auto& r : char_rows)
            for (const char* k = r.keysyms; *k; ++k)
                table[uint8_t(*k)] = r.code;
        for (const auto& r : function_rows)
            table[r.keysym & 0xFFFF] = r.code;
    });
    return table.get();
}

// Key injection is one queue for the whole process: events of several
// drivers never interleave.
std::mutex& injection_queue() {
    // The lock is not recursive: key_event takes it, and the helpers it calls must not take it
    // again.
    static std::mutex m;
    return m;
}

// Guards layout_key_maps, including the scan that fills one of its entries.
std::mutex& layouts_lock() {
    static std::mutex m;
    return m;
}
// Layout id -> UTF-16 unit -> modifier flags -> key code, shared by all keyboard objects. The map
// is allocated once and never freed, so it stays valid while other statics are destroyed at exit.
std::map<std::string, std::map<uint16_t, std::map<uint64_t, uint16_t>>>& layout_key_maps() {
    static auto* maps = new std::map<std::string, std::map<uint16_t, std::map<uint64_t, uint16_t>>>;
    return *maps;
}

// Bit i of n selects row i of modifier_keys, so n = 3 gives Command and Shift, 0x120000.
// Reordering those rows changes what each n means.
uint64_t combination_flags(int n) {
    uint64_t f = 0;
    for (int i = 0; i < 5; ++i)
        if (n & (1 << i))
            f |= modifier_keys[i].flag;
    return f;
}

// The flag names in the order of the log line.
struct flag_name {
    uint64_t bit;
    const char* name;
};
const flag_name flag_names[] = {
    {0x10000, "AlphaShift"}, {0x20000, "Shift"},         {0x40000, "Control"},    {0x80000, "Alternate"},
    {0x100000, "Command"},   {0x400000, "Help"},         {0x800000, "SecondaryFn"}, {0x200000, "NumericPad"},
    {0x100, "NonCoalesced"},
};

// The buffer is used twice: names takes its copy of the full value before the unnamed remainder
// overwrites it. The format then prints the second argument first, so 0x20000 logs as "flags:
// 20000 Shift rest: 0".
void log_flags(const tovu::fmt_dbg& log, uint64_t flags) {
    char hex[24];
    snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(flags));
    std::string names = hex;
    for (const auto& n : flag_names)
        if (flags & n.bit)
            names += std::string(" ") + n.name;
    snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(flags & ~uint64_t(0xFF1B00)));
    log.fmt_verbose("flags: %2% rest: %1%", hex, names);
}

std::string hex(uint64_t v) {
    char b[24];
    snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

}  // namespace

// The row order matters twice: it gives the bit numbers for combination_flags and the order in
// which send_key_modifiers sends its events. Command and Control look the same to the layout
// (mod_control) but press different keys, 55 and 59, which become the left and right Ctrl.
const modifier_key modifier_keys[5] = {
    {flag_command, 55, platform::input_injector::mod_control},
    {flag_shift, 56, platform::input_injector::mod_shift},
    {flag_option, 58, platform::input_injector::mod_level3},
    {flag_control, 59, platform::input_injector::mod_control},
    {flag_caps_lock, 57, platform::input_injector::mod_lock},
};

uint16_t keysym_key_code(uint32_t keysym) { return keysym_table()[keysym & 0xFFFF]; }

// Codes from 128 up, no_key among them, give 0 just like unused entries, so callers need only the
// one test for "no such key".
uint32_t x_keycode(uint16_t key_code) { return key_code < 128 ? x_keycodes[key_code] : 0; }

// The injector is borrowed and must outlive this object. Building the table here spares the first
// key event that work.
keyboard::keyboard(platform::input_injector* input) : m_input(input) {
    keysym_table();
    static const tovu::fmt_dbg log("linux_input");
    log.fmt_verbose("using XTest");
}

// For type 1, pressed is only logged: each call types the character once, press and release
// together. For type 0 the caller sends both halves itself.
void keyboard::key_event(bool pressed, uint32_t type, uint32_t key) {
    // Neither keys nor characters are logged: they are what the viewer types.
    static const tovu::fmt_dbg log("keyboard");
    static const tovu::fmt_dbg flags_log("linux_input");
    const bool area = vexa::debug_on(vexa::debug_encoder_out_kbd);
    // Held to the end of the event, including any modifier pause, so another driver's key cannot
    // land between a modifier and the key it is meant for.
    std::lock_guard<std::mutex> queue(injection_queue());
    if (area)
        log.fmt_verbose("received keyboard event type:%1% pressed:%2%", type, pressed ? "down" : "up");
    // Caps Lock is read from the desktop at each event instead of being tracked, which is why its
    // keysyms are skipped below.
    const uint64_t system = m_input->caps_lock() ? uint64_t(flag_caps_lock) : 0;
    log_flags(flags_log, system);
    m_state = (m_state & ~uint64_t(flag_caps_lock)) | system;
    const uint64_t s = m_state;
    if (type == 0) {
        uint64_t bit = 0;
        switch (key) {
        case XK_Shift_L: case XK_Shift_R: bit = flag_shift; break;
        case XK_Control_L: case XK_Control_R: bit = flag_control; break;
        case XK_Meta_L: case XK_Meta_R: case XK_Super_L: case XK_Super_R: bit = flag_command; break;
        case XK_Alt_L: case XK_Alt_R: bit = flag_option; break;
        // No row of modifier_keys has this flag, so no key is pressed for it; only m_state
        // remembers it.
        case XK_Hyper_L: case XK_Hyper_R: bit = flag_secondary_fn; break;
        case XK_Caps_Lock: case XK_Shift_Lock:
            log.fmt_verbose("skipping caps lock");
            return;
        default: break;
        }
        if (bit) {
            send_key_modifiers(pressed ? (s | bit) : (s & ~bit));
            return;
        }
        const uint16_t code = keysym_key_code(key);
        if (code == no_key) {
            log.fmt_verbose("no mapping for key");
            return;
        }
        inject(code, pressed);
    } else if (type == 1) {
        // Surrogate values are not characters by themselves, and values past 0x10FFFF do not exist
        // in Unicode.
        if (key > 0x10FFFF || (key >= 0xD800 && key <= 0xDFFF)) {
            log.fmt_verbose("utf16 not found");
            return;
        }
        // Only the first unit is looked up on the layout: a character
        // outside the basic plane is a surrogate there, not found, and
        // typed on a spare key.
        const uint16_t unit = key > 0xFFFF ? uint16_t(0xD800 + ((key - 0x10000) >> 10)) : uint16_t(key);
        const uint64_t cur = m_state;
        uint64_t mods = cur;
        // mods goes in as the held modifiers and comes back as those the key needs. On a miss it
        // is unchanged, and the spare key is typed without touching any modifier.
        const uint16_t code = key_map(unit, &mods);
        if (code == no_key) {
            type_on_spare_key(key);
            return;
        }
        if (mods != cur) {
            if (area)
                log.fmt_verbose("modifiers cur:%1% new %2%", hex(cur), hex(mods));
            // If nothing is held and the key needs Shift, mods is 0x20000: Shift goes down, the
            // key is tapped, and the second call below lifts Shift again.
            send_key_modifiers(mods);
        }
        inject(code, true);
        inject(code, false);
        if (mods != cur) {
            if (area)
                log.fmt_verbose("releasing modifiers");
            // Goes back to what the viewer holds, not to zero, so a modifier dropped for this one
            // character is pressed again.
            send_key_modifiers(cur);
        }
    }
}

// A character that no key of the layout gives directly ("é" on a US or a
// German keyboard, where only a dead key composes it): a spare keycode
// carries it on every level, so it types as it is with whatever modifiers
// are held, on any layout and without the desktop's compose rules.
void keyboard::type_on_spare_key(uint32_t code_point) {
    static const tovu::fmt_dbg log("keyboard");
    // Control characters are keys' business (keysyms), not text.
    const bool control = code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0);
    // Zero stands for both a control character and no spare key available, so one test covers the
    // two.
    const uint32_t x = control ? 0 : m_input->spare_keycode(code_point);
    if (!x) {
        log.fmt_verbose("unicode not found");
        return;
    }
    if (vexa::debug_on(vexa::debug_encoder_out_kbd))
        log.fmt_verbose("spare key");
    // A failed press short-circuits the test, and then no release is sent.
    if (!m_input->key(x, true) || !m_input->key(x, false))
        log.fmt_verbose("key injection failed");
}

// Moves the desktop from m_state to flags, sending an event only for rows that differ. Going from
// Shift (0x20000) to Command (0x100000) presses Command first and then releases Shift, since the
// rows are walked in table order.
void keyboard::send_key_modifiers(uint64_t flags) {
    static const tovu::fmt_dbg log("send_key_modifiers");
    static const tovu::fmt_dbg flags_log("linux_input");
    log.fmt_verbose("new modifiers: %1%", hex(flags));
    log_flags(flags_log, flags);
    bool changed = false;
    for (const auto& row : modifier_keys) {
        const bool want = (flags & row.flag) != 0;
        const uint64_t before = m_state;
        // Updated before inject, whose log line prints m_state as it stands with this event.
        m_state = want ? (m_state | row.flag) : (m_state & ~row.flag);
        if (m_state == before)
            continue;
        changed = true;
        if (vexa::debug_on(vexa::debug_encoder_out_kbd))
            log.fmt_verbose("%2% modifier: %1%", hex(row.flag), want ? "setting" : "removing");
        inject(row.key_code, want);
    }
    // One pause covers all the changes of this call, and none is made if nothing changed. A
    // character that needs other modifiers waits twice, 100 ms at the default setting.
    if (changed && modifier_pause_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(modifier_pause_ms));
    // The loop covers only the five table flags; this also stores the others, such as
    // flag_secondary_fn.
    m_state = flags;
}

void keyboard::inject(uint16_t key_code, bool down) {
    static const tovu::fmt_dbg log("inject");
    if (vexa::debug_on(vexa::debug_encoder_out_kbd))
        log.fmt_verbose("down:%1% flags:%2%", down ? 1 : 0, hex(m_state));
    const uint32_t x = x_keycode(key_code);
    // A failure is only logged, and callers go on as if the key had been sent. The test is on the
    // X keycode because key code 0 is a valid key.
    if (!x || !m_input->key(x, down))
        log.fmt_verbose("key injection failed");
}

// Asks the layout what each key gives under all 32 modifier combinations and stores the answers in
// reverse, from character to key. key_map calls it with layouts_lock held.
void keyboard::scan(char_map& m) {
    m_input->reload_layout();
    for (int n = 0; n < 32; ++n) {
        const uint64_t flags = combination_flags(n);
        uint32_t mods = 0;
        for (int i = 0; i < 5; ++i)
            if (n & (1 << i))
                mods |= modifier_keys[i].layout_modifiers;
        for (uint16_t code = 0; code < 256; ++code) {
            const uint32_t x = x_keycode(code);
            if (!x)
                continue;
            const uint32_t c = m_input->translate(x, mods);
            // Drops control characters and 0, which means no character, as well as anything too
            // large for the map's 16-bit key.
            if (c < 0x20 || c == 0x7F || c > 0xFFFF)
                continue;
            auto& by_flags = m[uint16_t(c)];
            by_flags.emplace(flags, code);  // the lowest key code wins
        }
    }
}

// Prefers the modifiers already held, then small changes to them, then any combination that works.
// *flags is written only when a key is found.
uint16_t keyboard::key_map(uint16_t unit, uint64_t* flags) {
    std::lock_guard<std::mutex> l(layouts_lock());
    const std::string id = m_input->layout_id();
    char_map& m = layout_key_maps()[id];
    // An empty map means this layout id has not been scanned yet. A new id gets its own map, and
    // one seen before is reused without a scan.
    if (m.empty()) {
        if (vexa::debug_on(vexa::debug_encoder_out_kbd))
            tovu::fmt_dbg("key_map").fmt_verbose("scanning keyboard %1%", id);
        scan(m);
    }
    const auto it = m.find(unit);
    if (it == m.end())
        return no_key;
    const auto& by = it->second;
    uint64_t f = *flags;
    auto pick = [&](uint64_t want) -> uint16_t {
        const auto k = by.find(want);
        if (k == by.end())
            return no_key;
        *flags = want;
        return k->second;
    };
    uint16_t code = pick(f);
    if (code != no_key)
        return code;
    // With Caps Lock on, a letter key may give 'A' where 'a' is wanted; adding Shift can undo that
    // without touching the lock.
    if ((f & flag_caps_lock) && (code = pick(f | flag_shift)) != no_key)
        return code;
    // If Shift is held and the character sits on the unshifted level, as '1' does on a US layout,
    // Shift is lifted for the tap.
    if ((f & flag_shift) && (code = pick(f & ~uint64_t(flag_shift))) != no_key)
        return code;
    // Caps Lock is bit 4, so the sixteen combinations without it are tried before those with it.
    for (int n = 0; n < 32; ++n)
        if ((code = pick(combination_flags(n))) != no_key)
            return code;
    return no_key;
}

namespace keys {

namespace {

// The viewer's own display, opened once. No lock of ours is held while it
// opens or while it translates: Xlib takes its display lock inside, and the
// injector's calls are serialized on its own thread.
platform::input_injector* local_display() {
    typedef std::unique_ptr<platform::input_injector> injector_ptr;
    // The outcome is kept for the life of the process: after a failure the null pointer stays, and
    // no later call tries to open the display again.
    static const injector_ptr local = []() -> injector_ptr {
        try {
            injector_ptr made = platform::make_x11_input_injector("");
            made->reload_layout();
            return made;
        } catch (...) {
            tovu::errlog("keys").caught("make_x11_input_injector");
            return nullptr;
        }
    }();
    return local.get();
}

}  // namespace

// key_code is already an X keycode here and skips the Mac table. Modifier bits other than the four
// tested are ignored, as are the dead-key state and the down flag.
bool translate(uint16_t key_code, uint32_t modifiers, uint32_t*, bool, uint32_t* character) {
    platform::input_injector* local = local_display();
    *character = 0;
    if (!local)
        return false;
    uint32_t mods = 0;
    if (modifiers & 1)  // ShiftMask
        mods |= platform::input_injector::mod_shift;
    if (modifiers & 2)  // LockMask
        mods |= platform::input_injector::mod_lock;
    if (modifiers & 4)  // ControlMask
        mods |= platform::input_injector::mod_control;
    if (modifiers & 0x80)  // Mod5Mask, the third level
        mods |= platform::input_injector::mod_level3;
    // A character beyond 0xFFFF is reported as its high surrogate alone: 0x1F600 gives 0xD83D.
    const uint32_t c = local->translate(key_code, mods);
    *character = c > 0xFFFF ? uint32_t(0xD800 + ((c - 0x10000) >> 10)) : c;
    return c != 0;
}

// The key code is cut to 16 bits, and presses and releases translate alike. The static state only
// fills the parameter; the overload above does not read it.
bool translate(bool, uint32_t modifiers, uint32_t key_code, uint32_t* character) {
    static uint32_t dead_key_state = 0;
    return translate(uint16_t(key_code), modifiers, &dead_key_state, true, character);
}

}  // namespace keys

}  // namespace desktop
