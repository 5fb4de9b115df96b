// Keyboard injection: the viewer's keysyms and Unicode characters become
// presses of the shared desktop's keys. Key codes and modifier flags are
// those of a Mac keyboard (the viewers' protocol and key tables are built
// on them); the stand-in's table turns each key code into an X keycode.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "plugins/desktop/x11/input_injector.h"

namespace desktop {

enum : uint64_t {
    flag_caps_lock = 0x10000,
    flag_shift = 0x20000,
    flag_control = 0x40000,
    flag_option = 0x80000,
    flag_command = 0x100000,
    flag_secondary_fn = 0x800000,
};

constexpr uint16_t no_key = 0xFFFF;

struct modifier_key {
    uint64_t flag;
    uint16_t key_code;
    uint32_t layout_modifiers;  // platform::input_injector::modifier bits
};
extern const modifier_key modifier_keys[5];

// The key code of a keysym's low 16 bits, or no_key.
uint16_t keysym_key_code(uint32_t keysym);
// The X keycode of a key code (evdev numbering), or 0.
uint32_t x_keycode(uint16_t key_code);

class keyboard {
public:
    explicit keyboard(platform::input_injector* input);
    // type 0: key is a keysym; type 1: a Unicode code point typed as one
    // press and release. Events are injected one at a time in call order.
    void key_event(bool pressed, uint32_t type, uint32_t key);
    uint64_t modifier_state() const { return m_state; }
    // The key code typing the UTF-16 unit on the active layout; *flags holds
    // the current modifiers on entry and those to hold on return.
    uint16_t key_map(uint16_t unit, uint64_t* flags);
    // Milliseconds to let the desktop take a modifier change.
    int32_t modifier_pause_ms = 50;

private:
    void send_key_modifiers(uint64_t flags);
    void type_on_spare_key(uint32_t code_point);
    void inject(uint16_t key_code, bool down);
    typedef std::map<uint16_t, std::map<uint64_t, uint16_t>> char_map;
    void scan(char_map& m);

    platform::input_injector* m_input;
    uint64_t m_state = 0;
};

namespace keys {
// The character that the local layout gives for an X keycode under an X
// modifier state (viewing side); false when it gives none (a dead key).
bool translate(uint16_t key_code, uint32_t modifiers, uint32_t* dead_key_state, bool key_down, uint32_t* character);
bool translate(bool pressed, uint32_t modifiers, uint32_t key_code, uint32_t* character);
}  // namespace keys

}  // namespace desktop
