// vexa::decoder: the viewing side of the screen protocol. It parses the
// sharing side's bytes (handshake, server messages, rectangles) restartably,
// draws into host frames it gets from its owner, and writes its requests,
// pointer and key events back. Every operation runs as a task on the
// decoder's own queued executor, one at a time.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "executor.h"
#include "frame_abi.h"
#include "helpers.h"
#include "jpeg_tile.h"
#include "netbuf.h"
#include "pixel_format.h"
#include "refc.h"
#include "streams.h"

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

class decoder : public sink_i, private stream_out_nb {
public:
    enum proto_state : int32_t {
        st_version = 0,
        st_security_types = 1,
        st_security_result = 2,
        st_server_init = 3,
        st_message = 4,
        st_rectangles = 5,
        st_closed = 6,
    };
    enum stat_kind : int32_t {
        received_bytes = 0,
        send_bytes,
        update_waits,
        update_times,
        render_times,
        present_times,
        rect_times,
        frames,
        jpeg_pix,
        zrle_pix,
        stat_count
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
    void request_update(bool incremental);
    void set_request_rect(const tovu_abi::Rect& r);
    void set_quality(const std::string& id);
    void key(uint32_t key_flags, bool down, uint32_t key);
    void pointer(const tovu_abi::Point& p, uint32_t buttons);
    void set_control(bool on);
    void set_visible(bool on);
    void post_stat(int32_t kind, int64_t value);

    // For the owner and tests: read on the decoder's executor only.
    int32_t state() const { return m_state; }
    const PixelFormat& pixel_format() const { return m_pf; }
    int64_t stat(int32_t kind) const { return m_stats[kind]; }
    int32_t frames_outstanding() const { return m_outstanding; }
    const std::string& pending_clipboard() const { return m_pending_clipboard; }

    // Upper bounds on what a peer may announce.
    static constexpr int32_t max_framebuffer = 16384;
    static constexpr int32_t max_cursor = 256;
    static constexpr uint32_t max_cut_text = 0x100000;

private:
    struct cursor_data {
        int32_t hot_x = 0, hot_y = 0, width = 0, height = 0;
        mem_buf pixels, mask;
    };
    class presented;
    friend class presented;

    void post(std::function<void(decoder&)> f);
    void post_after(int64_t ms, std::function<void(decoder&)> f);
    void parse(const netbuf& data);
    void step(stream_in_nb& in);
    void read_version(stream_in& in);
    void read_security(stream_in& in);
    void read_security_result(stream_in& in);
    void read_server_init(stream_in& in);
    void read_message(stream_in& in);
    void read_rectangle(stream_in& in);
    void end_update(bool only_same_cursor);
    void set_state(int32_t s);
    void shutdown();
    void flush_output();
    void send_stream(stream_out_nb& out);

    void write_request_batch(stream_out_nb& out);
    void send_request(bool incremental);
    void due_request();

    tovu_abi::image_frame_ifc* alloc_frame(int index);
    void release_frames();
    void validate(const tovu_abi::Rect& r) const;
    void report_visible_area();

    void decode_raw(stream_in& in, const tovu_abi::Rect& r, tovu_abi::image_frame_ifc* f);
    void decode_zrle(stream_in& in, const tovu_abi::Rect& r);
    void decode_cursor(stream_in& in, const tovu_abi::Rect& r);
    void decode_backbuffer(stream_in& in, const tovu_abi::Rect& r, bool& ends_update);
    // Received pixels of the current format to frame pixels.
    void convert(const uint8_t* in, int count, uint32_t* out) const;
    int bytes_per_pixel() const { return m_pf.bpp / 8; }

    tovu::refc_obj<decoder> self() { return tovu::refc_obj<decoder>(this); }

    tovu::refc_obj<transport> m_transport;
    tovu::queued_executor m_executor;
    int64_t m_stats[stat_count] = {};
    bool m_force_full = true;
    int64_t m_last_update_time;
    int32_t m_current = 0;
    tovu_abi::image_frame_ifc* m_frames[2] = {nullptr, nullptr};
    bool m_frame_below_4 = false;
    uint8_t m_local_pointer = 0;
    netbuf m_input;
    jpeg_decompressor m_jpeg;
    zlib_handle m_inflate;
    int32_t m_state = st_version;
    int32_t m_minor = 0;
    int32_t m_rects_left = 0, m_rects_announced = 0, m_rects_seen = 0;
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
    cursor_data m_cursor, m_incoming;
    bool m_cursor_known = false;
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
    std::string m_pending_clipboard;
};

}  // namespace vexa
