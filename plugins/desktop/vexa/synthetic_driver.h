// A scripted desktop behind the driver interface: typing, dragged windows,
// scrolls reported as copies, a photo area, noise, cursor shapes, local
// pointer moves and clipboard texts, all deterministic from a seed. The
// encoder's tests and the share probe serve it; screen() is what a viewer
// must end up showing.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plugins/desktop/vexa/desktop_driver.h"

namespace vexa {

class synthetic_driver : public desktop_driver {
public:
    struct key_record {
        bool pressed;
        uint32_t type, key;
    };
    struct mouse_record {
        int32_t buttons;
        tovu_abi::Point p;
    };
    enum step_kind { typing, drag, scroll, photo, noise, cursor_shape, local_move, clipboard, step_kinds };

    synthetic_driver(int32_t width, int32_t height, uint32_t seed = 1);

    // One scripted change picked by the seed's sequence; returns its kind.
    step_kind step();
    void type_glyph();
    void drag_window(int32_t dx, int32_t dy);
    // Scrolls the text pane up by dy rows (a copy plus the new bottom rows).
    void scroll_text(int32_t dy);
    void paint_photo(const tovu_abi::Rect& r);
    void paint_noise(const tovu_abi::Rect& r);
    void fill(const tovu_abi::Rect& r, uint32_t pixel);
    void new_cursor_shape();
    void move_local_pointer(const tovu_abi::Point& p);
    void set_local_clipboard(const std::string& text);
    // A new size for the whole desktop (the frame is replaced).
    void resize(int32_t width, int32_t height);

    const std::vector<uint32_t>& screen() const { return m_screen; }
    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    tovu_abi::Point pointer() const { return m_position; }

    // The driver interface.
    bool get_format(tovu_abi::Rect* screen, PixelFormat* format) override;
    void select_monitor(const std::string& monitor) override;
    void stop() override { stopped = true; }
    void mouse_event(int32_t buttons, const tovu_abi::Point& position) override;
    void key_event(bool pressed, uint32_t type, uint32_t key) override;
    void set_clipboard_text(const std::string& text) override;
    tovu::refc_obj<desktop_frame> grab(int32_t timeout_ms, const tovu_abi::Rect* requested) override;
    bool local_mouse_active() override { return local_active; }
    void slow_grab_hook() override { ++slow_grab_hooks; }
    void pixel_format_hook() override { ++pixel_format_hooks; }

    // The next grab throws grab_error with this delay (-1: none).
    int32_t next_grab_error = -1;
    // Called inside each grab (tests advance their clock here).
    std::function<void()> on_grab;
    bool local_active = false;
    bool stopped = false;
    uint32_t capture_kind = 6;
    int32_t grabs = 0, slow_grab_hooks = 0, pixel_format_hooks = 0, selects = 0;
    std::vector<key_record> keys;
    std::vector<mouse_record> mice;
    std::vector<std::string> clipboard_texts;
    std::string last_monitor;

    // Installs a factory that hands out this driver (one monitor).
    static void install(const tovu::refc_obj<synthetic_driver>& d);
    static void uninstall();

private:
    uint32_t next_random();
    uint32_t background(int32_t x, int32_t y) const;
    void changed(const tovu_abi::Rect& r);
    tovu_abi::Rect clip(const tovu_abi::Rect& r) const;

    int32_t m_width, m_height;
    std::vector<uint32_t> m_screen;
    uint32_t m_seed;
    change_tracker m_pending;
    tovu::refc_obj<memory_desktop_frame> m_frame;
    tovu_abi::Rect m_window;
    uint32_t m_window_colour;
    tovu_abi::Rect m_text_pane;
    tovu_abi::Point m_caret;
    tovu_abi::Point m_position{40, 40};
    bool m_position_pending = true;
    cursor_image m_cursor;
    bool m_cursor_pending = true;
    std::string m_clipboard;
    bool m_clipboard_pending = false;
    uint32_t m_shapes = 0;
};

}  // namespace vexa
