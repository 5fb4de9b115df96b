// A viewer's key events and clipboard text, from its bytes through the
// encoder and the desktop driver's keyboard and clipboard down to the calls
// the X stand-ins get. Every key reaching X must be a keycode X has, and
// every text one the clipboard takes.
//
// data[0]: bit 0 unicode keys, bit 1 unicode clipboard, bit 2 zip
// clipboard, bit 3 the lock state, bit 6 version 3.9 (compact integers)
// instead of 3.8; data[1]: the size of the pieces the rest arrives in.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/desktop/tests/fake_sources.h"
#include "plugins/desktop/vexa/tests/encoder_support.h"
#include "plugins/desktop/vexa/client_messages.h"
#include "plugins/desktop/vexa/encoding_ids.h"
#include "plugins/desktop/vexa/streams.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

const velmora_test::netbuf_start g_start;

// A layout with letters, digits, punctuation, shifted and third levels, so
// that characters take the layout's keys and modifiers or a spare key.
class layout_input : public desktop_test::fake_input {
public:
    bool caps = false;
    bool key(uint32_t keycode, bool) override {
        if (keycode < 8 || keycode > 255)
            __builtin_trap();
        return true;
    }
    bool caps_lock() override { return caps; }
    uint32_t translate(uint32_t keycode, uint32_t modifiers) override {
        static const char row[] = "1234567890-=\b\tqwertyuiop[]\r\0asdfghjkl;'`\0\\zxcvbnm,./";
        if (keycode < 10 || keycode - 10 >= sizeof row - 1 || (modifiers & mod_control))
            return 0;
        uint32_t c = uint8_t(row[keycode - 10]);
        if (modifiers & mod_level3)
            return c ? 0xC0 + c % 0x40 : 0;
        if ((modifiers & mod_shift) != ((modifiers & mod_lock) != 0) && c >= 'a' && c <= 'z')
            c -= 32;
        return c;
    }
    uint32_t spare_keycode(uint32_t code_point) override { return code_point % 5 ? 200 + code_point % 50 : 0; }
};

layout_input* g_input = nullptr;
desktop_test::fake_clipboard* g_clipboard = nullptr;

tovu::refc_obj<vexa::desktop_driver> make_driver(const tovu::executor& codec) {
    desktop::desktop_sources s;
    s.screen.reset(new desktop_test::fake_screen);
    s.cursor.reset(new desktop_test::fake_cursor);
    s.input.reset(g_input = new layout_input);
    s.clipboard.reset(g_clipboard = new desktop_test::fake_clipboard);
    tovu::refc_obj<desktop::linux_driver> d(new desktop::linux_driver(std::move(s), codec));
    d->keys().modifier_pause_ms = 0;
    return tovu::refc_obj<vexa::desktop_driver>(d.get());
}

void list_monitors(std::vector<vexa::monitor>& out) { out.push_back(vexa::monitor{"monitor:A", {0, 0, 64, 32}}); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    vexa_test::share_session s(&make_driver, &list_monitors);
    g_input->caps = (data[0] >> 3) & 1;
    std::vector<int32_t> encodings{vexa::enc_raw};
    if (data[0] & 1)
        encodings.push_back(vexa::enc_unicode_keys);
    if (data[0] & 2)
        encodings.push_back(vexa::enc_unicode_clipboard);
    if (data[0] & 4)
        encodings.push_back(vexa::enc_zip_clipboard);
    vexa::stream_out_nb head;
    vexa::write_set_encodings(head, encodings);
    head.finish();
    const char* version = data[0] & 0x40 ? "RFB 003.009\n" : "RFB 003.008\n";
    s.client_send(std::string(version) + std::string("\x01\x01", 2) + head.buffer().to_string());
    const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const size_t piece = 1 + data[1] % 64;
    for (size_t i = 0; i < input.size(); i += piece) {
        s.client_send(input.substr(i, piece));
        s.tick();
    }
    if (g_clipboard->content.size() > vexa::clipboard_driver::inflate_limit)
        __builtin_trap();
    return 0;
}
