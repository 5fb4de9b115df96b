#include "plugins/desktop/vexa/decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "plugins/desktop/vexa/client_messages.h"
#include "tovu-rpt/clocks.h"
#include "plugins/desktop/vexa/codec_thread.h"
#include "plugins/desktop/vexa/encoding_ids.h"
#include "tovu-rpt/exception.h"
#include "plugins/desktop/vexa/input_proxy.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/timer.h"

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
        unwatch_clipboard();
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

// A received piece as a task of its own, one allocation beside the bytes'
// handle: pieces come by the thousand a second, and a std::function with
// the handle and the token does not fit its inline storage.
struct decoder::received_task {
    tovu::refc_obj<decoder> owner;
    netbuf data;
    tovu::refc_voidp handled;  // dropped with the task, run or not

    static void run(void* p) {
        auto* t = static_cast<received_task*>(p);
        try {
            t->owner->parse(t->data);
        } catch (const tovu::exception& e) {
            g_log.fmt_verbose("task failed: %1%", e.description());
        } catch (...) {
            g_log.fmt_verbose("task failed");
        }
    }
    static void release(void* p) { delete static_cast<received_task*>(p); }
};

void decoder::received(const netbuf& data) { received(data, tovu::refc_voidp()); }

void decoder::received(const netbuf& data, tovu::refc_voidp handled) {
    auto* t = new received_task{tovu::refc_obj<decoder>(this), data, std::move(handled)};
    m_executor.execute(tovu::runnable{&received_task::run, &received_task::release, t});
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
    post([driver](decoder& d) {
        d.unwatch_clipboard();
        d.m_clip = driver;
        d.watch_clipboard();
    });
}

void decoder::watch_clipboard() {
    if (!m_clip)
        return;
    m_clip_watch = std::make_shared<clipboard_watch>();
    m_clip_watch->owner = this;
    struct notice {
        std::shared_ptr<clipboard_watch> watch;
        static void run(void* p) {
            clipboard_watch& w = *static_cast<notice*>(p)->watch;
            std::lock_guard<std::mutex> l(w.mutex);
            if (w.owner)
                w.owner->local_clipboard_changed();
        }
        static void release(void* p) { delete static_cast<notice*>(p); }
    };
    m_clip->watch([ex = m_executor, w = m_clip_watch]() mutable {
        ex.execute(tovu::runnable{&notice::run, &notice::release, new notice{w}});
    });
}

void decoder::unwatch_clipboard() {
    if (!m_clip_watch)
        return;
    {
        std::lock_guard<std::mutex> l(m_clip_watch->mutex);
        m_clip_watch->owner = nullptr;
    }
    m_clip_watch.reset();
    if (m_clip)
        m_clip->watch(nullptr);
}

// A copy here goes out at once, not only with the next update request,
// which a still screen may not bring for a long time.
void decoder::local_clipboard_changed() {
    if (m_state != st_message && m_state != st_rectangles)
        return;
    stream_out_nb out;
    offer_clipboard(out);
    send_stream(out);
}

void decoder::offer_clipboard(stream_out_nb& out) {
    if (!m_clipboard_on || !m_control || !m_clip)
        return;
    std::string text;
    if (!m_clip->get_changed_text(text))
        return;
    g_log.fmt_verbose("sending clipboard");
    if (text.size() > max_clipboard_send) {
        clipboard_driver::cut(text, max_clipboard_send);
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

// ---------------------------------------------------------------------------
// Parse loop

void decoder::parse(const netbuf& data) {
    if (m_state == st_closed)
        return;
    // A buffer that comes in one piece while nothing is held back is parsed
    // where it lies; only what its last step leaves is kept.
    const char* direct = nullptr;
    int direct_length = 0;
    if (m_consumed == m_input.size()) {
        netbuf::iterator it(data);
        if (it.valid()) {
            it.get(direct, direct_length);
            it.next();
            if (it.valid())
                direct = nullptr;
        }
    }
    if (direct) {
        // Its first lines are asked for before the bookkeeping below, so
        // that they arrive while it runs: a small piece would otherwise cost
        // a miss per line, with no stream between pieces for the hardware
        // to follow.
        const int n = std::min(direct_length, 4096);
        for (int i = 0; i < n; i += 64)
            __builtin_prefetch(direct + i);
    }
    // One clock reading serves the figure and the start of a Raw step.
    m_clock_mark = tovu::relative_time();
    m_stats[decoder_stats::received_bytes].add(data.size(), m_clock_mark);
    if (!direct) {
        // One contiguous input that grows by doubling: a large rectangle
        // arriving in small pieces costs about what it costs whole.
        for (netbuf::iterator it(data); it.valid(); it.next()) {
            const char* p;
            int n;
            it.get(p, n);
            m_input.append(p, size_t(n));
        }
        // The step that ran out of bytes last time needs this many: until
        // they are there, parsing again would only run out again.
        if (m_input.size() - m_consumed < m_wanted)
            return;
    }
    m_wanted = 0;
    const char* base = direct ? direct : m_input.data();
    const size_t size = direct ? size_t(direct_length) : m_input.size();
    size_t consumed = direct ? 0 : m_consumed;
    stream_in_mem in;
    try {
        for (;;) {
            in.set_window(base + consumed, size - consumed);
            if (in.remaining() == 0)
                break;
            // A Raw rectangle's pixels wait for a whole pixel without the
            // cost of running out inside the step.
            if (m_raw.active) {
                const uint64_t pixel = uint64_t(bytes_per_pixel());
                if (in.remaining() < pixel) {
                    m_wanted = pixel;
                    break;
                }
            }
            step(in);
            consumed += size_t(in.pos - reinterpret_cast<const uint8_t*>(base + consumed));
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
    if (m_state == st_closed || consumed == size) {
        m_input.clear();
        m_consumed = 0;
    } else if (direct) {
        m_input.assign(base + consumed, size - consumed);
        m_consumed = 0;
    } else if (consumed > m_input.size() / 2) {
        m_input.erase(0, consumed);
        m_consumed = 0;
    } else {
        m_consumed = consumed;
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
    alloc_desktop_frame();
    g_log.fmt_verbose("server [%1%] initialization received", name);
    g_log.fmt_verbose("framebuffer size: %1%x%2%", w, h);
    g_log.fmt_verbose("pixel format");
    g_log.fmt_verbose("  BPP         : %1%", pf.bpp);
    g_log.fmt_verbose("  color depth : %1%", pf.depth);
    g_log.fmt_verbose("  true color  : %1%", pf.true_colour ? 1 : 0);
    g_log.fmt_verbose("  red (m/s)   : %1%/%2%", pf.red_max, pf.red_shift);
    g_log.fmt_verbose("  green (m/s) : %1%/%2%", pf.green_max, pf.green_shift);
    g_log.fmt_verbose("  blue (m/s)  : %1%/%2%", pf.blue_max, pf.blue_shift);
    if (!m_clip) {
        m_clip = create_clipboard_driver();
        watch_clipboard();
    }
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
        add_stat(decoder_stats::update_waits, now - m_last_update_time);
        add_stat(decoder_stats::fps, 1);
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

// A request is due: sent now, or when the view shows again.
void decoder::due_request() {
    if (m_view_visible)
        send_request(true);
    else
        m_request_pending = true;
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
    add_stat(decoder_stats::send_bytes, out.buffer().size());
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
