// Stand-ins of the stand-ins: a scripted screen, cursor, injector and
// clipboard for the driver's unit tests.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "plugins/desktop/driver/screen_capture.h"

namespace desktop_test {

// Scripted, in-memory screen, cursor, input and clipboard for a linux_driver, so a test decides
// what the driver sees and reads back what it asked for. fake_desktop creates one of each, hands
// their ownership to a driver and keeps plain pointers, through which the test paints, changes the
// cursor or copies text later on. Nothing here takes a lock, so the fakes rely on the test and the
// driver calling them from one thread at a time.
class fake_screen : public platform::screen_source {
public:
    std::vector<platform::screen_info> list{{"monitor:A", {0, 0, 64, 32}}, {"monitor:B", {64, 0, 32, 32}}};
    int enumerations = 0;
    rect_handler handler;
    // The size of -1 by -1 shows that start has not run yet; stop leaves the last area in place.
    tovu_abi::Rect area{0, 0, -1, -1};
    reconfigure_handler reconfigure;

    std::vector<platform::screen_info> screens() override {
        ++enumerations;
        return list;
    }
    // The first full picture is delivered before this returns, so h must be ready to run inside
    // the call. handler is set before paint because paint delivers through it.
    void start(const tovu_abi::Rect& a, int32_t, const rect_handler& h) override {
        area = a;
        handler = h;
        paint(a, 0x111111);
    }
    void stop() override { handler = nullptr; }
    // With no capture thread to wait for, f runs at once on the caller's thread.
    void sync(const std::function<void()>& f) override { f(); }
    void on_reconfigure(const reconfigure_handler& h) override { reconfigure = h; }
    // Delivers r (desktop coordinates) filled with one pixel value.
    void paint(const tovu_abi::Rect& r, uint32_t pixel) {
        // The buffer dies when paint returns, so a handler must copy what it wants to keep. Rows
        // are packed: a width of 64 gives a stride of 256 bytes.
        std::vector<uint32_t> px(size_t(r.width) * size_t(r.height), pixel);
        if (handler)
            handler(r, reinterpret_cast<const uint8_t*>(px.data()), r.width * 4);
    }
};

class fake_cursor : public platform::cursor_source {
public:
    tovu_abi::Point at{5, 6};
    platform::cursor_shape shape;
    int reads = 0;
    fake_cursor() { set(8, 8, 1, 0xFF000000); }
    void set(int w, int h, uint64_t serial, uint32_t pixel) {
        shape.width = w;
        shape.height = h;
        shape.hot_x = shape.hot_y = 1;
        shape.serial = serial;
        shape.bgra.assign(size_t(w) * size_t(h) * 4, 0);
        // Each pixel is copied in the machine's byte order: on a little-endian one 0xFF000000 is
        // stored as 0, 0, 0, 0xFF, opaque black in BGRA.
        for (size_t i = 0; i < size_t(w) * size_t(h); ++i)
            memcpy(&shape.bgra[i * 4], &pixel, 4);
    }
    bool pointer(tovu_abi::Point* p) override {
        *p = at;
        return true;
    }
    bool cursor(platform::cursor_shape& out) override {
        // Counts fetches of the whole shape, so a test can tell whether it was asked for again.
        ++reads;
        out = shape;
        return true;
    }
};

class fake_input : public platform::input_injector {
public:
    std::vector<std::string> events;
    bool pointer(int32_t x, int32_t y, bool l, bool r, bool m) override {
        // Buttons are added in the order L, R, M: x 5, y 6 with left and middle held gives "at 5,6
        // L M".
        events.push_back("at " + std::to_string(x) + "," + std::to_string(y) + (l ? " L" : "") + (r ? " R" : "") +
                         (m ? " M" : ""));
        return true;
    }
    void wheel(int32_t steps) override { events.push_back("wheel " + std::to_string(steps)); }
    bool key(uint32_t keycode, bool down) override {
        events.push_back("key " + std::to_string(keycode) + (down ? " down" : " up"));
        return true;
    }
    bool caps_lock() override { return false; }
    std::string layout_id() override { return "fake"; }
    uint32_t translate(uint32_t, uint32_t) override { return 0; }
    void reload_layout() override {}
};

class fake_clipboard : public platform::clipboard_source {
public:
    int64_t count = 3;
    std::string content = "before";
    int64_t change_count() override { return count; }
    bool text(std::string& out) override {
        out = content;
        return true;
    }
    void set_text(const std::string& t) override {
        content = t;
        // The driver's own write raises the count just as a local copy does.
        ++count;
    }
    // A local copy.
    void copy(const std::string& t) {
        content = t;
        ++count;
    }
};

struct fake_desktop {
    fake_screen* screen = new fake_screen;
    fake_cursor* cursor = new fake_cursor;
    fake_input* input = new fake_input;
    fake_clipboard* clipboard = new fake_clipboard;
    tovu::refc_obj<desktop::linux_driver> driver;
    fake_desktop() {
        desktop::desktop_sources s;
        // From here the sources own the fakes, so the plain pointers are never deleted here and
        // are usable only while the driver keeps its sources.
        s.screen.reset(screen);
        s.cursor.reset(cursor);
        s.input.reset(input);
        s.clipboard.reset(clipboard);
        driver = tovu::refc_obj<desktop::linux_driver>(new desktop::linux_driver(std::move(s), tovu::executor::immediate));
    }
};

}  // namespace desktop_test
