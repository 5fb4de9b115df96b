#include "plugins/desktop/vexa/desktop_driver.h"

#include <atomic>

#include "tovu-rpt/exception.h"

namespace vexa {

namespace {
std::atomic<desktop_driver_factory> g_factory{nullptr};
std::atomic<monitor_lister> g_monitors{nullptr};
}  // namespace

memory_desktop_frame::memory_desktop_frame(const tovu_abi::Rect& area, const PixelFormat& pf) {
    frame_size = tovu_abi::Size{area.width, area.height};
    format = pf;
    size_t bytes = size_t(area.width > 0 ? area.width : 0) * 4 * size_t(area.height > 0 ? area.height + 32 : 0);
    if (bytes)
        pixels.resize(bytes);
    add_changed(Region(tovu_abi::Rect{0, 0, area.width, area.height}));
}

uint8_t* memory_desktop_frame::get_buffer(int32_t* stride_bytes) {
    if (stride_bytes)
        *stride_bytes = frame_size.width * 4;
    return pixels.data();
}

tovu::refc_obj<desktop_driver> create_desktop_driver(const tovu::executor& codec) {
    desktop_driver_factory f = g_factory.load();
    if (!f)
        throw tovu::exception("no desktop driver");
    return f(codec);
}

void get_monitors(std::vector<monitor>& out) {
    out.clear();
    if (monitor_lister m = g_monitors.load())
        m(out);
}

void set_desktop_driver_factory(desktop_driver_factory f, monitor_lister m) {
    g_factory.store(f);
    g_monitors.store(m);
}

}  // namespace vexa
