// vexa::encoder: the sharing side of the screen protocol. It answers one
// viewer's handshake, reads its messages, and answers update requests with
// framebuffer updates built from the desktop driver's frames. Every
// operation only posts a task: all state lives on the encoder's own thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "plugins/desktop/vexa/change_tracker.h"
#include "plugins/desktop/vexa/decoder.h"
#include "plugins/desktop/vexa/desktop_driver.h"
#include "plugins/desktop/vexa/encoder_settings.h"
#include "tovu-rpt/executor.h"
#include "plugins/desktop/vexa/helpers.h"
#include "plugins/desktop/vexa/pixel_format.h"
#include "plugins/desktop/vexa/rect_encoders.h"
#include "plugins/desktop/vexa/region.h"
#include "plugins/desktop/vexa/streams.h"
#include "plugins/desktop/vexa/thread_usage.h"
#include "plugins/desktop/vexa/whiteboard.h"

namespace vexa {

class encoder_ifc : public sink_i {
public:
    class transport : public transport_i {
    public:
        virtual void user_active(bool active) {}
        virtual void unnamed() {}
        virtual void black_screen_end(const int64_t& result) {}
        virtual void desktop_driver_up(uint32_t kind) {}
    };

    virtual void set_settings(const encoder_settings& s) = 0;
    virtual void start() = 0;
    virtual void freeze() = 0;
    virtual void local_whiteboard(uint8_t tool) = 0;
};

class encoder : public encoder_ifc {
public:
    typedef int64_t (*clock_fn)();
    // Runs a task at a monotonic time (the codec executor's timers by
    // default; tests drive their own).
    typedef std::function<void(int64_t at_ms, const tovu::runnable& r)> scheduler_fn;

    // Options word bits carried by UpdateOptions.
    enum option_bits : uint64_t {
        opt_compression_reset = 0x02,
        opt_black_screen_on = 0x04,
        opt_black_screen_off = 0x08,
        opt_capture_changed = 0x10,
        opt_zip_clipboard = 0x20,
    };
    // Bounds on what a client may announce.
    static constexpr uint32_t max_cut_text = 0x100000;

    // ex null: a codec thread of the encoder's own.
    explicit encoder(transport* t, tovu::executor ex = tovu::executor(), clock_fn clock = nullptr);
    ~encoder() override;

    void stop() override;
    void received(const netbuf& data) override;
    void set_settings(const encoder_settings& s) override;
    void start() override;
    void freeze() override;
    void local_whiteboard(uint8_t tool) override;
    void send_output();

    // Before start: where delayed tasks go, and the processor-time source
    // and clock of the thread-usage monitor.
    scheduler_fn scheduler;
    tovu::thread_usage_monitor::clock_fn usage_clock = nullptr;
    tovu::thread_usage_monitor::take_fn usage_take = nullptr;
    // The desktop name of ServerInit; empty: "domain\host" of this machine.
    std::string server_name;

    // Read on the codec thread (tests run it themselves).
    int32_t proto_state() const { return m_state; }
    uint64_t options() const { return m_options; }
    bool cursor_drawn() const { return m_cursor_drawn; }
    const tovu_abi::Rect& cursor_drawn_rect() const { return m_drawn_rect; }
    tovu::thread_usage_monitor* usage_monitor() { return m_monitor.get(); }
    const std::set<uint32_t>& pressed_keys() const { return m_pressed; }
    bool input_blocked() const { return m_blocked; }
    const Region& requested() const { return m_requested; }
    int64_t updates_sent() const { return m_updates_sent; }
    uint32_t quality_level() const { return m_quality; }
    bool keep_lossy() const { return m_keep_lossy; }
    // What went out, for tests and statistics.
    struct counters {
        int64_t copy_rects = 0, refine_opened = 0, idle_copies = 0, partial_updates = 0,
                drawn_cursors = 0, paced_delays = 0;
    } sent;
    const rect_encoders& rect_writer() const { return m_rects; }
    int32_t processors = 1;

private:
    void post(std::function<void(encoder&)> f);
    void post_at(int64_t at, std::function<void(encoder&)> f);
    void start_task();
    void stop_task();
    void settings_task(const encoder_settings& s);
    void black_screen(const std::string& text);
    void reader(const netbuf& chunk);
    bool read_message(stream_in_nb& in, bool& activity_checked);
    void read_client_init();
    void set_encodings(const std::vector<int32_t>& list);
    void key_event(bool down, uint32_t type, uint32_t key);
    void pointer_event(uint8_t mask, const tovu_abi::Point& p);
    void cut_text(uint8_t flags, const std::string& text);
    void activity_check();
    void paced_request();
    void update_task();
    void update();
    void clear_drawn_cursor();
    void notice_once(bool& due, const std::string& text);
    void release_keys(desktop_driver* driver);
    bool has(int32_t encoding) const;

    tovu::refc_obj<encoder> self() { return tovu::refc_obj<encoder>(this); }

    stream_out_nb m_out;
    // Capabilities from the client's encodings.
    bool m_list_cursor_pos = false, m_cursor = false, m_focus = false, m_unicode_keys = false,
         m_unicode_clipboard = false, m_zip_clipboard = false, m_pixel_format = false, m_update_options = false,
         m_compact = false, m_back_buffer = false, m_accept_encodings = false, m_copy_rect = false,
         m_desktop_size = false;
    bool m_waiting = false;
    std::atomic<int32_t> m_pending{0};
    std::unique_ptr<tovu::thread_usage_monitor> m_monitor;
    uint64_t m_options = opt_compression_reset;
    PixelFormat m_server_pf;
    int32_t m_width = -1, m_height = -1;
    tovu_abi::Rect m_focus_rect{0, 0, -1, -1};
    uint32_t m_capture_kind = 0;
    bool m_format_changed = false, m_size_changed = false, m_focus_changed = false;
    encoder_settings m_settings;
    int32_t m_preferred = 0;
    Region m_requested;
    bool m_keep_lossy = false;
    uint32_t m_quality = 0;
    change_tracker m_tracker;
    PixelFormat m_client_pf, m_source_pf;
    bool m_pf_changed = false, m_translator_dirty = true;
    tovu::executor m_executor;
    bool m_own_executor = false;
    netbuf m_input;
    tovu::refc_obj<transport> m_transport;
    tovu::refc_obj<desktop_driver> m_driver;
    tovu::refc_obj<whiteboard_driver> m_remote_wb, m_local_wb;
    std::set<uint32_t> m_encodings;
    int32_t m_state = 0;
    bool m_announce_accept = false, m_announce_unicode = false, m_started = false, m_reset = false,
         m_blocked = false, m_keyboard_notice = true, m_whiteboard_notice = true, m_clipboard_notice = true;
    std::set<uint32_t> m_pressed;
    rect_encoders m_rects;
    PixelTranslator m_translator, m_cursor_translator;
    int64_t m_pointer_time = 0;
    tovu_abi::Point m_pointer{0, 0};
    int64_t m_cursor_move_time = 0;
    tovu_abi::Point m_cursor_pos{0, 0};
    tovu_abi::Point m_hotspot{0, 0};
    tovu_abi::Size m_cursor_size{-1, -1};
    mem_buf m_cursor_pixels, m_cursor_mask, m_composition;
    bool m_cursor_drawn = false;
    tovu_abi::Rect m_drawn_rect{0, 0, 0, 0};
    int32_t m_slow_grabs = 0;
    int32_t m_client_minor = 9;
    clock_fn m_clock;
    int64_t m_updates_sent = 0;
};

}  // namespace vexa
