#include "decoder.h"

#include <cstdio>
#include <cstring>
#include <functional>

#include "client_messages.h"
#include "clocks.h"
#include "codec_thread.h"
#include "encoding_ids.h"
#include "exception.h"
#include "input_proxy.h"
#include "log.h"
#include "timer.h"

namespace vexa {

namespace {

const tovu::fmt_dbg g_log("decoder");
const tovu::fmt_dbg g_vlog("vexa_decoder");

tovu::runnable make_task(decoder* d, std::function<void(decoder&)> f) {
    return make_owned_task<decoder>(d, std::move(f), g_log);
}

PixelFormat preset_format(const quality_preset& q) {
    PixelFormat pf;
    pf.bpp = int32_t(q.bpp);
    pf.depth = int32_t(q.depth);
    pf.big_endian = false;
    pf.true_colour = q.true_colour != 0;
    pf.red_max = q.red_max, pf.green_max = q.green_max, pf.blue_max = q.blue_max;
    pf.red_shift = q.red_shift, pf.green_shift = q.green_shift, pf.blue_shift = q.blue_shift;
    pf.derive();
    return pf;
}

bool all_fields_equal(const PixelFormat& a, const PixelFormat& b) { return a == b; }

tovu_abi::Rect intersect(tovu_abi::Rect a, const tovu_abi::Rect& b) {
    if (!a.clip(b))
        return tovu_abi::Rect{0, 0, -1, -1};
    return a;
}

// Decoded rows (B, G, R, 0xFF: frame pixels already) handed to a frame.
struct frame_sink : rect_sink {
    explicit frame_sink(tovu_abi::image_frame_ifc* f) : frame(f) {}
    void image_rect(const tovu_abi::Rect& r, const uint8_t* pixels, int stride) override {
        if (frame)
            frame->image_rect(r, pixels, stride);
    }
    tovu_abi::image_frame_ifc* frame;
};

}  // namespace

const quality_preset g_quality_presets[] = {
    {"best_quality", "Best Quality", 19, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 0},
    {"high_speed", "High Speed", 16, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"ZRLE_24", "Full Color (32-bit Color, ZRLE)", 16, 32, 24, 1, 255, 255, 255, 0, 8, 16, 0, 0},
    {"ZRLE_16", "High Color (64k Colors, ZRLE)", 16, 16, 16, 1, 31, 63, 31, 0, 5, 11, 0, 0},
    {"ZRLE_8", "Medium Color (256 Colors, ZRLE)", 16, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"ZRLE_6", "Low Color (64 Colors, ZRLE)", 16, 8, 6, 1, 3, 3, 3, 0, 2, 4, 0, 0},
    {"ZRLE_3", "Very Low Color (8 Colors, ZRLE)", 16, 8, 6, 1, 1, 1, 1, 0, 1, 2, 0, 0},
    {"VEXA_24_low", "Full Color (32-bit Color, Vexa Triple 60%)", 19, 32, 24, 1, 255, 255, 255, 0, 8, 16, 1, 0},
    {"VEXA_24_lowest", "Full Color (32-bit Color, Vexa Triple 15%)", 19, 32, 24, 1, 255, 255, 255, 0, 8, 16, 2, 0},
    {"VEXA_24_low_lossy", "Full Color (32-bit Color, Vexa Dual 60%)", 19, 32, 24, 1, 255, 255, 255, 0, 8, 16, 1, 1},
    {"VEXA_24_lowest_lossy", "Full Color (32-bit Color, Vexa Dual 15%)", 19, 32, 24, 1, 255, 255, 255, 0, 8, 16, 2, 1},
    {"VEXA_16_low", "High Color (64k Colors, Vexa Triple 60%)", 19, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 0},
    {"VEXA_16_lowest", "High Color (64k Colors, Vexa Triple 15%)", 19, 16, 16, 1, 31, 63, 31, 0, 5, 11, 2, 0},
    {"VEXA_16_low_lossy", "High Color (64k Colors, Vexa Dual 60%)", 19, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 1},
    {"VEXA_16_lowest_lossy", "High Color (64k Colors, Vexa Dual 15%)", 19, 16, 16, 1, 31, 63, 31, 0, 5, 11, 2, 1},
    {"best_quality_ZRLE", nullptr, 16, 16, 16, 1, 31, 63, 31, 0, 5, 11, 0, 0},
    {"best_quality_VEXA", nullptr, 19, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 0},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

void quality_presets(std::vector<std::map<std::string, std::string>>& out) {
    out.clear();
    for (const quality_preset* q = g_quality_presets; q->id; ++q)
        if (q->text)
            out.push_back({{"id", q->id}, {"text", q->text}});
}

// The callback object of one presented update: reports when rendering
// started (or, without that, when the host let go) to the decoder.
class decoder::presented final : public tovu_abi::image_frame_presented {
public:
    explicit presented(decoder* d) : m_decoder(d), m_time(tovu::relative_time()) {}
    int32_t add_ref() override { return m_count.fetch_add(1) + 1; }
    int32_t release() override {
        int32_t n = m_count.fetch_sub(1) - 1;
        if (n == 0)
            destroy();
        return n;
    }
    void rendering_started() override {
        if (m_started.exchange(true))
            return;
        int64_t now = tovu::relative_time();
        int64_t d = now - m_time;
        m_time = now;
        m_decoder->post_stat(render_times, d);
    }
    void destroy() override {
        int64_t d = tovu::relative_time() - m_time;
        m_decoder->post_stat(m_started ? present_times : render_times, d);
        delete this;
    }

private:
    ~presented() = default;
    std::atomic<int32_t> m_count{0};
    tovu::refc_obj<decoder> m_decoder;
    int64_t m_time;
    std::atomic<bool> m_started{false};
};

decoder::decoder(transport* t, tovu::executor ex)
    : m_transport(t), m_executor(ex.is_null() ? codec_pool() : ex), m_last_update_time(tovu::relative_time()) {
    m_pending_pf.bpp = 0;
    // The first preset is applied directly: the object is not shared yet.
    const quality_preset* q = &g_quality_presets[1];
    m_pending_pf = preset_format(*q);
    m_quality_level = q->quality_level;
    m_keep_lossy = uint8_t(q->keep_lossy);
    m_pending_encoding = int32_t(q->encoding);
    t->unicode_caps(true, false, false);
    t->clipboard_state(true);
    t->control_view(true);
    t->black_screen(false);
    t->desktop_driver(0);
}

decoder::~decoder() {
    try {
        shutdown();
    } catch (...) {
        // Nothing leaves a destructor.
    }
}

void decoder::post(std::function<void(decoder&)> f) { m_executor.execute(make_task(this, std::move(f))); }

void decoder::post_after(int64_t ms, std::function<void(decoder&)> f) {
    tovu::schedule_task_executor(tovu::relative_time() + ms, tovu::at_time, m_executor.get_executor(),
                                 make_task(this, std::move(f)));
}

void decoder::stop() {
    post([](decoder& d) { d.shutdown(); });
}

void decoder::received(const netbuf& data) {
    netbuf copy(data);
    post([copy](decoder& d) { d.parse(copy); });
}

void decoder::received(const netbuf& data, tovu::refc_voidp handled) {
    netbuf copy(data);
    // The task drops the token when it is done with, run or not.
    post([copy, handled](decoder& d) { d.parse(copy); });
}

void decoder::request_update(bool incremental) {
    g_vlog.fmt_verbose("request2:%1%", incremental ? 1 : 0);
    post([incremental](decoder& d) {
        if (!incremental)
            d.m_force_full = true;
        if (d.m_state == st_message || d.m_state == st_rectangles)
            d.send_request(true);
    });
}

void decoder::set_request_rect(const tovu_abi::Rect& r) {
    post([r](decoder& d) {
        const tovu_abi::Rect& old = d.m_request;
        if (old.width >= 0 && old.height >= 0 && r.width >= 0 && r.height >= 0) {
            bool inside = r.x >= old.x && r.y >= old.y && int64_t(r.x) + r.width <= int64_t(old.x) + old.width &&
                          int64_t(r.y) + r.height <= int64_t(old.y) + old.height;
            if (!inside)
                d.m_force_full = true;
        }
        d.m_request = r;
        if (!(r.width >= 2 && r.height >= 2 && r.x >= 0 && r.y >= 0)) {
            d.m_request = tovu_abi::Rect{0, 0, -1, -1};
            d.m_force_full = true;
        }
        d.report_visible_area();
    });
}

void decoder::set_quality(const std::string& id) {
    post([id](decoder& d) {
        g_vlog.fmt_verbose("pixel_req:%1%", id);
        if (id.empty())
            return;
        const quality_preset* q = g_quality_presets;
        while (q->id && id != q->id)
            ++q;
        if (!q->id) {
            g_vlog.fmt_verbose("invalid pixel format %1%", id);
            return;
        }
        PixelFormat pf = preset_format(*q);
        d.m_quality_level = q->quality_level;
        d.m_keep_lossy = uint8_t(q->keep_lossy);
        d.m_pending_encoding = int32_t(q->encoding);
        if (!all_fields_equal(pf, d.m_pending_pf) || d.m_pending_pf.bpp == 0) {
            d.m_pending_pf = pf;
            g_vlog.fmt_verbose("changed encoding format request:");
            g_vlog.fmt_verbose("  BPP         : %1%", pf.bpp);
            g_vlog.fmt_verbose("  color depth : %1%", pf.depth);
            g_vlog.fmt_verbose("  enc         : %1%", encoding_name(int32_t(q->encoding)));
        }
    });
}

void decoder::key(uint32_t key_flags, bool down, uint32_t key) {
    post([=](decoder& d) {
        if ((d.m_state != st_message && d.m_state != st_rectangles) || !d.m_control)
            return;
        static const tovu::fmt_dbg klog("key");
        if (key_flags == 1 && !d.m_server_unicode_keys) {
            klog.fmt_verbose("unicode keyboard not supported");
            return;
        }
        if (key_flags == 1 && !d.m_unicode_keyboard)
            klog.fmt_verbose("unicode keyboard used");
        stream_out_nb out;
        // A text copied here goes before the key that may paste it, also
        // while a still screen brings no update request.
        if (down)
            d.offer_clipboard(out);
        write_key_event(out, down, uint16_t(key_flags), key);
        d.send_stream(out);
    });
}

void decoder::pointer(const tovu_abi::Point& p, uint32_t buttons) {
    m_queued_pointer.fetch_add(1);
    post([p, buttons](decoder& d) {
        int32_t queued = d.m_queued_pointer.fetch_sub(1) - 1;
        if (d.m_state != st_message && d.m_state != st_rectangles)
            return;
        if (p.x >= 0 && p.x <= d.m_width && p.y >= 0 && p.y <= d.m_height) {
            uint32_t previous = d.m_buttons;
            d.m_buttons = buttons;
            d.local_pointer(false);
            d.cursor_hide();
            // Moves are coalesced while the executor falls behind; button
            // changes always go out.
            if (queued < 4 || buttons != previous) {
                d.m_pointer_x = p.x;
                d.m_pointer_y = p.y;
                stream_out_nb out;
                // Before a click that may paste (as for keys).
                if (buttons != previous)
                    d.offer_clipboard(out);
                write_pointer_event(out, uint8_t(buttons), p.x, p.y);
                d.cursor_show();
                if (d.m_control)
                    d.send_stream(out);
            }
        } else {
            d.cursor_hide();
            d.local_pointer(true);
        }
    });
}

void decoder::set_control(bool on) {
    post([on](decoder& d) {
        d.m_control = on;
        if (d.m_transport)
            d.m_transport->control_view(on);
    });
}

void decoder::set_visible(bool on) {
    post([on](decoder& d) {
        d.m_view_visible = on;
        if (on && d.m_request_pending && d.m_state == st_message) {
            d.m_request_pending = false;
            d.send_request(true);
        }
        d.apply_server_clipboard();
    });
}

void decoder::set_clipboard(bool on) {
    post([on](decoder& d) {
        d.m_clipboard_on = on;
        if (!on && (d.m_state == st_message || d.m_state == st_rectangles)) {
            g_log.fmt_verbose("clearing clipboard");
            stream_out_nb out;
            write_cut_text(out, msg_client_cut_text, 0, std::string());
            d.send_stream(out);
            if (d.m_clip) {
                try {
                    d.m_clip->set_text(std::string());
                } catch (...) {
                    g_log.caught("set_text");
                }
            }
        }
        if (d.m_transport)
            d.m_transport->clipboard_state(on);
    });
}

void decoder::set_unicode_keys(bool on) {
    post([on](decoder& d) {
        d.m_unicode_keyboard = on;
        d.m_unicode_active = on && d.m_server_unicode_keys;
        if (d.m_transport)
            d.m_transport->unicode_caps(on, d.m_server_unicode_keys, d.m_server_utf8);
    });
}

void decoder::set_direct_keys(const std::string& keys) {
    post([keys](decoder& d) { d.m_direct_keys = keys; });
}

void decoder::set_clipboard_driver(const tovu::refc_obj<clipboard_driver>& driver) {
    post([driver](decoder& d) { d.m_clip = driver; });
}

void decoder::offer_clipboard(stream_out_nb& out) {
    if (!m_clipboard_on || !m_control || !m_clip)
        return;
    std::string text;
    if (!m_clip->get_changed_text(text))
        return;
    g_log.fmt_verbose("sending clipboard");
    if (text.size() > max_clipboard_send) {
        text.resize(max_clipboard_send);
        if (m_too_large_notice && m_transport) {
            m_too_large_notice = false;
            m_transport->show_message(
                "Text is too large to be copied to clipboard. The first 1MB of the data has been copied.");
        }
    }
    m_pending_clipboard.clear();
    write_cut_text(out, msg_client_cut_text, m_zip_clipboard ? 1 : 0,
                   clipboard_driver::to_wire(text, m_server_utf8, m_zip_clipboard));
}

void decoder::apply_server_clipboard() {
    if (!m_view_visible || m_pending_clipboard.empty())
        return;
    std::string text;
    text.swap(m_pending_clipboard);
    if (!m_clip)
        return;
    try {
        m_clip->set_text(text);
        g_vlog.fmt_verbose("set clipboard: %1% bytes", text.size());
    } catch (...) {
        // The log has nowhere to report its own failure.
    }
}

void decoder::post_stat(int32_t kind, int64_t value) {
    post([kind, value](decoder& d) {
        if (kind >= 0 && kind < stat_count)
            d.add_stat(kind, value);
        if (kind == render_times) {
            int32_t before = d.m_outstanding;
            if (d.m_outstanding > 0)
                --d.m_outstanding;
            if (before <= 2 && d.m_state < st_closed)
                d.due_request();
        }
    });
}

// ---------------------------------------------------------------------------
// Statistics

void stats_window::add(uint64_t v, int64_t now) {
    sum += v;
    average = sum / (m_queue.size() + 1);
    if (v > maximum)
        maximum = v;
    m_queue.emplace_back(now + 2000, v);
}

void stats_window::expire(int64_t now) {
    bool recompute = false;
    while (!m_queue.empty() && m_queue.front().first <= now) {
        uint64_t v = m_queue.front().second;
        m_queue.pop_front();
        sum -= v;
        average = m_queue.empty() ? 0 : sum / m_queue.size();
        recompute = recompute || v == maximum;
    }
    if (recompute) {
        maximum = 0;
        for (const auto& e : m_queue)
            maximum = std::max(maximum, e.second);
    }
}

void decoder::add_stat(int32_t kind, int64_t value) {
    m_stats[kind].add(uint64_t(value < 0 ? 0 : value), tovu::relative_time());
}

void decoder::stats_descriptions(std::map<std::string, std::string>& out) {
    out = {{"received_bytes", "bytes per second in 2s interval"},
           {"send_bytes", "bytes per second in 2s interval"},
           {"update_waits", "avg ms between end frame update to start new update"},
           {"update_waits_max", "max ms between end frame update to start new update"},
           {"update_times", "avg ms from first frame byte to last frame byte"},
           {"update_times_max", "max ms from first frame byte to last frame byte"},
           {"render_times", "avg ms from end of decode to start of rendering pixels on screen"},
           {"present_times", "avg ms from start of rendering to swap buffers"},
           {"render_times_max", "max ms from end of decode to start of rendering pixels on screen"},
           {"present_times_max", "max ms from start of rendering to swap buffers"},
           {"rect_times", "max ms for vexa rect decode"},
           {"fps", "avg. of frames per second in 2s interval"},
           {"jpeg_pix", "avg. of num. of jpeg decoded pixels per sec in 2s interval"},
           {"zrle_pix", "avg. of num. of zrle decoded pixels per sec in 2s interval"}};
}

void decoder::stats_values_now(std::map<std::string, int32_t>& out, int64_t now) {
    for (auto& w : m_stats)
        w.expire(now);
    auto v = [](uint64_t x) { return int32_t(uint32_t(x)); };
    out["received_bytes"] = v(m_stats[received_bytes].sum / 2);
    out["send_bytes"] = v(m_stats[send_bytes].sum / 2);
    out["update_waits"] = v(m_stats[update_waits].average);
    out["update_waits_max"] = v(m_stats[update_waits].maximum);
    out["update_times"] = v(m_stats[update_times].average);
    out["update_times_max"] = v(m_stats[update_times].maximum);
    out["render_times"] = v(m_stats[render_times].average);
    out["render_times_max"] = v(m_stats[render_times].maximum);
    out["present_times"] = v(m_stats[present_times].average);
    out["present_times_max"] = v(m_stats[present_times].maximum);
    out["rect_times"] = v(m_stats[rect_times].maximum);
    out["fps"] = v(m_stats[frames].sum / 2);
    out["jpeg_pix"] = v(m_stats[jpeg_pix].sum / 2);
    out["zrle_pix"] = v(m_stats[zrle_pix].sum / 2);
}

void decoder::stats_values(std::function<void(const std::map<std::string, int32_t>&)> done) {
    post([done](decoder& d) {
        std::map<std::string, int32_t> m;
        d.stats_values_now(m, tovu::relative_time());
        done(m);
    });
}

// ---------------------------------------------------------------------------
// Parse loop

void decoder::parse(const netbuf& data) {
    if (m_state == st_closed)
        return;
    add_stat(received_bytes, data.size());
    // One contiguous input that grows by doubling: a large rectangle
    // arriving in small pieces costs about what it costs whole.
    for (netbuf::iterator it(data); it.valid(); it.next()) {
        const char* p;
        int n;
        it.get(p, n);
        m_input.append(p, size_t(n));
    }
    // The step that ran out of bytes last time needs this many: until they
    // are there, parsing again would only run out again.
    if (m_input.size() - m_consumed < m_wanted)
        return;
    m_wanted = 0;
    stream_in_mem in;
    try {
        for (;;) {
            in.set_window(m_input.data() + m_consumed, m_input.size() - m_consumed);
            if (in.remaining() == 0)
                break;
            step(in);
            m_consumed += size_t(in.pos - reinterpret_cast<const uint8_t*>(m_input.data() + m_consumed));
            if (m_state == st_closed)
                break;
        }
    } catch (const incomplete&) {
        m_wanted = in.wanted();
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("exception; proto_state:%1% update_left:%2% exc:%3%", m_state, m_rects_left,
                          e.description());
        // The failing message would fail again: the connection ends here.
        flush_output();
        shutdown();
        return;
    }
    if (m_consumed == m_input.size()) {
        m_input.clear();
        m_consumed = 0;
    } else if (m_consumed > m_input.size() / 2) {
        m_input.erase(0, m_consumed);
        m_consumed = 0;
    }
    flush_output();
}

void decoder::step(stream_in_mem& in) {
    in.compact = 0;
    switch (m_state) {
    case st_version: read_version(in); break;
    case st_security_types: read_security(in); break;
    case st_security_result: read_security_result(in); break;
    case st_server_init: read_server_init(in); break;
    case st_message: read_message(in); break;
    case st_rectangles: read_rectangle(in); break;
    default: in.pos = in.end;
    }
}

void decoder::set_state(int32_t s) {
    m_state = s;
    if (m_transport)
        m_transport->state_changed(s);
}

void decoder::read_version(stream_in& in) {
    const uint8_t* p = in.peek(12);
    char line[13];
    memcpy(line, p, 12);
    line[12] = 0;
    int major = -1, minor = -1;
    if (sscanf(line, "RFB %03d.%03d\n", &major, &minor) != 2 || major < 0 || minor < 0) {
        g_log.fmt_verbose("invalid init string");
        throw tovu::exception("invalid init string");
    }
    if (major < 3 || (major == 3 && minor < 7)) {
        g_log.fmt_verbose("unsupported protocol %1%.%2%", major, minor);
        throw tovu::exception("unsupported protocol");
    }
    in.pos += 12;
    m_minor = major >= 4 ? 9 : std::min(minor, 9);
    m_compact = m_minor == 9;
    g_log.fmt_verbose("Server Protocol %1%.%2%", 3, m_minor);
    write_version(3, m_minor);
    set_state(st_security_types);
}

void decoder::read_security(stream_in& in) {
    uint8_t n = in.read_u8();
    g_log.fmt_verbose("authCount=%1%", n);
    if (n == 0)
        throw tovu::exception("no auth scheme");
    const uint8_t* types = in.peek(n);
    bool none = memchr(types, 1, n) != nullptr;
    in.pos += n;
    g_log.fmt_verbose("valid auth=%1%", none ? 1 : 0);
    if (!none)
        throw tovu::exception("unsupported auth scheme");
    write_u8(1);
    if (m_minor == 7) {
        // RFB 3.7 sends no security result for the type None.
        write_u8(1);
        set_state(st_server_init);
    } else {
        set_state(st_security_result);
    }
}

void decoder::read_security_result(stream_in& in) {
    uint32_t result = in.read_u32_plain();
    g_log.fmt_verbose("authResult=%1%", result);
    if (result != 0)
        throw tovu::exception("invalid authResult");
    write_u8(1);
    set_state(st_server_init);
}

void decoder::read_server_init(stream_in& in) {
    int32_t w = in.read_u16();
    int32_t h = in.read_u16();
    PixelFormat pf = read_pixel_format(in);
    std::string name = in.read_string(65536);
    if (w > max_framebuffer || h > max_framebuffer)
        throw tovu::exception("invalid framebuffer size");
    m_pf = pf;
    m_width = w;
    m_height = h;
    m_server_name = name;
    m_transport->server_name(name);
    m_transport->desktop_size(tovu_abi::Size{w, h});
    report_visible_area();
    tovu_abi::image_frame_ifc* f = alloc_frame(0);
    m_frame_below_4 = f && f->version() < 4;
    g_log.fmt_verbose("server [%1%] initialization received", name);
    g_log.fmt_verbose("framebuffer size: %1%x%2%", w, h);
    g_log.fmt_verbose("pixel format");
    g_log.fmt_verbose("  BPP         : %1%", pf.bpp);
    g_log.fmt_verbose("  color depth : %1%", pf.depth);
    g_log.fmt_verbose("  true color  : %1%", pf.true_colour ? 1 : 0);
    g_log.fmt_verbose("  red (m/s)   : %1%/%2%", pf.red_max, pf.red_shift);
    g_log.fmt_verbose("  green (m/s) : %1%/%2%", pf.green_max, pf.green_shift);
    g_log.fmt_verbose("  blue (m/s)  : %1%/%2%", pf.blue_max, pf.blue_shift);
    if (!m_clip)
        m_clip = create_clipboard_driver();
    m_force_full = true;
    write_request_batch(*this);
    set_state(st_message);
    g_log.fmt_verbose("ready");
}

void decoder::read_message(stream_in& in) {
    const uint8_t type = in.read_u8();
    switch (type) {
    case 0: {
        const uint8_t cbyte = in.read_u8();
        in.compact = m_compact && cbyte ? 1 : 0;
        const uint16_t count = in.read_u16();
        m_update_compact = in.compact;
        m_rects_left = m_rects_announced = count;
        m_rects_seen = 0;
        m_update_only_same_cursor = false;
        m_request_pending = false;
        const int64_t now = tovu::relative_time();
        add_stat(update_waits, now - m_last_update_time);
        add_stat(frames, 1);
        m_update_start = now;
        m_last_update_time = now;
        if (debug_on(debug_decoder))
            g_log.fmt_verbose("frame buffer updates : %1% (%2%)", count, m_update_compact ? 1 : 0);
        if (count == 0) {
            post_after(100, [](decoder& d) {
                if (d.m_state < st_closed)
                    d.due_request();
            });
            return;
        }
        set_state(st_rectangles);
        return;
    }
    case 1: {
        g_log.fmt_verbose("reading color map entries...");
        const uint8_t cbyte = in.read_u8();
        in.compact = m_compact && cbyte ? 1 : 0;
        uint32_t first = in.read_u16();
        uint32_t n = in.read_u16();
        if (first + n > 256)
            throw tovu::exception("invalid colour map entries");
        uint8_t entries[256][3];
        for (uint32_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c)
                entries[i][c] = uint8_t(in.read_u16() >> 8);  // the 16-bit value's high byte
        memcpy(m_colour_map[first], entries, size_t(n) * 3);
        return;
    }
    case 2: g_log.fmt_verbose("bell"); return;
    case 3: {
        const uint8_t flags = in.read_u8();
        in.skip(2);
        std::string text = in.read_string(max_cut_text);
        g_log.fmt_verbose("server cut text: %1% bytes", text.size());
        if (!m_clipboard_on || !m_control)
            return;
        try {
            m_pending_clipboard =
                clipboard_driver::from_wire(text, m_server_utf8, m_zip_clipboard && (flags & 1) != 0);
        } catch (const tovu::exception& e) {
            // A text that does not inflate, or inflates past the cap.
            g_log.fmt_verbose("server cut text dropped: %1%", e.description());
            return;
        }
        apply_server_clipboard();
        return;
    }
    case 12: {
        g_log.fmt_verbose("drag&drop");
        const uint8_t* p = in.peek(4);
        uint32_t len = uint32_t(p[2]) | uint32_t(p[3]) << 8;
        in.pos += 4;
        if (len > 2)
            in.skip(len - 2);
        return;
    }
    case 15:
    case 16:
        in.skip(15);
        if (debug_on(debug_decoder))
            g_log.fmt_verbose("console buffer");
        return;
    default: g_log.fmt_verbose("unknown message %1%", type); throw tovu::exception("unknown message");
    }
}

void decoder::validate(const tovu_abi::Rect& r) const {
    if (int64_t(r.x) + r.width > m_width || int64_t(r.y) + r.height > m_height)
        throw tovu::exception("invalid update sizes");
}

void decoder::read_rectangle(stream_in& in) {
    in.compact = m_update_compact ? 1 : 0;
    tovu_abi::Rect r;
    int32_t enc;
    in.read_rect_header(r, enc);
    if (debug_on(debug_decoder))
        g_log.fmt_verbose("rect %1% enc %2% comp %3% %4%,%5%,%6%,%7%", m_rects_left, encoding_name(enc),
                          m_update_compact ? 1 : 0, r.x, r.y, r.width, r.height);
    const int64_t t0 = tovu::relative_time();
    tovu_abi::image_frame_ifc* frame = m_frames[m_current];
    bool ends_update = false;
    bool same_cursor = false;
    auto signed16 = [&](int32_t v) {
        // VS16: zig-zag in compact mode, two's complement otherwise.
        if (in.compact)
            return (v & 1) ? (1 - v) / 2 : v / 2;
        return int32_t(int16_t(uint16_t(v)));
    };
    switch (enc) {
    case enc_raw:
        validate(r);
        hide_cursor_under(r);
        decode_raw(in, r, frame);
        break;
    case enc_copy_rect: {
        tovu_abi::Point src = in.read_point();
        validate(r);
        // The source must lie inside the frame as well.
        if (int64_t(src.x) + r.width > m_width || int64_t(src.y) + r.height > m_height)
            throw tovu::exception("invalid update sizes");
        if (debug_on(debug_decoder))
            g_log.fmt_verbose("copy rect update: [%1%,%2%]", src.x, src.y);
        hide_cursor_under(r);
        hide_cursor_under(tovu_abi::Rect{src.x, src.y, r.width, r.height});
        if (frame && r.width > 0 && r.height > 0)
            frame->copy_rect(r, src);
        break;
    }
    case enc_hextile: validate(r); throw tovu::exception("TODO");
    case enc_zrle:
        validate(r);
        hide_cursor_under(r);
        decode_zrle(in, r);
        add_stat(zrle_pix, int64_t(r.width) * r.height);
        break;
    case enc_jpg: {
        validate(r);
        if (r.width <= 0 || r.height <= 0)
            throw tovu::exception("invalid update sizes");
        hide_cursor_under(r);
        frame_sink sink(frame);
        m_jpeg.decode(sink, r, in);
        add_stat(jpeg_pix, int64_t(r.width) * r.height);
        break;
    }
    case enc_back_buffer: decode_backbuffer(in, r, ends_update); break;
    case enc_cursor: {
        const bool before = m_cursor_known;
        const int32_t w = m_cursor.width, h = m_cursor.height;
        r.x = signed16(r.x);
        r.y = signed16(r.y);
        cursor_hide();
        decode_cursor(in, r);
        same_cursor = before && m_cursor_known && w == m_cursor.width && h == m_cursor.height &&
                      m_update_only_same_cursor;
        break;
    }
    case enc_cursor_pos:
        if (debug_on(debug_decoder))
            g_log.fmt_verbose("Reading cursorPos: %1%.%2%", signed16(r.x), signed16(r.y));
        break;
    case enc_desktop_size: {
        g_log.fmt_verbose("desktop changed size: %1%.%2%", r.width, r.height);
        if (r.width == m_width && r.height == m_height) {
            g_log.fmt_verbose("sizes same - ignoring");
            break;
        }
        if (r.width > max_framebuffer || r.height > max_framebuffer)
            throw tovu::exception("invalid framebuffer size");
        cursor_hide();
        m_width = r.width;
        m_height = r.height;
        m_transport->desktop_size(tovu_abi::Size{m_width, m_height});
        release_frames();
        report_visible_area();
        tovu_abi::image_frame_ifc* f = alloc_frame(0);
        m_frame_below_4 = f && f->version() < 4;
        break;
    }
    case enc_focus_rect: {
        tovu_abi::Rect f{signed16(r.x), signed16(r.y), r.width, r.height};
        if (f.x == 0 && ((f.width == 0 && f.height == 0) || (f.width == 1 && f.height == 1)))
            f = tovu_abi::Rect{0, 0, -1, -1};
        m_focus = f;
        report_visible_area();
        break;
    }
    case enc_pixel_format: {
        m_pf = read_pixel_format(in);
        m_pf_announced = true;
        g_log.fmt_verbose("pixel format change received:");
        g_log.fmt_verbose("        BPP         : %1%", m_pf.bpp);
        g_log.fmt_verbose("        Color Depth : %1%", m_pf.depth);
        break;
    }
    case enc_unicode_keys:
    case -191: {
        m_server_unicode_keys = r.x & 1;
        m_server_utf8 = r.y & 1;
        g_log.fmt_verbose("unicode keys: %1%", m_server_unicode_keys ? "enabled" : "disabled");
        g_log.fmt_verbose("unicode clipboard: %1%", m_server_utf8 ? "enabled" : "disabled");
        m_unicode_active = m_unicode_keyboard && m_server_unicode_keys;
        if (r.width != 0 && m_input_proxy) {
            char hex[16];
            snprintf(hex, sizeof hex, "%x", uint32_t(r.width));
            g_log.fmt_verbose("encoder flags: %1%", hex);
            m_input_proxy->set_options(uint32_t(r.width));
        }
        m_transport->unicode_caps(m_unicode_keyboard, m_server_unicode_keys, m_server_utf8);
        break;
    }
    case enc_update_options: {
        char hex[16];
        snprintf(hex, sizeof hex, "%x", uint32_t(r.x));
        g_log.fmt_verbose("update options: %1%", hex);
        // The sharing side starts a fresh compression state here: what
        // follows is a new zlib stream, so inflation starts afresh too.
        if ((r.x & 2) && m_inflate)
            m_inflate->init(zlib_stream::inflate);
        int v = (r.x >> 2) & 3;
        if (v) {
            m_black_screen = v != 2;
            g_log.fmt_verbose("black screen: %1%", m_black_screen ? 1 : 0);
            m_transport->black_screen(m_black_screen);
        }
        if (r.x & 0x10) {
            g_log.fmt_verbose("new driver: %1%", r.height);
            if (r.height >= 1 && r.height <= 7)
                m_transport->desktop_driver(uint32_t(r.height));
        }
        if (r.x & 0x20) {
            g_log.fmt_verbose("zip clipboard enabled");
            m_zip_clipboard = true;
        }
        break;
    }
    case enc_accept_encodings: {
        uint32_t m = in.read_u16();
        std::vector<int32_t> list;
        for (uint32_t i = 0; i < m; ++i)
            list.push_back(int32_t(in.read_u32()));
        g_log.fmt_verbose("streamer encodings:");
        for (int32_t e : list)
            g_log.fmt_verbose("   %1%", encoding_name(e));
        break;
    }
    default: throw tovu::exception("unsupported encoding type");
    }
    add_stat(rect_times, tovu::relative_time() - t0);
    ++m_rects_seen;
    if (enc != enc_cursor || !same_cursor)
        m_update_only_same_cursor = false;
    if (--m_rects_left <= 0 || ends_update) {
        set_state(st_message);
        add_stat(update_times, tovu::relative_time() - m_update_start);
        m_last_update_time = tovu::relative_time();
        if (debug_on(debug_decoder))
            g_log.fmt_verbose("done");
        end_update(m_rects_seen == 1 && same_cursor);
    }
}

void decoder::end_update(bool only_same_cursor) {
    cursor_show();
    if (only_same_cursor) {
        m_same_cursor_retries = std::min(m_same_cursor_retries + 1, 10);
        post_after(int64_t(m_same_cursor_retries) * 100, [](decoder& d) {
            if (d.m_state < st_closed)
                d.due_request();
        });
        return;
    }
    m_same_cursor_retries = 0;
    tovu_abi::image_frame_ifc* f = m_frames[m_current];
    if (!f)
        return;
    ++m_outstanding;
    f->present(new presented(this));
}

// A request is due: sent now, or when the view shows again.
void decoder::due_request() {
    if (m_view_visible)
        send_request(true);
    else
        m_request_pending = true;
}

// ---------------------------------------------------------------------------
// Rectangles

void decoder::convert(const uint8_t* in, int count, uint32_t* out) const {
    const PixelFormat& pf = m_pf;
    switch (pf.bpp) {
    case 8:
        if (pf.true_colour) {
            for (int i = 0; i < count; ++i) {
                uint32_t p = in[i];
                uint32_t r = ((pf.red_max >> 1) + ((p >> pf.red_shift) & pf.red_max) * 255) / pf.red_max;
                uint32_t g = ((pf.green_max >> 1) + ((p >> pf.green_shift) & pf.green_max) * 255) / pf.green_max;
                uint32_t b = ((pf.blue_max >> 1) + ((p >> pf.blue_shift) & pf.blue_max) * 255) / pf.blue_max;
                out[i] = 0xFF000000u | r << 16 | g << 8 | b;
            }
        } else {
            for (int i = 0; i < count; ++i) {
                const uint8_t* e = m_colour_map[in[i]];
                out[i] = 0xFF000000u | uint32_t(e[0]) << 16 | uint32_t(e[1]) << 8 | e[2];
            }
        }
        break;
    case 16:
        for (int i = 0; i < count; ++i) {
            uint32_t v = pf.big_endian ? uint32_t(in[2 * i] << 8 | in[2 * i + 1]) : uint32_t(in[2 * i + 1] << 8 | in[2 * i]);
            uint32_t r = v >> 11 & 31, g = v >> 5 & 63, b = v & 31;
            out[i] = 0xFF000000u | (r * 8 + r / 4) << 16 | (g * 4 + g / 16) << 8 | (b * 8 + b / 4);
        }
        break;
    case 32:
        for (int i = 0; i < count; ++i) {
            const uint8_t* p = in + 4 * i;
            uint32_t v = pf.big_endian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                                       : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
            out[i] = 0xFF000000u | (v & 0xFFFFFF);
        }
        break;
    }
}

void decoder::decode_raw(stream_in& in, const tovu_abi::Rect& r, tovu_abi::image_frame_ifc* f) {
    if (r.width <= 0 || r.height <= 0)
        return;
    const int bpp = bytes_per_pixel();
    const uint64_t row_bytes = uint64_t(r.width) * bpp;
    in.check(row_bytes * uint64_t(r.height));
    const int slice = std::max(1, 16384 / r.width);
    std::vector<uint32_t> px(size_t(r.width) * size_t(std::min(slice, r.height)));
    for (int y = 0; y < r.height; y += slice) {
        int rows = std::min(slice, r.height - y);
        for (int k = 0; k < rows; ++k)
            convert(in.pos + row_bytes * k, r.width, px.data() + size_t(k) * r.width);
        in.pos += row_bytes * rows;
        if (f)
            f->image_rect(tovu_abi::Rect{r.x, r.y + y, r.width, rows}, px.data(), r.width * 4);
    }
}

void decoder::decode_zrle(stream_in& in, const tovu_abi::Rect& r) {
    const int bpp = m_pf.bpp;
    const PixelFormat& pf = m_pf;
    int cpixel = bpp / 8;
    bool high_three = false;
    if (bpp == 32) {
        bool low = (pf.red_max << pf.red_shift) < (1u << 24) && (pf.green_max << pf.green_shift) < (1u << 24) &&
                   (pf.blue_max << pf.blue_shift) < (1u << 24);
        bool high = pf.red_shift >= 8 && pf.green_shift >= 8 && pf.blue_shift >= 8;
        if (low || high) {
            cpixel = 3;
            high_three = !low;
        }
    }
    const int64_t tiles = int64_t((r.width + 63) / 64) * ((r.height + 63) / 64);
    // What the rectangle's tiles can need at the most.
    const size_t cap = size_t(int64_t(r.width) * r.height * 4 + tiles * (1 + 127 * 4) + 4096);
    stream_in_zip zip(in, m_inflate, cap);
    zip.inflate_all(0);
    if (bpp != 8 && bpp != 16 && bpp != 32)
        return;
    tovu_abi::image_frame_ifc* f = m_frames[m_current];
    // A CPIXEL as the bytes of a full pixel in the format's order.
    auto read_cpixel = [&](uint8_t* full) {
        const uint8_t* p = zip.peek(size_t(cpixel));
        if (cpixel == 3) {
            memset(full, 0, 4);
            bool be = pf.big_endian;
            // The three bytes that carry the colours, in stream order.
            if (high_three != be)
                memcpy(full + 1, p, 3);
            else
                memcpy(full, p, 3);
        } else {
            memcpy(full, p, size_t(cpixel));
        }
        zip.pos += cpixel;
    };
    auto pixel = [&]() {
        uint8_t full[4];
        read_cpixel(full);
        uint32_t out;
        convert(full, 1, &out);
        return out;
    };
    std::vector<uint32_t> tile(64 * 64);
    try {
        for (int ty = 0; ty < r.height; ty += 64) {
            const int th = std::min(64, r.height - ty);
            for (int tx = 0; tx < r.width; tx += 64) {
                const int tw = std::min(64, r.width - tx);
                const tovu_abi::Rect tr{r.x + tx, r.y + ty, tw, th};
                const int n = tw * th;
                const uint8_t s = zip.read_u8();
                const int palette_size = s & 0x7F;
                const bool rle = (s & 0x80) != 0;
                uint32_t palette[128];
                for (int i = 0; i < palette_size; ++i)
                    palette[i] = pixel();
                auto index = [&](int i) {
                    // Indices at or past the palette's size are the peer's error.
                    if (i >= palette_size)
                        throw tovu::exception("invalid palette index");
                    return palette[i];
                };
                auto run_length = [&]() {
                    int len = 1;
                    uint8_t b;
                    do {
                        b = zip.read_u8();
                        len += b;
                        if (len > n)
                            throw tovu::exception("ZRLE run past its tile");
                    } while (b == 255);
                    return len;
                };
                if (palette_size == 1) {
                    if (f)
                        f->fill_rect(tr, palette[0]);
                    continue;
                }
                if (!rle && palette_size == 0) {
                    for (int i = 0; i < n; ++i)
                        tile[size_t(i)] = pixel();
                } else if (!rle) {
                    const int bits = palette_size == 2 ? 1 : palette_size <= 4 ? 2 : palette_size <= 16 ? 4 : 8;
                    const int row_bytes = (tw * bits + 7) / 8;
                    for (int y = 0; y < th; ++y) {
                        const uint8_t* row = zip.peek(size_t(row_bytes));
                        for (int x = 0; x < tw; ++x) {
                            int bit = x * bits;
                            int v = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
                            tile[size_t(y * tw + x)] = index(v);
                        }
                        zip.pos += row_bytes;
                    }
                } else if (palette_size == 0) {
                    for (int i = 0; i < n;) {
                        uint32_t v = pixel();
                        int len = run_length();
                        if (i + len > n)
                            throw tovu::exception("ZRLE run past its tile");
                        std::fill(tile.begin() + i, tile.begin() + i + len, v);
                        i += len;
                    }
                } else {
                    for (int i = 0; i < n;) {
                        uint8_t b = zip.read_u8();
                        uint32_t v = index(b & 0x7F);
                        int len = b < 128 ? 1 : run_length();
                        if (i + len > n)
                            throw tovu::exception("ZRLE run past its tile");
                        std::fill(tile.begin() + i, tile.begin() + i + len, v);
                        i += len;
                    }
                }
                if (f)
                    f->image_rect(tr, tile.data(), tw * 4);
            }
        }
    } catch (const incomplete&) {
        // The block was inflated whole: running out here is the peer's error.
        throw tovu::exception("ZRLE data ends early");
    }
}

void decoder::decode_cursor(stream_in& in, const tovu_abi::Rect& r) {
    if (debug_on(debug_decoder_cursor))
        g_log.fmt_verbose("reading cursor: %1%.%2%", r.width, r.height);
    if (r.width < 0 || r.height < 0 || r.width > max_cursor || r.height > max_cursor)
        throw tovu::exception("invalid cursor size");
    const uint64_t pixel_bytes = uint64_t(m_pf.bpp) * r.width / 8 * r.height;
    const uint64_t mask_row = uint64_t(r.width + 7) / 8;
    const uint64_t mask_bytes = mask_row * r.height;
    in.check(pixel_bytes + mask_bytes);
    const uint8_t* mask = in.pos + pixel_bytes;
    bool any = false;
    for (uint64_t i = 0; i < mask_bytes && !any; ++i)
        any = mask[i] != 0;
    if (!any) {
        in.pos += pixel_bytes + mask_bytes;
        return;
    }
    m_cursor_known = true;
    cursor_data& c = m_incoming;
    c.hot_x = r.x;
    c.hot_y = r.y;
    c.width = r.width;
    c.height = r.height;
    c.pixels.resize(size_t(r.width) * r.height * 4);
    c.mask.resize(size_t(mask_bytes));
    const uint64_t row_bytes = uint64_t(m_pf.bpp) * r.width / 8;
    for (int y = 0; y < r.height; ++y)
        convert(in.pos + row_bytes * y, r.width, reinterpret_cast<uint32_t*>(c.pixels.data()) + size_t(y) * r.width);
    in.pos += pixel_bytes;
    memcpy(c.mask.data(), in.pos, size_t(mask_bytes));
    in.pos += mask_bytes;
    apply_cursor_mask(r.width, r.height, c.pixels, c.mask);
    bool same = c.width == m_cursor.width && c.height == m_cursor.height && c.hot_x == m_cursor.hot_x &&
                c.hot_y == m_cursor.hot_y && c.pixels.size() == m_cursor.pixels.size() &&
                memcmp(c.pixels.data(), m_cursor.pixels.data(), c.pixels.size()) == 0 &&
                memcmp(c.mask.data(), m_cursor.mask.data(), c.mask.size()) == 0;
    if (same) {
        if (!m_same_cursor_logged || debug_on(debug_decoder))
            g_log.fmt_verbose("encoder bug: sending same mouse");
        m_same_cursor_logged = true;
        m_update_only_same_cursor = m_rects_seen == 0;
        return;
    }
    std::swap(m_cursor, m_incoming);
    if (m_frames[0])
        m_frames[0]->set_cursor(tovu_abi::Size{m_cursor.width, m_cursor.height},
                                tovu_abi::Point{m_cursor.hot_x, m_cursor.hot_y}, m_cursor.pixels.data());
}

void decoder::decode_backbuffer(stream_in& in, const tovu_abi::Rect& r, bool& ends_update) {
    if ((r.x != 0 && r.x != 1) || (r.y != 0 && r.y != 1)) {
        g_log.fmt_verbose("unsupported backbuffer idx: %1%", r.x != 0 && r.x != 1 ? r.x : r.y);
        throw tovu::exception("unsupported backbuffer idx");
    }
    // Items first, so that a rectangle not wholly there changes nothing.
    std::vector<tovu_abi::Rect> items;
    for (int i = 0; i < r.width; ++i)
        items.push_back(in.read_rect());
    m_current = r.x;
    if (!m_frames[r.x])
        alloc_frame(r.x);
    if (debug_on(debug_decoder))
        g_log.fmt_verbose("backbuffer items %1%", r.width);
    for (const tovu_abi::Rect& item : items) {
        if (r.x != r.y && m_frames[r.y] && m_frames[r.x]) {
            validate(item);
            hide_cursor_under(item);
            m_frames[r.x]->copy_from(item, m_frames[r.y]);
        }
    }
    ends_update = r.height == 0;
}

decoder::input_proxy* decoder::input() {
    if (!m_input_proxy)
        m_input_proxy = tovu::refc_obj<input_proxy_qt>(new input_proxy_qt(this));
    return m_input_proxy.get();
}

tovu_abi::image_frame_ifc* decoder::alloc_frame(int index) {
    tovu_abi::image_frame_ifc* f =
        m_transport->frame_alloc(tovu_abi::Size{m_width, m_height}, index, index == 0 ? input() : nullptr);
    if (m_frames[index])
        m_frames[index]->release();
    m_frames[index] = f;
    if (f && f->version() >= 3)
        f->set_local_pointer(false);
    return f;
}

void decoder::local_pointer(bool outside) {
    uint8_t v = outside || (m_buttons & 0xA0) ? 1 : 0;
    tovu_abi::image_frame_ifc* f = m_frames[0];
    if (v == m_local_pointer || !f || f->version() < 3)
        return;
    f->set_local_pointer(v != 0);
    m_local_pointer = v;
}

void decoder::hide_cursor_under(const tovu_abi::Rect& r) {
    if (!m_cursor_shown || m_current != 0)
        return;
    tovu_abi::Rect area{m_pointer_x - m_cursor.hot_x, m_pointer_y - m_cursor.hot_y, m_cursor.width, m_cursor.height};
    if (area.intersect(r))
        cursor_hide();
}

void decoder::cursor_show() {
    static const tovu::fmt_dbg clog("cursor_render");
    tovu_abi::image_frame_ifc* f = m_frames[0];
    if ((m_buttons & 0xA0) || m_cursor_shown || !m_cursor_known || !f || !m_frame_below_4 || m_cursor.width <= 0 ||
        m_cursor.height <= 0)
        return;
    const int w = m_cursor.width, h = m_cursor.height;
    const int x = m_pointer_x - m_cursor.hot_x, y = m_pointer_y - m_cursor.hot_y;
    tovu_abi::Rect r{x, y, w, h};
    if (!r.clip(tovu_abi::Rect{0, 0, m_width, m_height}) || r.width <= 0 || r.height <= 0)
        return;
    m_save_under.resize(size_t(w) * h * 4);
    size_t offset = 0;
    if (x < 0)
        offset = size_t(-x) * 4;
    if (y < 0)
        offset += size_t(-y) * size_t(w) * 4;
    f->read_rect(r, m_save_under.data() + offset, w * 4);
    m_blend.assign(m_save_under);
    const uint8_t* c = m_cursor.pixels.data();
    uint8_t* b = m_blend.data();
    for (size_t i = 0; i < size_t(w) * h; ++i, c += 4, b += 4) {
        // Rounded over 255: transparent cursor pixels leave the picture as
        // it is and opaque ones cover it exactly.
        const unsigned a = c[3];
        for (int k = 0; k < 3; ++k)
            b[k] = uint8_t((c[k] * a + b[k] * (255 - a) + 127) / 255);
    }
    f->image_rect(r, m_blend.data() + offset, w * 4);
    m_cursor_shown = true;
    m_cursor_rect = r;
    m_cursor_offset = offset;
    if (debug_on(debug_decoder_cursor))
        clog.fmt_verbose("show cursor %1%,%2%,%3%,%4%", r.x, r.y, r.width, r.height);
}

void decoder::cursor_hide() {
    static const tovu::fmt_dbg clog("cursor_render");
    if (!m_cursor_shown)
        return;
    if (debug_on(debug_decoder_cursor))
        clog.fmt_verbose("hide cursor");
    if (m_frames[0])
        m_frames[0]->image_rect(m_cursor_rect, m_save_under.data() + m_cursor_offset, m_cursor.width * 4);
    m_cursor_shown = false;
}

void decoder::release_frames() {
    for (auto*& f : m_frames) {
        if (!f)
            continue;
        try {
            f->close();
        } catch (...) {
            // Best effort: it is being given up either way.
        }
        f->release();
        f = nullptr;
    }
}

void decoder::report_visible_area() {
    tovu_abi::Rect v{0, 0, m_width, m_height};
    if (m_request.width >= 0 && m_request.height >= 0)
        v = intersect(v, m_request);
    if (m_focus.width >= 0 && m_focus.height >= 0 && v.width >= 0)
        v = intersect(v, m_focus);
    m_visible = v;
    if (m_transport)
        m_transport->focus_rect(v);
}

// ---------------------------------------------------------------------------
// Requests and output

void decoder::write_request_batch(stream_out_nb& out) {
    m_last_update_time = tovu::relative_time();
    if (debug_on(debug_decoder))
        g_log.fmt_verbose("request full:%1%", m_force_full ? 1 : 0);
    if (m_pending_pf.bpp) {
        g_log.fmt_verbose("new pf:%1%", m_pending_pf.bpp);
        if (!m_pf_announced) {
            g_log.fmt_verbose("old pixel format change");
            m_pf = m_pending_pf;
            stream_out_nb synthetic;
            synthetic.write_u8(0);
            synthetic.write_u8(0);
            synthetic.write_u16(1);
            synthetic.write_rect_header(tovu_abi::Rect{0, 0, 0, 0}, enc_pixel_format);
            write_pixel_format(synthetic, m_pending_pf);
            synthetic.finish();
            if (m_transport)
                m_transport->record(synthetic.buffer());
        }
        write_set_pixel_format(out, m_pending_pf);
        m_pending_pf.bpp = 0;
        m_force_full = true;
    }
    if (m_pending_encoding) {
        g_log.fmt_verbose("new encodings:%1%", m_pending_encoding);
        std::vector<int32_t> list = {enc_cursor,         enc_desktop_size,      enc_focus_rect,
                                     enc_pixel_format,   enc_update_options,    enc_unicode_clipboard,
                                     enc_zip_clipboard,  enc_accept_encodings,  enc_back_buffer,
                                     enc_unicode_keys,   enc_copy_rect};
        list.push_back(m_pending_encoding);
        list.push_back(m_pending_encoding == enc_jpg ? enc_zrle : enc_jpg);
        write_set_encodings(out, list);
        m_pending_encoding = 0;
        m_force_full = true;
    }
    offer_clipboard(out);
    tovu_abi::Rect area{0, 0, m_width, m_height};
    if (m_request.width >= 0 && m_request.height >= 0) {
        area = intersect(area, m_request);
        if (area.width <= 0 || area.height <= 0)
            area = tovu_abi::Rect{0, 0, 1, 1};
    }
    write_update_request(out, request_flags(!m_force_full, m_quality_level, m_keep_lossy), area);
    m_force_full = false;
}

void decoder::send_request(bool) {
    stream_out_nb out;
    write_request_batch(out);
    send_stream(out);
}

void decoder::send_stream(stream_out_nb& out) {
    out.finish();
    if (out.buffer().empty() || !m_transport)
        return;
    add_stat(send_bytes, out.buffer().size());
    m_transport->send(out.buffer());
    out.buffer().clear();
}

void decoder::flush_output() { send_stream(*this); }

void decoder::shutdown() {
    if (m_state == st_closed && !m_transport)
        return;
    m_state = st_closed;
    local_pointer(true);
    m_input.clear();
    m_input.shrink_to_fit();
    m_consumed = 0;
    tovu::refc_obj<transport> t;
    std::swap(t, m_transport);
    m_current = 0;
    m_cursor_shown = false;
    m_frame_below_4 = false;
    release_frames();
    tovu::refc_obj<input_proxy_qt> proxy;
    std::swap(proxy, m_input_proxy);
    if (proxy) {
        try {
            proxy->detach();
        } catch (...) {
            g_log.caught("detach");
        }
    }
    if (t) {
        try {
            t->state_changed(st_closed);
            t->close();
        } catch (...) {
            // Best effort: it is being given up either way.
        }
    }
}

}  // namespace vexa
