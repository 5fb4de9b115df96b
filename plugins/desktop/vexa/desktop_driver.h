// What the encoder holds of the platform: a driver that captures the desktop
// into a frame and injects the viewer's input, and the frame it reads after
// every grab (pixels, changes, pointer, cursor image, clipboard).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/desktop/vexa/change_tracker.h"
#include "plugins/desktop/vexa/encoder_settings.h"
#include "common/frame_abi.h"
#include "tovu-rpt/executor.h"
#include "plugins/desktop/vexa/helpers.h"
#include "plugins/desktop/vexa/pixel_format.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/tovu_abi.h"

namespace vexa {

class mouse_tracker {
public:
    tovu_abi::Point position{0, 0};
    bool position_changed = false;
    // Pixels B, G, R, A (premultiplied, alpha 0 or 255), rows top first;
    // the mask one bit a pixel (cursor_alpha_threshold fills it). Width and
    // height are -1 until a cursor is known.
    cursor_image cursor;
    mouse_tracker() { cursor.width = cursor.height = -1; }
    bool cursor_changed = false;
};

class clipboard_tracker {
public:
    std::string text;
    bool changed = false;
};

class desktop_frame : public tovu::refc_obj_class, public change_tracker, public mouse_tracker,
                      public clipboard_tracker {
public:
    // A grab that could not deliver a frame now: retry after delay_ms, or end
    // the update when it is 0.
    struct grab_error {
        int32_t delay_ms = 0;
    };

    virtual tovu_abi::Rect extent() { return tovu_abi::Rect{0, 0, -1, -1}; }
    virtual uint8_t* get_buffer(int32_t* stride_bytes) = 0;
    // The frame's palette for colour-mapped formats; none here.
    virtual ColorMap* colour_map() { return nullptr; }

    uint32_t capture_kind = 0;
    tovu_abi::Size screen_size{-1, -1};
    tovu_abi::Size frame_size{-1, -1};
    tovu_abi::Point origin{0, 0};
    PixelFormat format;
};

// A frame over an owned buffer of frame_size plus 32 spare rows.
class memory_desktop_frame : public desktop_frame {
public:
    memory_desktop_frame(const tovu_abi::Rect& area, const PixelFormat& pf);
    uint8_t* get_buffer(int32_t* stride_bytes) override;
    mem_buf pixels;
};

struct monitor {
    std::string name;
    tovu_abi::Rect rect;
};

class desktop_driver : public tovu::refc_obj_class {
public:
    // An input operation failed; the text is shown once to the local user.
    struct error_event {
        std::string text;
    };

    virtual void restart() { select_monitor(std::string()); }
    virtual bool get_format(tovu_abi::Rect* screen, PixelFormat* format) = 0;
    virtual void select_monitor(const std::string& monitor) = 0;
    virtual void stop() {}
    virtual void mouse_event(int32_t buttons, const tovu_abi::Point& position) = 0;
    virtual void key_event(bool pressed, uint32_t type, uint32_t key) = 0;
    virtual void set_clipboard_text(const std::string& text) = 0;
    virtual void set_settings(const encoder_settings& s) { settings = s; }
    virtual tovu::refc_obj<desktop_frame> grab(int32_t timeout_ms, const tovu_abi::Rect* requested) = 0;
    virtual bool local_mouse_active() = 0;
    virtual void freeze_hook() {}
    virtual void slow_grab_hook() {}
    virtual void pixel_format_hook() {}

    encoder_settings settings;
};

typedef tovu::refc_obj<desktop_driver> (*desktop_driver_factory)(const tovu::executor& codec);
typedef void (*monitor_lister)(std::vector<monitor>& out);

// The platform's driver; throws tovu::exception when capture cannot start
// (and always while no platform driver is installed).
tovu::refc_obj<desktop_driver> create_desktop_driver(const tovu::executor& codec);
void get_monitors(std::vector<monitor>& out);
// Installs the platform's factory and monitor list (capture stand-ins,
// tests, the share probe); null restores the default.
void set_desktop_driver_factory(desktop_driver_factory f, monitor_lister m = nullptr);

}  // namespace vexa
