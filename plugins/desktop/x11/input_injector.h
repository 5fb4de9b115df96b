// Synthetic pointer and key events on the local desktop, the keyboard's lock
// state and the layout's translation of a key under modifiers.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class input_injector {
public:
    enum modifier : uint32_t { mod_shift = 1, mod_lock = 2, mod_control = 4, mod_level3 = 8 };
    virtual ~input_injector() = default;
    // Moves to (x, y) in desktop coordinates and brings the three buttons
    // to the given state.
    virtual bool pointer(int32_t x, int32_t y, bool left, bool right, bool middle) = 0;
    // Positive steps scroll up.
    virtual void wheel(int32_t steps) = 0;
    virtual bool key(uint32_t keycode, bool down) = 0;
    virtual bool caps_lock() = 0;
    // Names the active layout; changes when the layout does.
    virtual std::string layout_id() = 0;
    // The character the key gives under the modifiers on the active layout
    // (0 when none).
    virtual uint32_t translate(uint32_t keycode, uint32_t modifiers) = 0;
    // Makes sure the layout of layout_id() is the one translate reads.
    virtual void reload_layout() = 0;
    // A keycode that types the character on every level, for a character
    // no key of the layout gives: a keycode without symbols is given it
    // for as long as this injector lives (the least recently used one is
    // given anew when none is left). 0 when there is none.
    virtual uint32_t spare_keycode(uint32_t) { return 0; }
};

std::unique_ptr<input_injector> make_x11_input_injector(const std::string& display);

}  // namespace platform
