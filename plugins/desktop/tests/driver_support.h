// The Linux desktop driver on a test's Xvfb.
#pragma once
#include <signal.h>

#include <cstring>
#include <vector>

#include "plugins/desktop/driver/screen_capture.h"
#include "plugins/desktop/tests/xvfb_support.h"

namespace desktop_test {

// A screen source that tells a waiter after each rectangle it delivered to
// the driver: a test's wait for a picture wakes when new pixels came in.
class told_screen : public platform::screen_source {
public:
    told_screen(std::unique_ptr<platform::screen_source> real, velmora_test::waiter& told)
        : m_real(std::move(real)), m_told(told) {}
    std::vector<platform::screen_info> screens() override { return m_real->screens(); }
    void start(const tovu_abi::Rect& area, int32_t min_frame_ms, const rect_handler& h) override {
        m_real->start(area, min_frame_ms, [this, h](const tovu_abi::Rect& r, const uint8_t* pixels, int32_t stride) {
            h(r, pixels, stride);
            m_told.notify();
        });
    }
    void stop() override { m_real->stop(); }
    void sync(const std::function<void()>& f) override { m_real->sync(f); }
    void on_reconfigure(const reconfigure_handler& h) override { m_real->on_reconfigure(h); }

private:
    std::unique_ptr<platform::screen_source> m_real;
    velmora_test::waiter& m_told;
};

// The driver; with told, each rectangle it captures wakes told's waits.
inline tovu::refc_obj<desktop::linux_driver> make_driver(const xvfb& x, velmora_test::waiter* told = nullptr) {
    desktop::desktop_sources sources = desktop::desktop_sources::x11(x.display());
    if (told)
        sources.screen.reset(new told_screen(std::move(sources.screen), *told));
    return tovu::refc_obj<desktop::linux_driver>(new desktop::linux_driver(std::move(sources), tovu::executor::immediate));
}

// Whether a grabbed frame shows what xwd sees in the area.
inline bool frame_matches(desktop::linux_driver& d, const xvfb& x, const tovu_abi::Rect& area) {
    tovu::refc_obj<vexa::desktop_frame> f = d.grab(0, nullptr);
    std::vector<uint32_t> root;
    int w = 0, h = 0;
    if (!x.root_pixels(root, &w, &h) || f->frame_size.width != area.width || f->frame_size.height != area.height)
        return false;
    int32_t stride = 0;
    const uint8_t* px = f->get_buffer(&stride);
    for (int y = 0; y < area.height; ++y)
        for (int xx = 0; xx < area.width; ++xx) {
            uint32_t v;
            memcpy(&v, px + size_t(y) * size_t(stride) + size_t(xx) * 4, 4);
            if ((v & 0xFFFFFF) != root[size_t(y + area.y) * size_t(w) + size_t(xx + area.x)])
                return false;
        }
    return true;
}

// A program started in the background on the display; ended with the guard.
class background {
public:
    background(const xvfb& x, const std::string& command)
        : m_child({"/bin/sh", "-c", "exec " + command + " >/dev/null 2>&1"}, velmora_test::child::options{false, true, x.env()}) {}
    ~background() { m_child.stop(SIGTERM); }

private:
    velmora_test::child m_child;
};

}  // namespace desktop_test
