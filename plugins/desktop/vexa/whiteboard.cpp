/*
 * Keeps the strokes drawn on a shared whiteboard and decides when a driver must paint them.
 * pointer_event() turns button masks into strokes, newest at the front, and expire() removes old
 * ones. Both leave the painting to flush(), guided by two flags: pending asks for just the latest
 * addition, dirty for a clear and a full redraw. Drivers supply the window and drawing calls; a
 * headless one, which draws nothing, serves when no factory is set.
 */
#include "plugins/desktop/vexa/whiteboard.h"

namespace vexa {

namespace {

int64_t wall_seconds() { return int64_t(::time(nullptr)); }

std::atomic<whiteboard_factory> g_factory{nullptr};

class headless_whiteboard final : public whiteboard_driver_common {
public:
    using whiteboard_driver_common::whiteboard_driver_common;
    void set_pointer_image(whiteboard_pointer* p) override {
        if (p) {
            p->add_ref();
            p->release();
        }
    }
    void update_geometry(const tovu_abi::Rect&) override {}
    void begin_draw() override {}
    void end_draw() override {}
    void clear() override {}
    void draw_pointer(const tovu_abi::Point&) override {}
    void draw_line(const tovu_abi::Point&, const tovu_abi::Point&) override {}
    // window_shown must be kept even without a window, because pointer_event() decides by it
    // whether to open or close.
    void close_window() override { window_shown = 0; }
    void open_window() override { window_shown = 1; }
    void start_timer() override {}
};

}  // namespace

whiteboard_driver_common::whiteboard_driver_common(uint8_t fixed) : fixed_mode(fixed), clock(&wall_seconds) {}

void whiteboard_driver_common::select_tool(uint8_t buttons) {
    if (!fixed_mode)
        return;
    if (buttons && !(buttons & 0x40)) {
        // Latched before the call below, since pointer_event() ORs these bits into every later
        // event in fixed mode.
        latched = buttons;
        open_window();
        pointer_event(buttons, tovu_abi::Point{0, 0});
    } else {
        close_window();
    }
}

void whiteboard_driver_common::pointer_event(uint8_t in, const tovu_abi::Point& p) {
    uint8_t buttons = fixed_mode ? uint8_t(in | latched) : in;
    if (buttons & 0x40) {
        strokes.clear();
        dirty = 1;
    } else {
        uint8_t pen = buttons & 0x0F;
        if (buttons & 0x80) {
            // A marker is placed when the pen is released: 0x81 only records the pen in last_pen,
            // and the 0x80 that follows adds the marker at its own position.
            if (pen == 0 && last_pen != 0) {
                strokes.emplace_front();
                strokes.front().marker = true;
                strokes.front().time = clock();
                strokes.front().points.push_back(p);
                pending = 1;
            }
        } else if (pen) {
            // A held pen extends the front stroke. The list can be empty even then, after a clear
            // or expiry, and front() would be invalid without this check.
            if (!(last_pen != 0 && !strokes.empty()))
                strokes.emplace_front();
            stroke& s = strokes.front();
            s.time = clock();
            s.points.push_back(p);
            // A single point has no segment to draw yet.
            if (s.points.size() >= 2)
                pending = 1;
        }
        last_pen = pen;
    }
    if (strokes.empty() && window_shown) {
        close_window();
    } else if (!strokes.empty() && !window_shown) {
        open_window();
        start_timer();
    }
    flush();
}

void whiteboard_driver_common::expire() {
    const int64_t limit = fixed_mode ? 30 : timeout;
    const int64_t now = clock();
    bool removed = false;
    for (auto it = strokes.begin(); it != strokes.end();) {
        int64_t age = now - it->time;
        // The age counts in both directions, so a stroke also goes when the wall clock is set far
        // back. With a limit of 30, ages 30 and -30 stay while 31 and -31 go.
        if (age > limit || -age > limit || it->points.empty()) {
            it = strokes.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed) {
        dirty = 1;
        flush();
    }
}

void whiteboard_driver_common::flush() {
    if (!pending && !dirty)
        return;
    begin_draw();
    if (dirty) {
        // Clearing wipes the earlier strokes too, so pending is dropped to force the full redraw
        // below.
        clear();
        dirty = 0;
        pending = 0;
    }
    if (!strokes.empty()) {
        if (pending) {
            draw(strokes.front(), true);
            pending = 0;
        } else {
            // Oldest first, so that newer strokes end up on top.
            for (auto it = strokes.rbegin(); it != strokes.rend(); ++it)
                draw(*it, false);
        }
    }
    end_draw();
}

void whiteboard_driver_common::draw(const stroke& s, bool incremental) {
    if (s.points.empty())
        return;
    if (s.marker) {
        draw_pointer(s.points.back());
        return;
    }
    if (s.points.size() < 2)
        return;
    // Runs from the newest segment back. With three points a full draw gives 2-1 and 1-0, an
    // incremental one just 2-1, as the rest is already on screen.
    for (size_t i = s.points.size() - 1; i > 0; --i) {
        draw_line(s.points[i], s.points[i - 1]);
        if (incremental)
            break;
    }
}

tovu::refc_obj<whiteboard_driver> create_whiteboard_driver(uint8_t fixed_mode) {
    if (whiteboard_factory f = g_factory.load())
        return f(fixed_mode);
    return create_headless_whiteboard(fixed_mode);
}

tovu::refc_obj<whiteboard_driver> create_headless_whiteboard(uint8_t fixed_mode) {
    return tovu::refc_obj<whiteboard_driver>(new headless_whiteboard(fixed_mode));
}

// Affects later create_whiteboard_driver() calls only; a null factory brings the headless driver
// back.
void set_whiteboard_factory(whiteboard_factory f) { g_factory.store(f); }

}  // namespace vexa
