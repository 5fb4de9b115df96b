// The viewer's input proxy: the input interface handed to the host with
// back buffer 0. It turns the host's Qt-style key and mouse events into the
// protocol's key events (keysym or Unicode character) and pointer events,
// keeps track of what it pressed on the sharing side so that focus loss,
// hiding or "unpress" let everything go, and sends the fixed key sequences.
//
// Modifiers: on a Linux viewer Qt's Control is the Ctrl key and Qt's Meta
// the Meta/Super key, so Control goes out as Control_L and Meta as Meta_L.
// (A macOS host reports Command as Control and Control as Meta; there the
// two are swapped so that Command still arrives as Meta_L.)
//
// Typed text never reaches the log: key lines of the debug areas and the
// printed key recording show character keys as "***".
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugins/desktop/vexa/decoder.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/threads.h"

namespace vexa {

// What the proxy asks of the local keyboard; a platform stand-in fills it.
struct local_keyboard {
    // Whether the right Alt (Option) key is down now.
    bool (*right_alt_down)() = nullptr;
    // Whether a key-down of the native key code with the native modifier
    // flags gives characters in the current layout (the dead-key test).
    bool (*gives_characters)(uint32_t native_key, uint32_t native_modifiers) = nullptr;
};
// Without one, no key is taken for a dead key and right Alt is never seen.
void set_local_keyboard(const local_keyboard& k);

// Qt key -> keysym (0 when the table has none), character -> keysym, and
// the modifier flag of a Qt modifier key (0 for any other key).
uint32_t qt_key_keysym(uint32_t qt_key);
uint32_t character_keysym(uint32_t c);
uint32_t qt_modifier_flag(uint32_t qt_key);

class input_proxy_impl : public decoder::input_proxy, public tovu::refc_obj_class {
public:
    explicit input_proxy_impl(decoder* d);

    int32_t add_ref() override;
    int32_t release() override;
    int32_t version() override { return 5; }
    void mouse(const tovu_abi::Point& p, uint32_t mask) override;
    void key(uint32_t key, uint32_t flags) override;
    void visible(bool on) override;
    void focus(bool on) override;
    // Slot 7: the decoder is gone.
    void reserved_7() override { detach(); }
    void reserved_8() override {}
    void mouse_event(int32_t type, const tovu_abi::Point& p, uint32_t value) override;
    void key_ioctl(int32_t code) override;
    void reserved_11() override {}
    void reserved_13() override {}
    void destroy() override { delete this; }

    void detach();
    // The sharing side's encoder flags; bit 0 turns the right-Alt rule off.
    void set_options(uint32_t options) { m_options = options; }
    virtual void release_all() {}

    // Method 0 keysym, 1 Unicode character.
    void send_key(uint32_t method, bool pressed, uint32_t key);

protected:
    ~input_proxy_impl() override = default;
    tovu::refc_obj<decoder> attached();
    bool unicode_keys_active();

    std::atomic<uint32_t> m_options{0};
    // Guards the decoder handle, the recording and the key bookkeeping.
    tovu::rec_mutex m_lock;

private:
    void pointer(uint32_t mask);
    void print_recording();

    std::vector<uint32_t> m_recording;
    tovu::refc_obj<decoder> m_decoder;
    uint32_t m_buttons = 0;
    bool m_held_buttons = false;
    uint32_t m_extra = 0;
    tovu_abi::Point m_last{0, 0};
};

class input_proxy_qt final : public input_proxy_impl {
public:
    using input_proxy_impl::input_proxy_impl;

    void qt_key(int32_t type, int32_t key, uint32_t modifiers, uint32_t code_point, int32_t native_key,
                int32_t native_modifiers) override;
    void qt_key_plain(int32_t type, int32_t key, uint32_t modifiers, uint32_t code_point) {
        qt_key(type, key, modifiers, code_point, -1, -1);
    }
    void release_all() override;

private:
    ~input_proxy_qt() override = default;
    void update_modifier(bool pressed, uint32_t modifiers, uint32_t flag);
    void sync_modifiers(uint32_t modifiers, bool pressed);

    std::map<uint32_t, bool> m_modifiers;
    std::map<int32_t, uint32_t> m_pressed;
    std::set<int32_t> m_unicode;
    bool m_right_alt = false;
};

}  // namespace vexa
