// The viewing side of one screen stream: the decoder's transport, the view's
// node "view.id_N" and the handlers the user interface calls on it.
#include <atomic>

#include "plugins/desktop/vexa/codec_thread.h"
#include "plugins/desktop/plugin/desktop_plugin.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/timer.h"

namespace desktop {

namespace {

const tovu::errlog g_log("view_runner");
std::atomic<int32_t> g_view_id{0};

// One run of the published figures: the decoder's values as a packet to the
// host's named callback of the key. Its figures' entry goes when the
// scheduler lets go of it.
struct statistics_task {
    tovu::refc_obj<vexa::decoder> decoder;
    std::string key;
    plugin::state node;
    void run() {
        std::map<std::string, int32_t> values;
        vexa::decoder::decoder_stats::values(*decoder.get(), values);
        netbuf b;
        for (const auto& v : values) {
            tovu_packet<std::string>::push(b, v.first);
            tovu_packet<int32_t>::push(b, v.second);
        }
        tovu_packet<uint32_t>::push(b, uint32_t(values.size()));
        if (plugin_abi::g_init_ifc)
            plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>(key), xapi_in<netbuf>(b));
    }
    ~statistics_task() {
        try {
            node.state_del(key);
        } catch (...) {
            // Nothing leaves a destructor.
        }
    }
};

class decoder_side : public vexa::decoder::transport {
public:
    void close() override { close_transport(); }
    virtual void close_transport() = 0;
};

class view_runner : public decoder_side, public sink_side {
public:
    class options_state_callback;

    view_runner(const tovu::refc_obj<socket_session>& session, const tovu::refc_obj<vexa::transport_rec_i>& t);
    ~view_runner() override;
    void setup();

    // The decoder's side, on the codec thread.
    void send(const netbuf& data) override;
    void close_transport() override;
    void show_message(const std::string& text) override;
    void record(const netbuf& data) override;
    tovu_abi::image_frame_ifc* frame_alloc(const tovu_abi::Size& size, int32_t image,
                                           tovu_abi::input_event_ifc* input) override;
    void focus_rect(const tovu_abi::Rect& r) override;
    void desktop_size(const tovu_abi::Size& s) override;
    void black_screen(bool on) override { m_node.state_set("black", on ? 1 : 0); }
    void desktop_driver(uint32_t kind) override { m_node.state_set("desktop_driver", vexa::desktop_driver_name(kind)); }
    void server_name(const std::string& name) override { m_node.state_set("server_name", name); }
    void unicode_caps(bool enabled, bool keyboard, bool clipboard) override;
    void clipboard_state(bool on) override { m_node.state_set("clipboard", on ? 1 : 0); }
    void control_view(bool on) override { m_node.state_set("control_view", on ? 1 : 0); }
    void fullscreen_event(uint32_t value) override;

    // The socket's side.
    void close_sink() override;
    void received(const netbuf& data) override;
    std::string ioctl(const std::string& name, const std::string& value) override;
    void start() override;

    vorqjson::element handle(const std::string& name, const vorqjson::element& args);

private:
    tovu::refc_obj<vexa::decoder> decoder();
    bool setting_on(const char* name);
    void select_quality(std::string q);
    void clipboard_switch(bool on, bool announce);
    void statistics(bool on);

    plugin::state_counter m_active;
    plugin::state m_node;
    int32_t m_id;
    std::atomic<int32_t> m_frames{0};
    tovu::rec_mutex m_mutex;
    // The decoder's work runs here, one task at a time, and so do the
    // figures it publishes. It outlives the decoder, which holds this runner.
    tovu::queued_executor m_queue{vexa::codec_pool()};
    int64_t m_statistics = 0;
    tovu::refc_obj<vexa::transport_rec_i> m_transport;
    tovu::refc_obj<socket_session> m_session;
    tovu::refc_obj<vexa::decoder> m_decoder;
    tovu::refc_obj<options_state_callback> m_options;
};

class view_runner::options_state_callback : public plugin::state_callback_proxy {
public:
    explicit options_state_callback(view_runner* r) : m_runner(r) {}
    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element& args) override {
        tovu::refc_obj<view_runner> r;
        {
            tovu::rec_lock l(m_mutex);
            r = m_runner;
        }
        try {
            if (r)
                r.get()->handle(name, args);
        } catch (...) {
            // Every handler answers 0, also when it fails.
        }
        return vorqjson::elementencode(0).value;
    }
    void drop() {
        tovu::refc_obj<view_runner> r;
        tovu::rec_lock l(m_mutex);
        std::swap(r, m_runner);
    }

private:
    tovu::rec_mutex m_mutex;
    tovu::refc_obj<view_runner> m_runner;
};

view_runner::view_runner(const tovu::refc_obj<socket_session>& session,
                         const tovu::refc_obj<vexa::transport_rec_i>& t)
    : m_active(&session.get()->active_views), m_id(++g_view_id), m_transport(t), m_session(session) {}

view_runner::~view_runner() {
    try {
        m_node.state_set("state", "deleted");
        m_active.stop();
        m_session.get()->report_status(false);
    } catch (...) {
        // Nothing leaves a destructor.
    }
}

void view_runner::setup() {
    socket_session& s = *m_session.get();
    m_node.state_init(s.state.get_state_ifc("view.id_" + std::to_string(m_id)));
    m_node.state_set("state", "created");
    m_node.state_set("type", "view");
    m_decoder = tovu::refc_obj<vexa::decoder>(new vexa::decoder(this, m_queue.get_executor()));
    m_options = new options_state_callback(this);
    m_options.get()->state_init(m_node.node() ? m_node.node()->clone() : nullptr);
    for (const char* h : {"stop", "quality", "request_control", "refresh", "monitor", "desktop_driver", "focus",
                          "unicode", "clipboard", "statistics"})
        m_options.get()->state_callback_add(h);
    statistics(true);
    if (!setting_on("desktop.view_control"))
        m_decoder.get()->set_control(false);
    clipboard_switch(true, false);
}

bool view_runner::setting_on(const char* name) {
    const plugin::state& s = m_session.get()->state;
    s.state_settings_init();
    return s.state_settings_get_str(name) == "true";
}

tovu::refc_obj<vexa::decoder> view_runner::decoder() {
    tovu::rec_lock l(m_mutex);
    return m_decoder;
}

void view_runner::send(const netbuf& data) {
    tovu::refc_obj<vexa::transport_rec_i> t;
    {
        tovu::rec_lock l(m_mutex);
        t = m_transport;
    }
    if (!t)
        throw tovu::exception("get");
    t.get()->send(data);
}

void view_runner::record(const netbuf& data) {
    tovu::refc_obj<vexa::transport_rec_i> t;
    {
        tovu::rec_lock l(m_mutex);
        t = m_transport;
    }
    if (t)
        t.get()->record(data);
}

void view_runner::statistics(bool on) {
    tovu::refc_obj<vexa::decoder> d;
    int64_t cancel = 0;
    {
        tovu::rec_lock l(m_mutex);
        if (on == (m_statistics != 0) || (on && !m_decoder))
            return;
        if (!on)
            std::swap(cancel, m_statistics);
        d = m_decoder;
    }
    if (!on) {
        tovu::cancel_task(cancel);
        return;
    }
    plugin::state root(plugin::get_root_state() ? plugin::get_root_state()->clone() : nullptr);
    if (root.empty())
        return;
    plugin::state node(root.get_state_ifc("debug.performance.vexa"));
    const std::string key = "view_id_" + std::to_string(m_id);
    std::map<std::string, std::string> descriptions;
    vexa::decoder::decoder_stats::descriptions(descriptions);
    node.state_set(key, vorqjson::elementencode(descriptions).value);
    int64_t id = 0;
    tovu::schedule_task_executor(&id, 100, tovu::periodic, m_queue.get_executor(),
                                 tovu::runnable_f<statistics_task>::make(new statistics_task{d, key, node}));
    tovu::rec_lock l(m_mutex);
    m_statistics = id;
}

void view_runner::close_transport() {
    statistics(false);
    tovu::refc_obj<vexa::transport_rec_i> t;
    tovu::refc_obj<vexa::decoder> d;
    tovu::refc_obj<options_state_callback> options;
    {
        tovu::rec_lock l(m_mutex);
        std::swap(t, m_transport);
        std::swap(d, m_decoder);
        std::swap(options, m_options);
    }
    if (d)
        d.get()->stop();
    if (t)
        t.get()->close();
    if (options) {
        options.get()->state_callback_clear();
        options.get()->drop();
    }
}

void view_runner::show_message(const std::string& text) {
    vorqjson::element m;
    *m.get("title").make_string() = translate("[]Remote desktop");
    *m.get("text").make_string() = translate("[]" + text);
    if (tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = m_session.get()->program())
        plugin::state(p.get()->get_state(xapi_in<std::string>(std::string())))
            .state_callback_invoke("message.async", m, true);
}

tovu_abi::image_frame_ifc* view_runner::frame_alloc(const tovu_abi::Size& size, int32_t image,
                                                    tovu_abi::input_event_ifc* input) {
    const std::string path = std::to_string(m_id) + "_" + std::to_string(image) + "_" + std::to_string(++m_frames);
    tovu_abi::image_frame_ifc* frame = nullptr;
    if (tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = m_session.get()->program()) {
        tovu_abi::Size asked = size;
        frame = p.get()->frame_alloc(xapi_in<std::string>(path), asked, input);
    }
    vorqjson::element o;
    *o.get("path").make_string() = path;
    *o.get("id").make_number() = image;
    *o.get("width").make_number() = size.width;
    *o.get("height").make_number() = size.height;
    m_node.state_set(frame && image == 0 ? std::string("image") : "image_" + std::to_string(image), o);
    return frame;
}

void view_runner::focus_rect(const tovu_abi::Rect& r) {
    vorqjson::element o;
    *o.get("x").make_number() = r.x;
    *o.get("y").make_number() = r.y;
    *o.get("w").make_number() = r.width;
    *o.get("h").make_number() = r.height;
    m_node.state_set("focus", o);
}

void view_runner::desktop_size(const tovu_abi::Size& s) {
    m_node.state_set("width", s.width);
    m_node.state_set("height", s.height);
    m_node.state_set("state", "running");
}

void view_runner::unicode_caps(bool enabled, bool keyboard, bool clipboard) {
    vorqjson::element o;
    *o.get("keyboard").make_number() = keyboard ? 1 : 0;
    *o.get("clipboard").make_number() = clipboard ? 1 : 0;
    *o.get("enabled").make_number() = enabled ? 1 : 0;
    m_node.state_set("unicode", o);
}

void view_runner::fullscreen_event(uint32_t value) {
    if (value != 0)
        return;
    g_log.fmt_verbose("invoking fullscreen event handler");
    m_session.get()->state.state_callback_invoke("fullscreen_event", vorqjson::element(), true);
}

void view_runner::close_sink() {
    if (tovu::refc_obj<vexa::decoder> d = decoder())
        d.get()->stop();
}

void view_runner::received(const netbuf& data) {
    if (tovu::refc_obj<vexa::decoder> d = decoder())
        d.get()->received(data);
}

void view_runner::select_quality(std::string q) {
    if (q == "64k" || q.empty())
        q = "best_quality";
    if (q == "best_quality") {
        plugin_caps& caps = *m_session.get()->caps.get();
        tovu::rec_lock l(caps.mutex);
        if (!caps.can_req_show_hi_color)
            q = "best_quality_ZRLE";
    }
    if (tovu::refc_obj<vexa::decoder> d = decoder())
        d.get()->set_quality(q);
    m_node.state_set("quality", q);
}

void view_runner::clipboard_switch(bool on, bool announce) {
    if (on)
        on = setting_on("desktop.clipboard");
    if (tovu::refc_obj<vexa::decoder> d = decoder())
        d.get()->set_clipboard(on);
    m_session.get()->clipboard_notice(true, on, announce);
}

std::string view_runner::ioctl(const std::string& name, const std::string& value) {
    auto number = [&]() {
        netbuf b;
        b.append(value);
        int64_t v = 0;
        try {
            tovu_packet<int64_t>::pop(b, v);
        } catch (...) {
            v = 0;
        }
        return v;
    };
    if (name == "direct_keys") {
        if (tovu::refc_obj<vexa::decoder> d = decoder())
            d.get()->set_direct_keys(value);
    } else if (name == "remote_control_enable" || name == "remote_control_disable") {
        m_node.state_set("control", name == "remote_control_enable" ? 1 : 0);
    } else if (name == "remote_stream_pause") {
        m_node.state_set("pause", (long long)number());
    } else if (name == "remote_stream_play") {
        m_node.state_del("pause");
    } else if (name == "local_user_active" || name == "local_user_pasive") {
        m_node.state_set("user_active", name == "local_user_active" ? 1 : 0);
    } else if (name == "desktop_driver_up") {
        m_node.state_set("desktop_driver_text", value);
    } else if (name == "quality") {
        select_quality(value);
    } else if (name == "res_black_screen") {
        if (const int64_t v = number())
            m_node.state_set("res_black_screen", (long long)v);
    } else if (name == "clipboard") {
        clipboard_switch(value == "true", false);
    } else {
        g_log.fmt_verbose("unknown ioctl %1%", name);
    }
    return std::string();
}

void view_runner::start() {
    g_log.fmt_verbose("alive");
    socket_session& s = *m_session.get();
    s.state.state_set("last", "view.id_" + std::to_string(m_id));
    m_active.start(s.state.node(), "active_view");
    s.report_status(false);
}

vorqjson::element view_runner::handle(const std::string& name, const vorqjson::element& args) {
    socket_session& s = *m_session.get();
    tovu::refc_obj<vexa::decoder> d = decoder();
    std::string text;
    long long n = 0;
    if (name == "stop") {
        if (d)
            d.get()->stop();
    } else if (name == "quality") {
        if (vorqjson::simplify(&args, text))
            select_quality(text);
    } else if (name == "request_control") {
        if (!setting_on("desktop.view_control")) {
            tovu::errlog("vexa_view").fmt_verbose("control not allowed");
        } else {
            vorqjson::simplify(&args, text);
            s.send_command(command_packet(text == "compatibility" ? "req_control_f12" : "req_control"));
        }
    } else if (name == "refresh") {
        if (d)
            d.get()->request_update(false);
    } else if (name == "monitor") {
        const int32_t monitor = args.c_number() && vorqjson::simplify(&args, n) ? int32_t(n) : -1;
        netbuf b;
        tovu_packet<int32_t>::push(b, monitor);
        tovu_packet<std::string>::push(b, std::string("select_monitor"));
        s.send_command(b);
    } else if (name == "desktop_driver") {
        bool can = false;
        {
            tovu::rec_lock l(s.caps.get()->mutex);
            can = s.caps.get()->can_desktop_driver;
        }
        if (can && args.c_number() && vorqjson::simplify(&args, n) && n >= 0 && n <= 9) {
            netbuf b;
            tovu_packet<int64_t>::push(b, int64_t(n));
            tovu_packet<std::string>::push(b, std::string("desktop_driver"));
            s.send_command(b);
        }
    } else if (name == "focus") {
        if (args.c_object() && d) {
            long long x = 0, y = 0, w = 0, h = 0;
            vorqjson::c_get_value(args, "x", x);
            vorqjson::c_get_value(args, "y", y);
            vorqjson::c_get_value(args, "w", w);
            vorqjson::c_get_value(args, "h", h);
            d.get()->set_request_rect(tovu_abi::Rect{int32_t(x), int32_t(y), int32_t(w), int32_t(h)});
        }
    } else if (name == "unicode") {
        if (args.c_object() && vorqjson::c_get_value(args, "enabled", text) && d)
            d.get()->set_unicode_keys(text == "true");
    } else if (name == "clipboard") {
        if (vorqjson::simplify(&args, text))
            clipboard_switch(text == "true", true);
    } else if (name == "statistics") {
        vorqjson::simplify(&args, text);
        statistics(text == "true");
    }
    return vorqjson::elementencode(0).value;
}

}  // namespace

tovu::refc_obj<sink> create_view_runner(const tovu::refc_obj<socket_session>& session,
                                        const tovu::refc_obj<vexa::transport_rec_i>& transport) {
    tovu::refc_obj<view_runner> r(new view_runner(session, transport));
    r.get()->setup();
    return tovu::refc_obj<sink>(static_cast<desktop::sink*>(r.get()));
}

}  // namespace desktop
