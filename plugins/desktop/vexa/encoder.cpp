#include "plugins/desktop/vexa/encoder.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "plugins/desktop/vexa/client_messages.h"
#include "tovu-rpt/clocks.h"
#include "plugins/desktop/vexa/codec_thread.h"
#include "plugins/desktop/vexa/encoding_ids.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "plugins/desktop/vexa/server_handshake.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/timer.h"

namespace vexa {

namespace {

const tovu::fmt_dbg g_log("vexa_encoder");
const tovu::fmt_dbg g_slog("encoder");

constexpr uint32_t key_alt_l = 0xFFE9, key_tab = 0xFF09, key_kp_tab = 0xFF89;
constexpr size_t clipboard_cut = 0xFFC00;

tovu::runnable make_task(encoder* e, std::function<void(encoder&)> f) {
    return make_owned_task<encoder>(e, std::move(f), g_log);
}

void log_format(const char* head, const PixelFormat& pf) {
    g_log.fmt_verbose(head);
    g_log.fmt_verbose("  BPP         : %1%", pf.bpp);
    g_log.fmt_verbose("  color depth : %1%", pf.depth);
    g_log.fmt_verbose("  true color  : %1%", pf.true_colour ? 1 : 0);
    g_log.fmt_verbose("  red (m/s)   : %1%/%2%", pf.red_max, pf.red_shift);
    g_log.fmt_verbose("  green (m/s) : %1%/%2%", pf.green_max, pf.green_shift);
    g_log.fmt_verbose("  blue (m/s)  : %1%/%2%", pf.blue_max, pf.blue_shift);
}

bool same_rect(const tovu_abi::Rect& a, const tovu_abi::Rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// A signed 16-bit value as the viewer reads it (sign in bit 0 when compact).
void write_signed(stream_out& out, int32_t v) {
    if (out.compact)
        out.write_compact_u32(v >= 0 ? uint32_t(v) << 1 : (uint32_t(-int64_t(v)) << 1) | 1);
    else
        out.write_u16(uint16_t(int16_t(v)));
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

}  // namespace

encoder::encoder(transport* t, tovu::executor ex, clock_fn clock)
    : m_executor(ex), m_transport(t), m_clock(clock ? clock : &tovu::relative_time) {
    if (m_executor.is_null()) {
        m_executor = create_codec_executor();
        m_own_executor = true;
    }
    m_tracker.clock = m_clock;
    vexa_log_init();
}

encoder::~encoder() {
    if (m_own_executor)
        vexa::stop(m_executor);
    try {
        stop_task();
    } catch (...) {
        // Nothing leaves a destructor.
    }
}

void encoder::post(std::function<void(encoder&)> f) { m_executor.execute(make_task(this, std::move(f))); }

void encoder::post_at(int64_t at, std::function<void(encoder&)> f) {
    tovu::runnable r = make_task(this, std::move(f));
    if (scheduler) {
        scheduler(at, r);
        return;
    }
    // The timers run on the framework clock; an injected clock is a
    // test's, which brings its own scheduler.
    const int64_t due = tovu::relative_time() + (at - m_clock());
    // On the codec thread's own timers the idle poll starts no thread.
    if (execute_at(m_executor, due, r))
        return;
    tovu::schedule_task_executor(due, tovu::at_time, m_executor, r);
}

void encoder::stop() {
    post([](encoder& e) { e.stop_task(); });
}

void encoder::received(const netbuf& data) {
    m_pending.fetch_add(1);
    netbuf copy(data);
    post([copy](encoder& e) { e.reader(copy); });
}

void encoder::set_settings(const encoder_settings& s) {
    post([s](encoder& e) { e.settings_task(s); });
}

void encoder::start() {
    post([](encoder& e) { e.start_task(); });
}

void encoder::freeze() {
    post([](encoder& e) {
        if (e.m_driver)
            e.m_driver->freeze_hook();
    });
}

void encoder::local_whiteboard(uint8_t tool) {
    post([tool](encoder& e) {
        if (e.m_local_wb)
            e.m_local_wb->select_tool(tool);
    });
}

void encoder::send_output() {
    m_out.finish();
    if (m_out.buffer().empty())
        return;
    netbuf b;
    b.swap(m_out.buffer());
    if (m_transport)
        m_transport->send(b);
}

// ---------------------------------------------------------------------------
// Start, settings, stop

void encoder::start_task() {
    g_log.fmt_verbose("started");
    try {
        m_driver = create_desktop_driver(m_executor);
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("cannot create desktop driver: %1%", e.description());
        stop_task();
        return;
    }
    encoder_settings copy = m_settings;
    make_obsolete(m_settings);
    // make_obsolete keeps the black-screen text, yet the first application
    // must state the black screen (off) too.
    m_settings.black_screen = copy.black_screen + ".obsolete";
    settings_task(copy);
    m_remote_wb = create_whiteboard_driver(0);
    m_local_wb = create_whiteboard_driver(1);
    m_started = true;
    processors = std::max(1, int(tovu::hardware_threads()));
    try {
        if (usage_clock && usage_take) {
            m_monitor.reset(new tovu::thread_usage_monitor(500, true));
            m_monitor->clock = usage_clock;
            m_monitor->take = usage_take;
        } else {
            m_monitor = tovu::thread_usage_monitor::create(500, true);
        }
        g_log.fmt_verbose("using monitor");
    } catch (...) {
        g_log.fmt_verbose("not using thread usage monitor");
    }
    m_state = 1;
    m_out.write_version(3, 9);
    send_output();
    g_log.fmt_verbose("protocol version string sent");
}

void encoder::settings_task(const encoder_settings& s) {
    if (s.select_monitor != m_settings.select_monitor) {
        g_slog.fmt_verbose("monitor: %1%", s.select_monitor);
        m_settings.select_monitor = s.select_monitor;
        if (m_driver) {
            std::vector<monitor> list;
            get_monitors(list);
            std::string name;
            if (s.select_monitor >= 0 && size_t(s.select_monitor) < list.size())
                name = list[size_t(s.select_monitor)].name;
            if (m_started) {
                m_driver->select_monitor(name);
                tovu_abi::Rect screen{0, 0, -1, -1};
                if (m_driver->get_format(&screen, nullptr)) {
                    if (m_remote_wb)
                        m_remote_wb->update_geometry(screen);
                    if (m_local_wb)
                        m_local_wb->update_geometry(screen);
                }
            }
        }
    }
    if (s.black_screen != m_settings.black_screen)
        black_screen(s.black_screen);
    if (s.whiteboard_timeout != m_settings.whiteboard_timeout) {
        g_slog.fmt_verbose("setting timeout");
        if (m_remote_wb)
            m_remote_wb->set_timeout(std::max(1, s.whiteboard_timeout));
    }
    m_settings = s;
    if (m_driver)
        m_driver->set_settings(m_settings);
}

void encoder::black_screen(const std::string& text) {
    m_options &= ~uint64_t(opt_black_screen_on | opt_black_screen_off);
    if (!text.empty()) {
        // No platform here offers a black screen.
        g_slog.fmt_verbose("black screen not supported");
        if (m_transport)
            m_transport->black_screen_end(int64_t(0));
    }
    if (!(m_options & (opt_black_screen_on | opt_black_screen_off)))
        m_options |= opt_black_screen_off;
}

void encoder::stop_task() {
    tovu::refc_obj<desktop_driver> driver;
    tovu::refc_obj<transport> t;
    tovu::refc_obj<whiteboard_driver> wb1, wb2;
    std::swap(driver, m_driver);
    std::swap(t, m_transport);
    std::swap(wb1, m_remote_wb);
    std::swap(wb2, m_local_wb);
    g_log.fmt_verbose("stopping encoder: %1%", driver ? 1 : 0);
    release_keys(driver.get());
    try {
        driver->stop();
    } catch (...) {
        // Best effort: it is being given up either way.
    }
    try {
        t->close();
    } catch (...) {
        // Best effort: it is being given up either way.
    }
}

// ---------------------------------------------------------------------------
// Client messages

void encoder::reader(const netbuf& chunk) {
    m_input.append(chunk);
    stream_in_nb in;
    bool activity_checked = false;
    try {
        if (m_state < 1 || m_state > 4) {
            g_log.fmt_verbose("invalid init state.");
        } else {
            in.set_source(&m_input);
            while (in.remaining() > 0) {
                if (!read_message(in, activity_checked))
                    break;
                in.consume();
            }
        }
    } catch (const incomplete&) {
    } catch (const tovu::exception& e) {
        send_output();
        g_log.fmt_verbose("exception; proto_state:%1%; error:%2%", m_state, e.description());
        m_pending.fetch_sub(1);
        throw;
    } catch (...) {
        send_output();
        g_log.fmt_verbose("exception; proto_state:%1%", m_state);
        m_pending.fetch_sub(1);
        throw;
    }
    send_output();
    if (m_pending.fetch_sub(1) - 1 == 0) {
        if (m_requested.non_empty() && !m_waiting)
            paced_request();
    } else if (m_monitor) {
        double s, u;
        m_monitor->sample(s, u, false);
    }
}

bool encoder::read_message(stream_in_nb& in, bool& activity_checked) {
    switch (m_state) {
    case 1: {
        int major = -1, minor = -1;
        try {
            in.read_version(major, minor);
        } catch (const tovu::exception&) {
            g_log.fmt_verbose("protocol init string not valid");
            throw tovu::exception("invalid protocol string");
        }
        g_log.fmt_verbose("client wants %1%,%2%", major, minor);
        m_compact = major == 3 && minor == 9;
        m_client_minor = major == 3 ? minor : 9;
        write_security_types(m_out, {1});
        g_log.fmt_verbose("security type OK");
        m_state = 2;
        return true;
    }
    case 2: {
        uint8_t type = in.read_u8();
        if (type != 1) {
            write_security_result(m_out, false, "invalid authentication type!");
            g_log.fmt_verbose("invalid authentication type failed");
            in.consume();
            m_state = 5;
            throw tovu::exception("invalid authentication string");
        }
        // RFB 3.7 sends no result for security type None.
        if (m_client_minor != 7)
            write_security_result(m_out, true);
        g_log.fmt_verbose("handshake successful");
        m_state = 3;
        return true;
    }
    case 3: {
        uint8_t shared = in.read_u8();
        g_log.fmt_verbose("multiple clients allowed %1%", shared);
        read_client_init();
        m_state = 4;
        return true;
    }
    case 4:
        break;
    default:
        return false;
    }

    in.compact = 0;
    const uint8_t* head = in.peek(1);
    switch (head[0]) {
    case msg_set_pixel_format: {
        in.skip(4);
        PixelFormat pf = read_pixel_format(in);
        if (pf != m_client_pf) {
            if (m_width > 0 && m_height > 0)
                m_tracker.add_changed(Region(tovu_abi::Rect{0, 0, m_width, m_height}));
            m_translator_dirty = true;
        }
        m_client_pf = pf;
        m_pf_changed = true;
        if (m_driver)
            m_driver->pixel_format_hook();
        log_format("client pixel format received:", pf);
        return true;
    }
    case msg_set_encodings: {
        in.skip(2);
        uint16_t n = in.read_u16();
        in.check(uint64_t(n) * 4);
        std::vector<int32_t> list(n);
        for (auto& e : list)
            e = int32_t(in.read_u32_plain());
        set_encodings(list);
        return true;
    }
    case msg_update_request: {
        in.skip(1);
        uint8_t flags = in.read_u8();
        tovu_abi::Rect r = in.read_rect();
        const bool incremental = flags & 1, reset = flags & 2;
        if (r.width > 0 && r.height > 0) {
            m_requested.add_rect(r);
            if (!incremental || reset)
                m_tracker.add_changed(Region(r));
        }
        if (reset)
            m_reset = true;
        m_quality = (flags >> 2) & 7;
        m_keep_lossy = (flags & 0x20) != 0;
        if (debug_on(debug_encoder))
            g_log.fmt_verbose("update request (inc:%5% fl:%6%) [%1%,%2%] by [%3%,%4%]", r.x, r.y, r.width,
                              r.height, incremental ? 1 : 0, reset ? 1 : 0);
        return true;
    }
    case msg_key_event: {
        in.check(8);
        in.skip(1);
        bool down = in.read_u8() != 0;
        uint32_t type = in.read_u16();
        uint32_t key = in.read_u32_plain();
        if (m_settings.control_keyboard) {
            if (!activity_checked) {
                activity_checked = true;
                activity_check();
            }
            if (!m_blocked)
                key_event(down, type, key);
        }
        return true;
    }
    case msg_pointer_event: {
        in.check(6);
        in.skip(1);
        uint8_t mask = in.read_u8();
        tovu_abi::Point p;
        p.x = in.read_u16();
        p.y = in.read_u16();
        if (m_settings.control_mouse && !activity_checked) {
            activity_checked = true;
            activity_check();
        }
        pointer_event(mask, p);
        return true;
    }
    case msg_client_cut_text: {
        in.check(8);
        in.skip(1);
        uint8_t flags = in.read_u8();
        in.skip(2);
        std::string text = in.read_string(max_cut_text);
        if (!activity_checked) {
            activity_checked = true;
            activity_check();
        }
        cut_text(flags, text);
        return true;
    }
    default:
        if (debug_on(debug_encoder))
            g_log.fmt_verbose("unsupported message type: %1%", head[0]);
        throw tovu::exception("unsupported message type");
    }
}

void encoder::read_client_init() {
    if (m_driver)
        m_driver->restart();
    tovu_abi::Rect screen{0, 0, -1, -1};
    PixelFormat pf;
    if (m_driver)
        m_driver->get_format(&screen, &pf);
    if (m_remote_wb)
        m_remote_wb->update_geometry(screen);
    if (m_local_wb)
        m_local_wb->update_geometry(screen);
    if (m_remote_wb)
        m_remote_wb->set_timeout(std::max(1, m_settings.whiteboard_timeout));
    if (!m_settings.whiteboard_file.empty()) {
        g_log.fmt_verbose("setting pointer");
        auto* p = new whiteboard_pointer(m_settings.whiteboard_file);
        p->add_ref();
        if (m_remote_wb)
            m_remote_wb->set_pointer_image(p);
        if (m_local_wb)
            m_local_wb->set_pointer_image(p);
        p->release();
    }
    write_server_init(m_out, screen.width, screen.height, pf,
                      server_name.empty() ? server_init_name(host_name()) : server_name);
}

void encoder::set_encodings(const std::vector<int32_t>& list) {
    m_encodings.clear();
    m_preferred = 0;
    g_log.fmt_verbose("encodings received:");
    for (int32_t e : list) {
        g_log.fmt_verbose("   %1%", encoding_name(e));
        m_encodings.insert(uint32_t(e));
        if (!m_preferred && (e == enc_zrle || e == enc_jpg))
            m_preferred = e;
    }
    m_list_cursor_pos = has(enc_cursor_pos);
    m_cursor = has(enc_cursor);
    m_focus = has(enc_focus_rect);
    m_unicode_keys = has(enc_unicode_keys);
    m_unicode_clipboard = has(enc_unicode_clipboard);
    m_zip_clipboard = has(enc_zip_clipboard);
    m_pixel_format = has(enc_pixel_format);
    m_update_options = has(enc_update_options);
    m_back_buffer = has(enc_back_buffer);
    m_accept_encodings = has(enc_accept_encodings);
    m_copy_rect = has(enc_copy_rect);
    m_desktop_size = has(enc_desktop_size);
    // Copies go out as changed pixels to a client that cannot take them.
    m_tracker.copy_enabled = m_copy_rect ? 1 : 0;
    if (m_pixel_format)
        m_pf_changed = true;
    if (m_unicode_keys || m_unicode_clipboard)
        m_announce_unicode = true;
    if (m_zip_clipboard && m_update_options)
        m_options |= opt_zip_clipboard;
    if (m_accept_encodings)
        m_announce_accept = true;
}

bool encoder::has(int32_t encoding) const { return m_encodings.count(uint32_t(encoding)) != 0; }

// ---------------------------------------------------------------------------
// Input and controls

void encoder::activity_check() {
    bool active;
    if ((m_settings.disable_local && m_settings.connection_up) || !m_settings.black_screen.empty())
        active = false;
    else
        active = m_driver ? m_driver->local_mouse_active() : false;
    if (active == m_blocked)
        return;
    m_blocked = active;
    g_log.fmt_verbose("user_active %1%", active ? 1 : 0);
    if (m_transport)
        m_transport->user_active(active);
    if (active)
        release_keys(m_driver.get());
}

void encoder::key_event(bool down, uint32_t type, uint32_t key) {
    if (debug_on(debug_encoder))
        g_log.fmt_verbose("keyboard_event");
    if (!m_driver)
        return;
    try {
        if (type == 0) {
            if (down) {
                m_pressed.insert(key);
            } else {
                if (!m_pressed.count(key))
                    g_log.fmt_verbose("not pressed: %1%", key);
                m_pressed.erase(key);
                if (key == key_alt_l) {
                    for (uint32_t tab : {key_tab, key_kp_tab})
                        if (m_pressed.count(tab)) {
                            g_log.fmt_verbose("releasing tab");
                            m_pressed.erase(tab);
                            m_driver->key_event(false, 0, tab);
                        }
                }
            }
        }
        m_driver->key_event(down, type, key);
    } catch (const desktop_driver::error_event& e) {
        notice_once(m_keyboard_notice, e.text);
    }
}

void encoder::pointer_event(uint8_t mask, const tovu_abi::Point& p) {
    m_pointer = p;
    m_pointer_time = m_clock();
    if ((mask & 0x60) || m_settings.accept_whiteboard) {
        bool supported = false;
        if (m_remote_wb) {
            m_remote_wb->pointer_event(mask, p);
            supported = m_remote_wb->is_supported() && m_local_wb && m_local_wb->is_supported();
        }
        if (!supported)
            notice_once(m_whiteboard_notice, "Whiteboard is not supported for this platform.");
    }
    if (m_settings.control_mouse && !m_blocked && !(mask & 0x20) && m_driver) {
        if (debug_on(debug_encoder))
            g_log.fmt_verbose("mouse_event");
        try {
            m_driver->mouse_event(mask, p);
        } catch (const desktop_driver::error_event& e) {
            notice_once(m_keyboard_notice, e.text);
        }
    }
}

void encoder::notice_once(bool& due, const std::string& text) {
    if (!due)
        return;
    due = false;
    if (m_transport)
        m_transport->show_message(text);
}

void encoder::release_keys(desktop_driver* driver) {
    if (m_pressed.empty())
        return;
    g_log.fmt_verbose("releasing keys");
    std::set<uint32_t> keys;
    keys.swap(m_pressed);
    for (uint32_t k : keys) {
        try {
            if (driver)
                driver->key_event(false, 0, k);
        } catch (...) {
            g_log.caught("key_event");
        }
    }
}

void encoder::cut_text(uint8_t flags, const std::string& bytes) {
    if (!m_settings.control_clipboard || !m_settings.clipboard_accept || m_blocked || !m_driver)
        return;
    if (!m_unicode_clipboard)
        g_log.fmt_verbose("converting from latin1:%1%", bytes.size());
    std::string text = clipboard_driver::from_wire(bytes, m_unicode_clipboard, m_zip_clipboard && (flags & 1));
    m_driver->set_clipboard_text(text);
}

// ---------------------------------------------------------------------------
// Updates

void encoder::paced_request() {
    if (m_waiting)
        return;
    if (m_monitor) {
        double sys = 0, usr = 0;
        if (m_monitor->sample(sys, usr, false)) {
            bool busy = processors < 2 ? sys + usr > 0.45 : sys > 0.5;
            if (busy) {
                ++sent.paced_delays;
                m_waiting = true;
                post_at(m_clock() + 50, [](encoder& e) {
                    e.m_waiting = false;
                    e.paced_request();
                });
                return;
            }
        }
    }
    activity_check();
    m_waiting = true;
    post([](encoder& e) { e.update_task(); });
}

void encoder::update_task() {
    m_waiting = false;
    if (!m_driver)
        return;
    if (m_pending.load() != 0) {
        m_waiting = true;
        post([](encoder& e) { e.update_task(); });
        return;
    }
    try {
        update();
    } catch (const tovu::exception& ex) {
        g_log.fmt_verbose("error %1%", ex.description());
        stop();
    } catch (...) {
        g_log.fmt_verbose("unknwon error");
        stop();
    }
}

void encoder::clear_drawn_cursor() {
    if (!m_cursor_drawn)
        return;
    m_tracker.add_changed(Region(m_drawn_rect));
    m_cursor_drawn = false;
}

void encoder::update() {
    const tovu_abi::Rect bound = m_requested.bounding_rect();
    if (debug_on(debug_encoder))
        g_log.fmt_verbose("rgn valid: %1%", bound.width >= 0 && bound.height >= 0 ? 1 : 0);

    const int64_t t0 = m_clock();
    tovu::refc_obj<desktop_frame> frame;
    try {
        frame = m_driver->grab(1000, &bound);
    } catch (const desktop_frame::grab_error& e) {
        if (e.delay_ms) {
            g_log.fmt_verbose("delay: %1%", e.delay_ms);
            m_waiting = true;
            post_at(m_clock() + e.delay_ms, [](encoder& en) { en.update_task(); });
            return;
        }
        throw tovu::exception("grab error");
    }
    const int64_t took = m_clock() - t0;
    if (took >= 101) {
        ++m_slow_grabs;
        if (m_slow_grabs < 5)
            g_log.fmt_verbose("slow grab: %1%ms", took);
        if (m_slow_grabs == 5)
            m_driver->slow_grab_hook();
    } else {
        m_slow_grabs = 0;
    }

    uint32_t rects = 0;
    if (m_reset) {
        m_reset = false;
        m_options |= opt_compression_reset;
        g_log.fmt_verbose("clear encoders");
        m_rects.reset_compression();
    }
    if (frame && frame->capture_kind != m_capture_kind) {
        m_capture_kind = frame->capture_kind;
        m_options |= opt_capture_changed;
        try {
            if (m_transport)
                m_transport->desktop_driver_up(m_capture_kind);
        } catch (...) {
            g_log.caught("desktop_driver_up");
        }
    }
    const bool send_options = m_update_options && m_options != 0;
    const uint64_t options = m_options;
    if (send_options)
        ++rects;
    if (m_announce_unicode)
        ++rects;
    if (m_announce_accept)
        ++rects;
    if (m_pf_changed && m_pixel_format)
        ++rects;

    bool send_cursor_shape = false, send_cursor_pos = false, draw_cursor = false, cut_text_written = false;
    // Until this update has told the viewer whether clipboard text comes as
    // UTF-8 and compressed, a text goes after it, not before.
    stream_out_nb late_cut_text;
    if (!frame) {
        m_format_changed = m_size_changed = m_focus_changed = false;
    } else {
        // Frame description.
        m_format_changed = frame->format != m_server_pf;
        m_server_pf = frame->format;
        tovu_abi::Size size = frame->screen_size.width >= 0 && frame->screen_size.height >= 0 ? frame->screen_size
                                                                                               : frame->frame_size;
        m_size_changed = size.width != m_width || size.height != m_height;
        m_width = size.width;
        m_height = size.height;
        const tovu_abi::Rect ext = frame->extent();
        m_focus_changed = !same_rect(ext, m_focus_rect);
        m_focus_rect = ext;

        if (frame->screen_size.width >= 0 && frame->screen_size.height >= 0 &&
            (frame->origin.x != 0 || frame->origin.y != 0)) {
            frame->change_tracker::changed.translate(frame->origin.x, frame->origin.y);
            frame->copied.translate(frame->origin.x, frame->origin.y);
            m_requested.intersect_rect(tovu_abi::Rect{frame->origin.x, frame->origin.y, frame->frame_size.width,
                                                      frame->frame_size.height});
        }
        if (m_size_changed) {
            m_tracker.clear();
            frame->change_tracker::clear();
            m_tracker.add_changed(Region(tovu_abi::Rect{0, 0, m_width, m_height}));
            m_cursor_drawn = false;
            g_log.fmt_verbose("sending new size: %1%,%2%", m_width, m_height);
        }
        // Clipboard.
        cut_text_written = m_settings.clipboard_notify && frame->clipboard_tracker::changed && !frame->text.empty();
        if (cut_text_written) {
            std::string text = frame->text;
            if (text.size() > clipboard_cut) {
                clipboard_driver::cut(text, clipboard_cut);
                notice_once(m_clipboard_notice,
                            "Text is too large to be copied to clipboard. The first 1MB of the data has been "
                            "copied.");
            }
            std::string wire = clipboard_driver::to_wire(text, m_unicode_clipboard, m_zip_clipboard);
            if (debug_on(debug_clipboard))
                g_log.fmt_verbose("sending clipboard: %1%", wire.size());
            const bool form_told = !m_announce_unicode && !(send_options && (options & opt_zip_clipboard));
            write_server_cut_text(form_told ? static_cast<stream_out&>(m_out) : late_cut_text,
                                  m_zip_clipboard ? 1 : 0, wire);
        }
        // A request is the viewer's: only the desktop is ever encoded.
        const tovu_abi::Rect desktop{0, 0, m_width, m_height};
        m_requested.intersect_rect(desktop);
        m_tracker.changed.intersect_rect(desktop);
        // The tracker. A copy whose source holds the cursor drawn into the
        // viewer's picture would carry those pixels along: the area is
        // marked changed first, so that the copy takes the change with it.
        if (m_cursor_drawn && frame->copied.non_empty()) {
            Region source(frame->copied);
            source.translate(-frame->copy_delta.x, -frame->copy_delta.y);
            if (source.overlaps_rect(m_drawn_rect))
                clear_drawn_cursor();
        }
        // With a back buffer the exact version of a lossy area is built in
        // the viewer's second frame at its place and copied over as a whole
        // batch; a copy that moved the lossy pixels on screen would leave
        // them lossy for good. Those destinations go out as changes.
        if (m_back_buffer && frame->copied.non_empty()) {
            Region lossy(m_tracker.lossy);
            for (const auto& b : m_tracker.batches)
                lossy.assign_union(b.outstanding);
            if (lossy.non_empty()) {
                lossy.translate(frame->copy_delta.x, frame->copy_delta.y);
                lossy.assign_intersect(frame->copied);
                if (lossy.non_empty()) {
                    frame->copied.assign_subtract(lossy);
                    frame->change_tracker::changed.assign_union(lossy);
                }
            }
        }
        m_tracker.add_copied(frame->copied, frame->copy_delta);
        m_tracker.add_changed(frame->change_tracker::changed);
        // Translator.
        bool rebuilt = false;
        if (m_translator_dirty || m_format_changed) {
            m_source_pf = frame->format;
            m_translator_dirty = false;
            g_log.fmt_verbose("updating translate format");
            m_translator.init(m_source_pf, frame->colour_map(), m_client_pf, nullptr);
            PixelFormat cursor_pf;
            m_cursor_translator.init(cursor_pf, nullptr, m_client_pf, nullptr);
            clear_drawn_cursor();
            rebuilt = true;
            if (const palette_record* pal = m_translator.palette()) {
                std::vector<colour_entry> entries;
                for (uint32_t i = 0; i < pal->count && pal->first + i < 256; ++i)
                    entries.push_back(colour_entry{pal->rgb[pal->first + i][0], pal->rgb[pal->first + i][1],
                                                   pal->rgb[pal->first + i][2]});
                write_colour_map_entries(m_out, uint16_t(pal->first), entries, m_compact);
            }
        }
        // Announcements from the frame.
        if (m_size_changed && m_desktop_size)
            ++rects;
        if (m_focus_changed && m_focus)
            ++rects;
        bool event = rebuilt;
        if (m_cursor_drawn &&
            (m_tracker.changed.overlaps_rect(m_drawn_rect) || m_tracker.copied.overlaps_rect(m_drawn_rect))) {
            clear_drawn_cursor();
            g_log.fmt_verbose("clear cursor");
            event = true;
        }
        if (frame->cursor_changed) {
            clear_drawn_cursor();
            const cursor_image& c = frame->cursor;
            m_hotspot = c.hotspot;
            m_cursor_size = tovu_abi::Size{c.width, c.height};
            m_cursor_pixels.assign(c.pixels);
            m_cursor_mask.assign(c.mask);
            if (m_cursor) {
                send_cursor_shape = true;
                ++rects;
            }
            event = true;
        }
        if (frame->position_changed) {
            clear_drawn_cursor();
            m_cursor_pos = tovu_abi::Point{frame->position.x + frame->origin.x, frame->position.y + frame->origin.y};
            m_cursor_move_time = m_clock();
            if (m_list_cursor_pos) {
                send_cursor_pos = true;
                ++rects;
            }
            event = true;
        }
        if (event && frame->format.bpp == 32) {
            bool away = m_cursor_pos.x != m_pointer.x || m_cursor_pos.y != m_pointer.y;
            if (!m_cursor || (away && m_clock() - m_pointer_time > 500)) {
                tovu_abi::Rect cr{m_cursor_pos.x - m_hotspot.x, m_cursor_pos.y - m_hotspot.y, m_cursor_size.width,
                                  m_cursor_size.height};
                if (m_requested.overlaps_rect(cr)) {
                    draw_cursor = true;
                    ++rects;
                    g_log.fmt_verbose("draw cursor");
                }
            }
        }
    }

    update_info u;
    if (m_tracker.take_update(u, m_requested)) {
        if (frame)
            rects += uint32_t(u.copied.num_rects() + u.changed.num_rects() + u.refresh.num_rects());
        if (rects && m_back_buffer)
            rects += 1 + (u.refresh.non_empty() ? 1 : 0);
    }

    if (rects == 0) {
        m_waiting = true;
        if (debug_on(debug_encoder))
            g_log.fmt_verbose("waiting for update");
        post_at(m_clock() + 50, [](encoder& e) { e.update_task(); });
        // A local copy on a still screen goes out now, not whenever the
        // screen or the viewer next does something.
        if (cut_text_written)
            send_output();
        return;
    }

    // The rectangles go to a body of their own: a client without BackBuffer
    // is announced the number actually written.
    if (debug_on(debug_encoder))
        g_log.fmt_verbose("sending %1%", rects);
    stream_out_nb body;
    body.compact = m_compact ? 1 : 0;
    uint32_t remaining = rects, written = 0;
    auto take = [&] {
        if (remaining == 0)
            throw tovu::exception("rect number not in sync");
        --remaining;
        ++written;
    };
    if (m_announce_accept) {
        take();
        g_log.fmt_verbose("sending encodings");
        body.write_rect_header(tovu_abi::Rect{0, 0, 0, 0}, enc_accept_encodings);
        body.write_u16(0);
        m_announce_accept = false;
    }
    if (send_options) {
        take();
        m_options = 0;
        g_log.fmt_verbose("sending options %1%", options);
        body.write_rect_header(tovu_abi::Rect{int32_t(options & 0xFFFF), int32_t(options >> 16 & 0xFFFF), 0,
                                              int32_t(m_capture_kind)},
                               enc_update_options);
    }
    if (m_pf_changed && m_pixel_format) {
        take();
        g_log.fmt_verbose("pixel format changed");
        body.write_rect_header(tovu_abi::Rect{0, 0, 0, 0}, enc_pixel_format);
        write_pixel_format(body, m_client_pf);
    }
    m_pf_changed = false;
    if (m_announce_unicode) {
        take();
        g_log.fmt_verbose("sending enable unicode");
        body.write_rect_header(tovu_abi::Rect{m_unicode_keys ? 1 : 0, m_unicode_clipboard ? 1 : 0, 1, 0},
                               enc_unicode_keys);
        m_announce_unicode = false;
    }
    if (m_size_changed && frame && m_desktop_size) {
        take();
        g_log.fmt_verbose("desktop size change");
        body.write_rect_header(tovu_abi::Rect{0, 0, m_width, m_height}, enc_desktop_size);
    }
    if (m_focus_changed && frame && m_focus) {
        take();
        body.write_rect_header(m_focus_rect, enc_focus_rect);
    }

    update_context c;
    c.translator = &m_translator;
    c.keep_lossy = m_keep_lossy;
    c.quality_level = m_quality;
    c.update_start = 0;
    if (frame) {
        int32_t stride = 0;
        c.pixels = frame->get_buffer(&stride);
        c.stride = stride;
        c.origin = tovu_abi::Point{-frame->origin.x, -frame->origin.y};
        if (send_cursor_shape) {
            take();
            const int32_t w = m_cursor_size.width, h = m_cursor_size.height;
            write_signed(body, m_hotspot.x);
            write_signed(body, m_hotspot.y);
            body.write_u16(uint16_t(w));
            body.write_u16(uint16_t(h));
            body.write_compact_u32(uint32_t(enc_cursor));
            const size_t n = size_t(std::max(0, w)) * size_t(std::max(0, h));
            const int ob = m_client_pf.bytes_per_pixel();
            std::vector<uint8_t> px(n * size_t(ob));
            if (n && m_cursor_pixels.size() >= n * 4)
                m_cursor_translator.translate_pixels(m_cursor_pixels.data(), int(n), px.data());
            body.write_bytes(px.data(), px.size());
            const size_t mask_bytes = size_t((std::max(0, w) + 7) / 8) * size_t(std::max(0, h));
            std::vector<uint8_t> mask(mask_bytes, 0);
            if (m_cursor_mask.size() >= mask_bytes && mask_bytes)
                memcpy(mask.data(), m_cursor_mask.data(), mask_bytes);
            body.write_bytes(mask.data(), mask.size());
        }
        if (send_cursor_pos) {
            take();
            write_signed(body, m_cursor_pos.x);
            write_signed(body, m_cursor_pos.y);
            body.write_u16(0);
            body.write_u16(0);
            body.write_compact_u32(uint32_t(enc_cursor_pos));
        }
    }

    std::vector<tovu_abi::Rect> list;
    const int64_t max_area = 0;
    // Copies.
    u.copied.get_rects(list, u.copy_delta.x <= 0, u.copy_delta.y <= 0, max_area);
    if (frame && !list.empty()) {
        if (debug_on(debug_encoder))
            g_log.fmt_verbose("copy rects %1%", list.size());
        for (const auto& r : list) {
            take();
            body.write_rect_header(r, enc_copy_rect);
            body.write_u16(uint16_t(r.x - u.copy_delta.x));
            body.write_u16(uint16_t(r.y - u.copy_delta.y));
            ++sent.copy_rects;
        }
        c.copied = u.copied;
    }
    // Changed areas.
    bool whole = true;
    if (frame && c.pixels) {
        u.changed.get_rects(list, true, true, max_area);
        if (debug_on(debug_encoder))
            g_log.fmt_verbose("changed rects %1%", list.size());
        for (const auto& r : list) {
            take();
            if (!m_rects.encode_rect(body, r, c, m_preferred)) {
                ++sent.partial_updates;
                whole = false;
                break;
            }
        }
    }
    // The cursor drawn into the picture.
    if (draw_cursor && frame && c.pixels) {
        const int32_t w = m_cursor_size.width, h = m_cursor_size.height;
        if (m_hotspot.x < 0 || m_hotspot.y < 0 || w <= 0 || h <= 0 || w > m_width || h > m_height ||
            m_cursor_pixels.size() < size_t(w) * h * 4) {
            g_log.fmt_verbose("we should render cursor, but sizes are invalid");
        } else {
            take();
            g_log.fmt_verbose("render cursor");
            tovu_abi::Rect cr{m_cursor_pos.x - m_hotspot.x, m_cursor_pos.y - m_hotspot.y, w, h};
            cr.x = std::max(0, std::min(cr.x, m_width - w));
            cr.y = std::max(0, std::min(cr.y, m_height - h));
            m_composition.resize(size_t(w) * h * 4);
            uint8_t* comp = m_composition.data();
            const uint8_t* cur = m_cursor_pixels.data();
            const uint8_t* mask = m_cursor_mask.data();
            const size_t mask_row = size_t((w + 7) / 8);
            const bool have_mask = m_cursor_mask.size() >= mask_row * size_t(h);
            for (int32_t y = 0; y < h; ++y) {
                const uint8_t* src = c.pixels + size_t(cr.y + y + c.origin.y) * size_t(c.stride) +
                                     size_t(cr.x + c.origin.x) * 4;
                memcpy(comp + size_t(y) * w * 4, src, size_t(w) * 4);
                for (int32_t x = 0; x < w; ++x) {
                    bool on = have_mask ? (mask[size_t(y) * mask_row + size_t(x / 8)] >> (7 - x % 8)) & 1
                                        : cur[(size_t(y) * w + x) * 4 + 3] != 0;
                    if (on)
                        memcpy(comp + (size_t(y) * w + x) * 4, cur + (size_t(y) * w + x) * 4, 4);
                }
            }
            m_rects.write_cursor(body, comp, cr, c);
            m_cursor_drawn = true;
            m_drawn_rect = cr;
            ++sent.drawn_cursors;
        }
    }
    // Exact refinement of areas sent as JPEG that stayed still.
    if (frame && c.pixels && whole && u.refresh.non_empty()) {
        Region lossless_before;
        if (m_back_buffer) {
            take();
            body.write_rect_header(tovu_abi::Rect{1, 0, 0, 1}, enc_back_buffer);
            ++sent.refine_opened;
            c.byte_budget = 10;
            lossless_before.swap(c.sent_lossless);
        }
        u.refresh.get_rects(list, true, true, max_area);
        if (debug_on(debug_encoder))
            g_log.fmt_verbose("updated rects %1%", list.size());
        c.quality_level = 0;
        for (const auto& r : list) {
            take();
            if (!m_rects.write_zrle(body, r, c))
                break;
        }
        if (m_back_buffer) {
            c.refined.swap(c.sent_lossless);
            c.sent_lossless.swap(lossless_before);
        }
    }
    // What was sent leaves the tracker.
    sent_record record;
    record.sent_copied = c.copied;
    record.sent_exact = c.sent_lossless;
    record.sent_refresh = c.refined;
    record.sent_lossy = c.sent_lossy;
    Region result;
    m_tracker.commit_sent(result, record);
    c.idle = record.refreshed_batches;
    if (c.idle.non_empty() && m_back_buffer) {
        take();
        c.idle.get_rects(list, true, true, max_area);
        if (debug_on(debug_encoder))
            g_log.fmt_verbose("idle rects %1%", list.size());
        body.write_rect_header(tovu_abi::Rect{0, 1, int32_t(list.size()), 0}, enc_back_buffer);
        for (const auto& r : list)
            body.write_rect(r);
        remaining = 0;
        ++sent.idle_copies;
    } else if (remaining != 0 && m_back_buffer) {
        take();
        body.write_rect_header(tovu_abi::Rect{0, 0, 0, 0}, enc_back_buffer);
    }

    // A viewer without BackBuffer cannot end an update early: it is
    // announced what was written (an empty update is still an answer).
    write_update_header(m_out, uint16_t(m_back_buffer ? rects : written), m_compact);
    m_out.compact = 0;
    m_out.finish();
    body.finish();
    m_out.buffer().append(body.buffer());
    late_cut_text.finish();
    m_out.buffer().append(late_cut_text.buffer());
    ++m_updates_sent;
    send_output();
    m_requested.clear();
}

}  // namespace vexa
