// The viewer's drawing on the shared screen: button masks and positions
// become strokes and pointer markers that expire, and the platform overlay
// replays them, the newest segment alone or everything after a clear.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>

#include "tovu-rpt/refc.h"
#include "tovu-rpt/tovu_abi.h"

namespace vexa {

// The whiteboard file handed to the overlays; counted on its own.
class whiteboard_pointer {
public:
    explicit whiteboard_pointer(const std::string& f) : file(f) {}
    void add_ref() { m_count.fetch_add(1); }
    void release() {
        if (m_count.fetch_sub(1) == 1)
            delete this;
    }
    const std::string file;

private:
    ~whiteboard_pointer() = default;
    std::atomic<int32_t> m_count{0};
};

class whiteboard_driver : public tovu::refc_obj_class {
public:
    virtual void set_pointer_image(whiteboard_pointer* pointer) = 0;
    virtual void update_geometry(const tovu_abi::Rect& screen) = 0;
    virtual void select_tool(uint8_t buttons) = 0;
    virtual void pointer_event(uint8_t buttons, const tovu_abi::Point& p) = 0;
    virtual void set_timeout(int32_t seconds) = 0;
    virtual bool is_supported() = 0;
};

class whiteboard_driver_common : public whiteboard_driver {
public:
    typedef int64_t (*clock_fn)();
    struct stroke {
        bool marker = false;
        int64_t time = 0;
        std::deque<tovu_abi::Point> points;
    };

    explicit whiteboard_driver_common(uint8_t fixed);
    void select_tool(uint8_t buttons) override;
    void pointer_event(uint8_t buttons, const tovu_abi::Point& p) override;
    void set_timeout(int32_t seconds) override { timeout = seconds; }
    bool is_supported() override { return true; }
    // Called by the platform's timer.
    void expire();

    virtual void flush();
    virtual void begin_draw() = 0;
    virtual void end_draw() = 0;
    virtual void clear() = 0;
    virtual void draw_pointer(const tovu_abi::Point& p) = 0;
    virtual void draw_line(const tovu_abi::Point& from, const tovu_abi::Point& to) = 0;
    virtual void close_window() = 0;
    virtual void open_window() = 0;
    virtual void start_timer() = 0;

    std::deque<stroke> strokes;  // newest at the front
    int32_t timeout = 10;
    uint8_t window_shown = 0;
    uint8_t fixed_mode;
    uint8_t latched = 0;
    uint8_t pending = 0;
    uint8_t dirty = 0;
    uint8_t last_pen = 255;
    // Wall-clock seconds; tests put their own clock here.
    clock_fn clock;

private:
    void draw(const stroke& s, bool incremental);
};

typedef tovu::refc_obj<whiteboard_driver> (*whiteboard_factory)(uint8_t fixed_mode);
// The platform's overlay; without one, a drawing state that keeps strokes
// but shows nothing.
tovu::refc_obj<whiteboard_driver> create_whiteboard_driver(uint8_t fixed_mode);
// That drawing state alone (a platform overlay that cannot show falls back
// to it).
tovu::refc_obj<whiteboard_driver> create_headless_whiteboard(uint8_t fixed_mode);
void set_whiteboard_factory(whiteboard_factory f);

}  // namespace vexa
