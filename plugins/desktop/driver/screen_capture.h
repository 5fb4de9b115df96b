// The desktop driver of a Linux desktop: the screen through the capture
// source's stream of changed rectangles into one surface, the pointer and
// cursor, mouse injection, the clipboard and the keyboard.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/desktop/driver/background.h"
#include "plugins/desktop/x11/clipboard_source.h"
#include "plugins/desktop/x11/cursor_source.h"
#include "plugins/desktop/vexa/desktop_driver.h"
#include "plugins/desktop/x11/display_awake.h"
#include "plugins/desktop/x11/input_injector.h"
#include "plugins/desktop/driver/keys.h"
#include "tovu-rpt/refc.h"
#include "plugins/desktop/x11/screen_source.h"

namespace desktop {

// The stand-ins one driver runs on.
struct desktop_sources {
    std::unique_ptr<platform::screen_source> screen;
    std::unique_ptr<platform::cursor_source> cursor;
    std::unique_ptr<platform::input_injector> input;
    std::unique_ptr<platform::clipboard_source> clipboard;
    // Held while the driver lives: the shared display stays awake.
    std::unique_ptr<platform::display_awake> awake;
    static desktop_sources x11(const std::string& display);
};

// The text last read from or written to the clipboard and the change count
// seen then: our own writes are never reported back.
class desktop_clipboard {
public:
    explicit desktop_clipboard(platform::clipboard_source* source);
    bool get_changed_text(std::string& text);
    void set_text(const std::string& text);

private:
    platform::clipboard_source* m_source;
    std::string m_last_text;
    int64_t m_change_count = 0;
};

class linux_driver : public vexa::desktop_driver {
public:
    static constexpr int32_t min_frame_ms = 100;
    // Frames are 0x00RRGGBB little-endian.
    static vexa::PixelFormat frame_format();

    linux_driver(desktop_sources sources, const tovu::executor& executor);
    ~linux_driver() override;

    bool get_format(tovu_abi::Rect* screen, vexa::PixelFormat* format) override;
    void select_monitor(const std::string& name) override;
    void restart() override { select_monitor(m_monitor_name); }
    void stop() override;
    void set_settings(const vexa::encoder_settings& s) override;
    void mouse_event(int32_t buttons, const tovu_abi::Point& position) override;
    void key_event(bool pressed, uint32_t type, uint32_t key) override { m_keyboard.key_event(pressed, type, key); }
    void set_clipboard_text(const std::string& text) override { m_clipboard.set_text(text); }
    tovu::refc_obj<vexa::desktop_frame> grab(int32_t timeout_ms, const tovu_abi::Rect* requested) override;
    bool local_mouse_active() override;

    std::vector<vexa::monitor> monitors();
    // Pixel bytes that grabs copied into frames.
    std::atomic<uint64_t> copied_bytes{0};
    keyboard& keys() { return m_keyboard; }
    vexa::add_mouse& mouse_activity() { return m_mouse_activity; }

private:
    bool stream_path() const { return settings.desktop_driver != 1; }
    void enumerate();
    void init_capture();
    void handlers_start();
    void handlers_stop();
    void reconfigure(bool begin);
    void reconfigured();
    bool pointer_position(tovu_abi::Point* p);
    void cursor_step(vexa::desktop_frame& f);

    desktop_sources m_sources;
    tovu::executor m_executor;
    std::mutex m_lock;  // changes, against the capture thread
    std::vector<platform::screen_info> m_screens;
    tovu_abi::Rect m_desktop{0, 0, -1, -1};
    desktop_clipboard m_clipboard;
    vexa::change_tracker m_changes;
    tovu::refc_obj<vexa::memory_desktop_frame> m_frame;
    vexa::mem_buf m_cursor_cache;
    uint64_t m_cursor_serial = 0;
    std::atomic<int32_t> m_pending_reconfigurations{0};
    std::vector<uint8_t> m_surface;  // the selected area, stride width x 4
    std::string m_monitor_name;
    tovu_abi::Rect m_selected{0, 0, -1, -1};
    bool m_started = false;
    keyboard m_keyboard;
    vexa::add_mouse m_mouse_activity;
    tovu_abi::Point m_last_position{0, 0};
    int32_t m_last_buttons = 0;
    // For disable_background and disable_effects.
    bg_hold m_background{&background_users::get()};
    bg_hold m_effects{&background_users::get()};
};

// Live viewing-side clipboards, each with an X connection of its own: a
// host ends only once they are gone (the last view may go on a pool thread
// after the session's sockets).
extern int32_t g_viewer_clipboard_count;

// The viewing side's clipboard: the same exchange as the sharing side's,
// without the screen.
class clipboard_only_driver : public vexa::clipboard_driver {
public:
    explicit clipboard_only_driver(std::unique_ptr<platform::clipboard_source> source);
    bool get_changed_text(std::string& text) override { return m_clipboard.get_changed_text(text); }
    void set_text(const std::string& text) override { m_clipboard.set_text(text); }
    void watch(std::function<void()> changed) override { m_source->on_change(std::move(changed)); }

private:
    // First, so it counts down after the source has closed its display.
    tovu::object_counter<&g_viewer_clipboard_count> m_live;
    std::unique_ptr<platform::clipboard_source> m_source;
    desktop_clipboard m_clipboard;
};

// Installs the driver of the X display for vexa::create_desktop_driver and
// vexa::get_monitors.
void install_x11_driver(const std::string& display);
// Installs the X display's clipboard for vexa::create_clipboard_driver.
void install_x11_clipboard_driver(const std::string& display);

}  // namespace desktop
