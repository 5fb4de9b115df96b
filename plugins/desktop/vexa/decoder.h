// vexa::decoder: the viewing side of the screen protocol. It parses the
// sharing side's bytes (handshake, server messages, rectangles) restartably,
// draws into host frames it gets from its owner, and writes its requests,
// pointer and key events back. Every operation runs as a task on the
// decoder's own queued executor, one at a time.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovu-rpt/executor.h"
#include "common/frame_abi.h"
#include "plugins/desktop/vexa/helpers.h"
#include "plugins/desktop/vexa/jpeg_tile.h"
#include "tovu-rpt/netbuf.h"
#include "plugins/desktop/vexa/pixel_format.h"
#include "tovu-rpt/refc.h"
#include "plugins/desktop/vexa/streams.h"

namespace vexa {

class sink_i : public virtual tovu::refc_obj_class {
public:
    virtual void stop() = 0;
    virtual void received(const netbuf& data) = 0;
};

class transport_i : public virtual tovu::refc_obj_class {
public:
    virtual void send(const netbuf& data) = 0;
    virtual void close() = 0;
    virtual void show_message(const std::string& text) {}
};

class transport_rec_i : public transport_i {
public:
    virtual void record(const netbuf& data) {}
};

struct quality_preset {
    const char* id;
    const char* text;
    uint32_t encoding, bpp, depth, true_colour;
    uint32_t blue_max, green_max, red_max, blue_shift, green_shift, red_shift;
    uint32_t quality_level, keep_lossy;
};
// The table, ended by a record with a null id.
extern const quality_preset g_quality_presets[];
// {"id", "text"} of every preset offered to users, in table order.
void quality_presets(std::vector<std::map<std::string, std::string>>& out);

// Samples of the last 2000 ms: their sum, average and maximum.
class stats_window {
public:
    void add(uint64_t v, int64_t now);
    void expire(int64_t now);
    uint64_t sum = 0, maximum = 0, average = 0;

private:
    // Samples of one millisecond leave together, so they are held as one:
    // a window fed per received piece stays a few thousand entries long.
    struct bucket {
        int64_t due;
        uint64_t sum, count, maximum;
    };
    std::deque<bucket> m_queue;
    uint64_t m_count = 0;
};

class input_proxy_qt;

class decoder : public sink_i, private stream_out_nb {
public:
    // The input interface given to the host with back buffer 0.
    class input_proxy : public tovu_abi::input_event_ifc {
    protected:
        ~input_proxy() = default;
    };

    enum proto_state : int32_t {
        st_version = 0,
        st_security_types = 1,
        st_security_result = 2,
        st_server_init = 3,
        st_message = 4,
        st_rectangles = 5,
        st_closed = 6,
    };
    // The statistic kinds, each indexing one counter of the decoder, and the
    // figures of the last 2 s that they publish.
    struct decoder_stats {
        enum kind : int32_t {
            received_bytes = 0,
            send_bytes,
            update_waits,
            update_times,
            render_times,
            present_times,
            rect_times,
            fps,
            jpeg_pix,
            zrle_pix,
            count
        };
        // What each published figure means.
        static void descriptions(std::map<std::string, std::string>& out);
        // The figures now; on the decoder's executor only.
        static void values(decoder& d, std::map<std::string, int32_t>& out);
    };

    // One cursor shape: pixels in the frame's layout with byte 3 as alpha,
    // and its mask, (width + 7) / 8 bytes a row, bit 7 leftmost, 1 visible.
    struct mouse_cursor_data {
        int32_t hot_x = 0, hot_y = 0, width = 0, height = 0;
        mem_buf pixels, mask;
    };
    // The frame a cursor shape is decoded into. It lives inside the decoder
    // and is not counted; only image_rect stores anything.
    class mouse_cursor final : public tovu_abi::image_frame_ifc, public mouse_cursor_data {
    public:
        mouse_cursor() = default;
        ~mouse_cursor() = default;
        int32_t add_ref() override { return 1; }
        int32_t release() override { return 1; }
        int32_t version() override { return 1; }
        void close() override {}
        void fill_rect(const tovu_abi::Rect&, uint32_t) override {}
        void image_rect(const tovu_abi::Rect& r, const void* pixels, int32_t stride) override;
        void copy_rect(const tovu_abi::Rect&, const tovu_abi::Point&) override {}
        void copy_from(const tovu_abi::Rect&, image_frame_ifc*) override {}
        void present_plain() override {}
        tovu_abi::Size size() override { return tovu_abi::Size{width, height}; }
        void read_rect(const tovu_abi::Rect&, void*, int32_t) override {}
        void set_local_pointer(bool) override {}
        void set_cursor(const tovu_abi::Size&, const tovu_abi::Point&, const void*) override {}
        void present(tovu_abi::image_frame_presented* p) override;
        void destroy() override {}
    };

    class transport : public transport_rec_i {
    public:
        // A frame with one reference for the caller, or null.
        virtual tovu_abi::image_frame_ifc* frame_alloc(const tovu_abi::Size& size, int32_t frame,
                                                       tovu_abi::input_event_ifc* input) = 0;
        virtual void unused() {}
        virtual void state_changed(int32_t state) {}
        virtual void focus_rect(const tovu_abi::Rect& r) {}
        virtual void desktop_size(const tovu_abi::Size& s) {}
        virtual void black_screen(bool on) {}
        virtual void desktop_driver(uint32_t kind) {}
        virtual void server_name(const std::string& name) {}
        virtual void unicode_caps(bool keyboard, bool server_keys, bool server_utf8) {}
        virtual void clipboard_state(bool on) {}
        virtual void control_view(bool on) {}
        virtual void fullscreen_event(uint32_t) {}
    };

    // ex: where the decoder's tasks run (null: the shared decoder pool).
    explicit decoder(transport* t, tovu::executor ex = tovu::executor());
    ~decoder() override;

    void stop() override;
    void received(const netbuf& data) override;
    // The same, holding the transport's handled-token until the bytes are
    // parsed: a transport that counts unhandled bytes then reads no further
    // while the decoder falls behind.
    void received(const netbuf& data, tovu::refc_voidp handled);
    void request_update(bool incremental);
    void set_request_rect(const tovu_abi::Rect& r);
    void set_quality(const std::string& id);
    void key(uint32_t key_flags, bool down, uint32_t key);
    void pointer(const tovu_abi::Point& p, uint32_t buttons);
    void set_control(bool on);
    void set_clipboard(bool on);
    void set_unicode_keys(bool on);
    void set_direct_keys(const std::string& keys);
    // The local clipboard; without one, ServerInit makes a driver that
    // reaches no platform clipboard.
    void set_clipboard_driver(const tovu::refc_obj<clipboard_driver>& driver);
    void set_visible(bool on);
    // Whether the viewer's Unicode keyboard is on and the sharing side takes
    // Unicode keys; read from any thread.
    bool unicode_keys_active() const { return m_unicode_active; }
    void post_stat(decoder_stats::kind kind, int64_t value);

    // For the owner and tests: read on the decoder's executor only.
    int32_t state() const { return m_state; }
    const PixelFormat& pixel_format() const { return m_pf; }
    const stats_window& stat(int32_t kind) const { return m_stats[kind]; }
    int32_t frames_outstanding() const { return m_outstanding; }
    const std::string& pending_clipboard() const { return m_pending_clipboard; }

    // Upper bounds on what a peer may announce.
    static constexpr int32_t max_framebuffer = 16384;
    static constexpr int32_t max_cursor = 256;
    static constexpr uint32_t max_cut_text = 0x100000;
    // What the viewer sends of its clipboard at the most.
    static constexpr size_t max_clipboard_send = 0xFFC00;

private:
    class presented;
    friend class presented;

    void post(std::function<void(decoder&)> f);
    void post_after(int64_t ms, std::function<void(decoder&)> f);
    void parse(const netbuf& data);
    struct received_task;
    // The last clock reading of the running parse with nothing decoded
    // since: a Raw step that follows starts there instead of reading again.
    int64_t m_clock_mark = 0;
    void step(stream_in_mem& in);
    void read_version(stream_in& in);
    void read_security(stream_in& in);
    void read_security_result(stream_in& in);
    void read_server_init(stream_in& in);
    void read_message(stream_in& in);
    void read_rectangle(stream_in& in);
    void end_update(bool only_same_cursor);
    void set_state(int32_t s);
    void shutdown();
    // The input proxy, made on first use.
    input_proxy* input();
    void flush_output();
    void send_stream(stream_out_nb& out);

    void write_request_batch(stream_out_nb& out);
    void send_request(bool incremental);
    void due_request();

    tovu_abi::image_frame_ifc* alloc_frame(int index);
    // Back buffer 0 for the announced desktop. A desktop the host has no
    // frame for would be a blank view forever: the connection ends instead.
    void alloc_desktop_frame();
    void release_frames();
    void validate(const tovu_abi::Rect& r) const;
    void report_visible_area();

    void decode_raw(stream_in& in, const tovu_abi::Rect& r, tovu_abi::image_frame_ifc* f);
    // A Raw rectangle of the frame is drawn as its rows arrive, so a large
    // one in small pieces is not gathered first.
    void continue_raw(stream_in& in);
    void finish_rectangle(int32_t encoding, int64_t spent, bool same_cursor, bool ends_update);
    void decode_zrle(stream_in& in, const tovu_abi::Rect& r);
    void decode_cursor(stream_in& in, const tovu_abi::Rect& r);
    void decode_backbuffer(stream_in& in, const tovu_abi::Rect& r, bool& ends_update);
    // Received pixels of the current format to frame pixels.
    void convert(const uint8_t* in, int count, uint32_t* out) const;
    int bytes_per_pixel() const { return m_pf.bpp / 8; }

    // The software cursor, drawn into back buffer 0 of hosts whose frames
    // are older than version 4, and the host's local pointer flag.
    void cursor_show();
    void cursor_hide();
    void hide_cursor_under(const tovu_abi::Rect& r);
    void local_pointer(bool outside);

    tovu::refc_obj<transport> m_transport;
    tovu::queued_executor m_executor;
    stats_window m_stats[decoder_stats::count];
    void add_stat(decoder_stats::kind kind, int64_t value);
    bool m_force_full = true;
    int64_t m_last_update_time;
    int32_t m_current = 0;
    tovu_abi::image_frame_ifc* m_frames[2] = {nullptr, nullptr};
    bool m_frame_below_4 = false;
    uint8_t m_local_pointer = 0;
    std::string m_input;
    size_t m_consumed = 0;
    uint64_t m_wanted = 0;
    jpeg_decompressor m_jpeg;
    zlib_handle m_inflate;
    std::vector<uint8_t> m_zrle;  // the last ZRLE block, inflated
    int32_t m_state = st_version;
    int32_t m_minor = 0;
    int32_t m_rects_left = 0, m_rects_announced = 0, m_rects_seen = 0;
    // The Raw rectangle whose rows are still arriving.
    struct raw_rows {
        bool active = false;
        tovu_abi::Rect rect{0, 0, 0, 0};
        int done = 0;        // rows drawn
        int slice = 1;       // rows per image_rect
        int64_t filled = 0;  // pixels of the current slice converted, not yet drawn
        int64_t spent = 0;   // decoding time so far, for the statistics
    } m_raw;
    std::vector<uint32_t> m_raw_pixels;
    bool m_compact = false, m_update_compact = false;
    bool m_update_only_same_cursor = false;
    int64_t m_update_start = 0;
    tovu_abi::Rect m_focus{0, 0, -1, -1};
    tovu_abi::Rect m_request{0, 0, -1, -1};
    tovu_abi::Rect m_visible{0, 0, -1, -1};
    int32_t m_width = -1, m_height = -1;
    PixelFormat m_pending_pf;
    PixelFormat m_pf;
    bool m_pf_announced = false;
    uint8_t m_colour_map[256][3] = {};
    std::string m_server_name;
    int32_t m_same_cursor_retries = 0;
    int32_t m_outstanding = 0;
    int32_t m_pending_encoding = 16;
    uint8_t m_keep_lossy = 0;
    uint32_t m_quality_level = 0;
    bool m_black_screen = false;
    mouse_cursor m_cursor, m_incoming;
    bool m_cursor_known = false;
    bool m_cursor_shown = false;
    tovu_abi::Rect m_cursor_rect{0, 0, 0, 0};
    size_t m_cursor_offset = 0;
    mem_buf m_save_under, m_blend;
    bool m_same_cursor_logged = false;
    int32_t m_pointer_x = 0, m_pointer_y = 0;
    uint32_t m_buttons = 0;
    std::atomic<int32_t> m_queued_pointer{0};
    bool m_view_visible = true;
    bool m_request_pending = false;
    bool m_zip_clipboard = false;
    bool m_server_utf8 = false;
    bool m_server_unicode_keys = false;
    bool m_unicode_keyboard = true;
    bool m_control = true;
    std::atomic<bool> m_unicode_active{false};
    tovu::refc_obj<input_proxy_qt> m_input_proxy;
    std::string m_pending_clipboard;
    bool m_clipboard_on = true;
    bool m_too_large_notice = true;
    std::string m_direct_keys;
    tovu::refc_obj<clipboard_driver> m_clip;
    // The driver's change notices reach the decoder through this token,
    // which the decoder empties as it goes: a notice never holds it.
    struct clipboard_watch {
        std::mutex mutex;
        decoder* owner = nullptr;
    };
    std::shared_ptr<clipboard_watch> m_clip_watch;
    void watch_clipboard();
    void unwatch_clipboard();
    void local_clipboard_changed();
    void offer_clipboard(stream_out_nb& out);
    void apply_server_clipboard();
};

}  // namespace vexa
