// The frames a headless session hands a viewing plug-in: plain memory that
// the script can save ("frame FILE", a binary PPM of the newest frame 0) and
// whose input interface the script drives ("mouse TYPE X Y BUTTONS", "key
// TYPE KEY MODIFIERS CODE_POINT", the Qt event values). The first present of
// each frame prints "presented PATH WIDTH HEIGHT"; a present is rendered at
// once. "pixel X Y" prints "pixel X Y RRGGBB" now and at each present that
// shows that point in another colour (a benchmark's clock on the view).
// "frames PREFIX DIR" saves every later present of each frame whose path
// begins with PREFIX as DIR/PATH-N.ppm (N counting that frame's presents
// from 1) and prints "saved FILE NS" (a video test's view of its players),
// NS the steady clock's nanoseconds at the present: when the picture was
// shown, not when the file was written.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/frame_abi.h"

namespace vsession_frames {

void say(const std::string& what, const std::string& value);
class memory_frame;
// Saves a present of frame when the script asked for its path's presents.
void save_present(memory_frame* frame, const std::string& path, uint32_t count,
                  std::chrono::steady_clock::time_point shown);

class memory_frame final : public tovu_abi::image_frame_ifc {
public:
    memory_frame(std::string path, int w, int h) : m_path(std::move(path)), m_w(w), m_h(h), m_px(size_t(w) * h) {}
    int32_t add_ref() override { return ++m_count; }
    int32_t release() override {
        const int32_t n = --m_count;
        if (n == 0)
            delete this;
        return n;
    }
    int32_t version() override { return 4; }
    void close() override {}
    void fill_rect(const tovu_abi::Rect& r, uint32_t pixel) override {
        std::lock_guard<std::mutex> l(m_mutex);
        if (!inside(r))
            return;
        for (int y = r.y; y < r.y + r.height; ++y)
            std::fill_n(&m_px[size_t(y) * m_w + r.x], r.width, pixel);
    }
    void image_rect(const tovu_abi::Rect& r, const void* pixels, int32_t stride) override {
        std::lock_guard<std::mutex> l(m_mutex);
        if (!inside(r))
            return;
        for (int y = 0; y < r.height; ++y)
            std::memcpy(&m_px[size_t(r.y + y) * m_w + r.x], static_cast<const uint8_t*>(pixels) + size_t(y) * stride,
                        size_t(r.width) * 4);
    }
    void copy_rect(const tovu_abi::Rect& r, const tovu_abi::Point& s) override {
        std::lock_guard<std::mutex> l(m_mutex);
        if (!inside(r) || !inside(tovu_abi::Rect{s.x, s.y, r.width, r.height}))
            return;
        const std::vector<uint32_t> before(m_px);
        for (int y = 0; y < r.height; ++y)
            std::memcpy(&m_px[size_t(r.y + y) * m_w + r.x], &before[size_t(s.y + y) * m_w + s.x], size_t(r.width) * 4);
    }
    void copy_from(const tovu_abi::Rect& r, tovu_abi::image_frame_ifc* other) override {
        std::vector<uint32_t> rows(size_t(r.width) * (r.height > 0 ? r.height : 0));
        if (!other || rows.empty())
            return;
        other->read_rect(r, rows.data(), r.width * 4);
        image_rect(r, rows.data(), r.width * 4);
    }
    void present_plain() override { presented_once(); }
    // Reports the colour at x, y now and whenever a present changes it.
    void watch_pixel(int x, int y) {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (x < 0 || y < 0 || x >= m_w || y >= m_h)
                return;
            m_watch_x = x;
            m_watch_y = y;
            m_watched = ~uint32_t(0);
        }
        report_pixel();
    }
    tovu_abi::Size size() override { return tovu_abi::Size{m_w, m_h}; }
    void read_rect(const tovu_abi::Rect& r, void* pixels, int32_t stride) override {
        std::lock_guard<std::mutex> l(m_mutex);
        if (!inside(r))
            return;
        for (int y = 0; y < r.height; ++y)
            std::memcpy(static_cast<uint8_t*>(pixels) + size_t(y) * stride, &m_px[size_t(r.y + y) * m_w + r.x],
                        size_t(r.width) * 4);
    }
    void set_local_pointer(bool) override {}
    void set_cursor(const tovu_abi::Size&, const tovu_abi::Point&, const void*) override {}
    void present(tovu_abi::image_frame_presented* p) override {
        presented_once();
        if (p) {
            p->add_ref();
            p->rendering_started();
            p->release();
        }
    }
    void destroy() override {}

    // Pixels 0xXXRRGGBB to P6.
    bool save(const std::string& file) {
        std::lock_guard<std::mutex> l(m_mutex);
        FILE* f = std::fopen(file.c_str(), "wb");
        if (!f)
            return false;
        std::fprintf(f, "P6\n%d %d\n255\n", m_w, m_h);
        std::vector<uint8_t> row(size_t(m_w) * 3);
        for (int y = 0; y < m_h; ++y) {
            for (int x = 0; x < m_w; ++x) {
                const uint32_t v = m_px[size_t(y) * m_w + x];
                row[size_t(x) * 3] = uint8_t(v >> 16);
                row[size_t(x) * 3 + 1] = uint8_t(v >> 8);
                row[size_t(x) * 3 + 2] = uint8_t(v);
            }
            std::fwrite(row.data(), 1, row.size(), f);
        }
        return std::fclose(f) == 0;
    }

private:
    bool inside(const tovu_abi::Rect& r) const {
        return r.x >= 0 && r.y >= 0 && r.width >= 0 && r.height >= 0 && r.x + r.width <= m_w &&
               r.y + r.height <= m_h;
    }
    void presented_once() {
        bool first = false;
        uint32_t count = 0;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            first = !m_presented;
            m_presented = true;
            count = ++m_presents;
        }
        if (first)
            say("presented", m_path + " " + std::to_string(m_w) + " " + std::to_string(m_h));
        save_present(this, m_path, count, std::chrono::steady_clock::now());
        report_pixel();
    }
    void report_pixel() {
        char text[40] = "";
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (m_watch_x < 0)
                return;
            const uint32_t v = m_px[size_t(m_watch_y) * m_w + m_watch_x] & 0xffffff;
            if (v == m_watched)
                return;
            m_watched = v;
            std::snprintf(text, sizeof text, "%d %d %06x", m_watch_x, m_watch_y, unsigned(v));
        }
        say("pixel", text);
    }

    std::string m_path;
    int m_w, m_h;
    std::vector<uint32_t> m_px;
    std::atomic<int32_t> m_count{0};
    std::mutex m_mutex;
    bool m_presented = false;
    uint32_t m_presents = 0;
    int m_watch_x = -1, m_watch_y = -1;
    uint32_t m_watched = 0;
};

// The newest frame of image 0 and its input interface.
struct host {
    std::mutex mutex;
    memory_frame* frame = nullptr;
    tovu_abi::input_event_ifc* input = nullptr;

    static host& get() {
        static host* h = new host;
        return *h;
    }

    static tovu_abi::image_frame_ifc* alloc(xapi_in<std::string> path, tovu_abi::Size& size,
                                            tovu_abi::input_event_ifc* input) {
        if (size.width <= 0 || size.height <= 0 || int64_t(size.width) * size.height > (int64_t(1) << 26))
            return nullptr;
        const std::string p = path.str();
        memory_frame* f = new memory_frame(p, size.width, size.height);
        f->add_ref();  // the caller's
        // Image 0 is the view's frame: its path reads VIEW_0_N.
        const size_t first = p.find('_');
        if (first != std::string::npos && p.compare(first, 3, "_0_") == 0) {
            host& h = get();
            f->add_ref();
            if (input)
                input->add_ref();
            std::lock_guard<std::mutex> l(h.mutex);
            std::swap(h.frame, f);
            std::swap(h.input, input);
            if (f)
                f->release();
            if (input)
                input->release();
            return h.frame;
        }
        return f;
    }

    // What "frames" asked for.
    std::string save_prefix, save_dir;

    // The script's "frame", "frames", "mouse" and "key" lines.
    void line(const std::string& verb, const std::string& rest) {
        std::lock_guard<std::mutex> l(mutex);
        std::istringstream in(rest);
        if (verb == "frames") {
            in >> save_prefix >> save_dir;
            return;
        }
        if (verb == "frame") {
            std::string file;
            in >> file;
            if (!frame)
                say("frame", "none");
            else if (!frame->save(file))
                say("frame", "not saved");
            else
                say("frame", std::to_string(frame->size().width) + " " + std::to_string(frame->size().height));
            return;
        }
        if (verb == "pixel") {
            int x = -1, y = -1;
            in >> x >> y;
            if (frame)
                frame->watch_pixel(x, y);
            else
                say("pixel", "none");
            return;
        }
        if (!input) {
            say("message", "no input for " + verb);
            return;
        }
        if (verb == "mouse") {
            int32_t type = 0, x = 0, y = 0;
            uint32_t buttons = 0;
            in >> type >> x >> y >> buttons;
            input->mouse_event(type, tovu_abi::Point{x, y}, buttons);
        } else {
            int32_t type = 0, key = 0;
            uint32_t modifiers = 0, code_point = 0;
            in >> type >> key >> modifiers >> code_point;
            input->qt_key(type, key, modifiers, code_point, 0, 0);
        }
    }

    void clear() {
        std::lock_guard<std::mutex> l(mutex);
        if (frame)
            frame->release();
        if (input)
            input->release();
        frame = nullptr;
        input = nullptr;
    }
};

inline void save_present(memory_frame* frame, const std::string& path, uint32_t count,
                         std::chrono::steady_clock::time_point shown) {
    std::string dir;
    {
        host& h = host::get();
        std::lock_guard<std::mutex> l(h.mutex);
        if (h.save_prefix.empty() || path.compare(0, h.save_prefix.size(), h.save_prefix) != 0)
            return;
        dir = h.save_dir;
    }
    const std::string file = dir + "/" + path + "-" + std::to_string(count) + ".ppm";
    if (frame->save(file))
        say("saved", file + " " +
                         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(shown.time_since_epoch()).count()));
}

}  // namespace vsession_frames
