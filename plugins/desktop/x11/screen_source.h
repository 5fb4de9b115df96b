// The screen as a capture source: the monitors of the desktop and a stream of
// changed rectangles with their pixels, delivered on the source's own serial
// capture thread at most once per minimum frame time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovu-rpt/tovu_abi.h"

namespace platform {

struct screen_info {
    std::string name;
    tovu_abi::Rect rect;  // desktop coordinates, origin top-left
};

class screen_source {
public:
    // One changed rectangle (desktop coordinates) with its pixels, bytes
    // B, G, R, unused, rows top first.
    typedef std::function<void(const tovu_abi::Rect& r, const uint8_t* pixels, int32_t stride)> rect_handler;
    // begin = true when the screen layout starts to change, false when done.
    typedef std::function<void(bool begin)> reconfigure_handler;

    virtual ~screen_source() = default;
    // The primary monitor first.
    virtual std::vector<screen_info> screens() = 0;
    // Delivers the whole of area first, then what changes in it.
    virtual void start(const tovu_abi::Rect& area, int32_t min_frame_ms, const rect_handler& h) = 0;
    // No handler runs after stop returns.
    virtual void stop() = 0;
    // Runs f on the capture thread and waits for it.
    virtual void sync(const std::function<void()>& f) = 0;
    virtual void on_reconfigure(const reconfigure_handler& h) = 0;
};

// Throws tovu::exception when the display cannot be opened or lacks XDamage.
std::unique_ptr<screen_source> make_x11_screen_source(const std::string& display);

}  // namespace platform
