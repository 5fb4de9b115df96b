// The sharing side of one screen stream: the encoder runs in the streamer
// process behind the encoder proxy; this object keeps its settings, publishes
// the stream under "stream.id_N" and passes what the encoder reports on to the
// peer or the local user.
#include <atomic>
#include <functional>

#include "plugins/desktop/vexa/codec_thread.h"
#include "plugins/desktop/plugin/desktop_plugin.h"
#include "plugins/desktop/vexa/encoder.h"
#include "plugins/desktop/plugin/encoder_proxy.h"
#include "plugins/desktop/vexa/encoder_settings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/timer.h"

namespace desktop {

namespace {

const tovu::errlog g_log("stream_runner");
std::atomic<int32_t> g_stream_id{0};

const char* const k_driver_titles[8] = {"Automatic",      "Polling",  "Hooks",          "Mirror Driver",
                                        "Code Injection", "Desktop Duplication", "Desktop Stream", "Snapshot"};

typedef bool vexa::encoder_settings::*flag_field;
struct flag_row {
    const char* name;
    flag_field field;
};
// Options the peer's commands and the local settings set as "true" texts.
const flag_row k_flags[] = {
    {"disable_background", &vexa::encoder_settings::disable_background},
    {"disable_effects", &vexa::encoder_settings::disable_effects},
    {"disable_aero", &vexa::encoder_settings::disable_aero},
    {"disable_hwacc", &vexa::encoder_settings::disable_hwacc},
    {"disable_win8", &vexa::encoder_settings::disable_win8},
    {"disable_alpha", &vexa::encoder_settings::disable_alpha},
    {"disable_local", &vexa::encoder_settings::disable_local},
    {"swap_mouse23_buttons", &vexa::encoder_settings::swap_mouse23_buttons},
    {"control_keyboard", &vexa::encoder_settings::control_keyboard},
    {"control_mouse", &vexa::encoder_settings::control_mouse},
    {"control_clipboard", &vexa::encoder_settings::control_clipboard},
    {"accept_whiteboard", &vexa::encoder_settings::accept_whiteboard},
    {"clipboard_notify", &vexa::encoder_settings::clipboard_notify},
    {"clipboard_accept", &vexa::encoder_settings::clipboard_accept},
};

// The encoder's close and the socket's close are different operations of
// one object.
class encoder_side : public vexa::encoder_ifc::transport {
public:
    void close() override { close_transport(); }
    virtual void close_transport() = 0;
};

class stream_runner : public encoder_side, public sink_side {
public:
    class options_state_callback;
    class have_connection_callback;

    stream_runner(const tovu::refc_obj<socket_session>& session, const tovu::refc_obj<vexa::transport_i>& t);
    ~stream_runner() override;
    void setup();

    // The encoder's side.
    void send(const netbuf& data) override;
    void close_transport() override { shut_down(); }
    void show_message(const std::string& text) override;
    void user_active(bool active) override;
    void black_screen_end(const int64_t& result) override;
    void desktop_driver_up(uint32_t kind) override;

    // The socket's side; its close stops the encoder, which ends the link
    // and comes back through the transport's close.
    void received(const netbuf& data) override;
    std::string ioctl(const std::string& name, const std::string& value) override;
    void start() override;

    void stop_encoder();
    void enable_control(bool on);
    void set_clipboard(bool on, bool announce);
    void request_control(const std::string& name);
    void select_monitor(int32_t monitor);
    void local_whiteboard(uint8_t tool);
    void connection_status(const std::string& status);

private:
    void close_sink() override { stop_encoder(); }
    void shut_down();
    // Changes the settings under the lock, hands them to the encoder when
    // asked and publishes "options" after the lock is let go.
    void update(const std::function<void(vexa::encoder_settings&)>& change, bool apply = true);
    tovu::refc_obj<vexa::encoder_ifc> encoder();
    bool started() {
        tovu::rec_lock l(m_lock);
        return m_started;
    }

    tovu::rec_mutex m_lock;
    plugin::state_counter m_active;
    plugin::state m_node;
    int32_t m_id;
    vexa::encoder_settings m_settings;
    tovu::refc_obj<vexa::transport_i> m_transport;
    tovu::refc_obj<vexa::encoder_ifc> m_encoder;
    tovu::refc_obj<socket_session> m_session;
    bool m_started = false;
    bool m_streamer_lost = false;
    tovu::refc_obj<options_state_callback> m_options;
    tovu_abi::refc_obj<plugin_abi::state_notify_ifc> m_connection;
    plugin::state m_root;

};

class stream_runner::options_state_callback : public plugin::state_callback_proxy {
public:
    explicit options_state_callback(stream_runner* r) : m_runner(r) {}
    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element& args) override {
        tovu::refc_obj<stream_runner> r;
        {
            tovu::rec_lock l(m_mutex);
            r = m_runner;
        }
        if (!r)
            return vorqjson::element();
        std::string text;
        long long number = 0;
        if (name == "stop") {
            r.get()->stop_encoder();
        } else if (name == "control") {
            if (args.c_string() && vorqjson::simplify(&args, text))
                r.get()->enable_control(text == "true");
        } else if (name == "clipboard") {
            if (args.c_string() && vorqjson::simplify(&args, text))
                r.get()->set_clipboard(text == "true", true);
        } else if (name == "select_monitor") {
            if (args.c_number() && vorqjson::simplify(&args, number))
                r.get()->select_monitor(int32_t(number));
        } else if (name == "local_whiteboard") {
            if (args.c_number() && vorqjson::simplify(&args, number) && uint8_t(number) != 0)
                r.get()->local_whiteboard(uint8_t(number));
        }
        return vorqjson::element();
    }
    void drop() {
        tovu::refc_obj<stream_runner> r;
        tovu::rec_lock l(m_mutex);
        std::swap(r, m_runner);
    }

private:
    tovu::rec_mutex m_mutex;
    tovu::refc_obj<stream_runner> m_runner;
};

class stream_runner::have_connection_callback : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    have_connection_callback(plugin::state root, stream_runner* r) : m_root(std::move(root)), m_runner(r) {}
    int32_t notify(xapi_in<std::string>) override {
        tovu::refc_obj<stream_runner> r;
        {
            tovu::rec_lock l(m_mutex);
            r = m_runner;
        }
        std::string status;
        if (r && m_root.state_get("connection.status", status))
            r.get()->connection_status(status);
        return 0;
    }
    void drop() {
        tovu::refc_obj<stream_runner> r;
        tovu::rec_lock l(m_mutex);
        std::swap(r, m_runner);
    }

private:
    plugin::state m_root;
    tovu::rec_mutex m_mutex;
    tovu::refc_obj<stream_runner> m_runner;
};

stream_runner::stream_runner(const tovu::refc_obj<socket_session>& session,
                             const tovu::refc_obj<vexa::transport_i>& t)
    : m_active(&session.get()->active_streams), m_id(++g_stream_id), m_transport(t), m_session(session) {}

stream_runner::~stream_runner() {
    try {
        m_node.state_set("state", "deleted");
        m_active.stop();
        m_session.get()->report_status(false);
        m_session.get()->chat_notice("stopped desktop showing.");
    } catch (...) {
        // Nothing leaves a destructor.
    }
}

void stream_runner::setup() {
    socket_session& s = *m_session.get();
    const std::string name = "stream.id_" + std::to_string(m_id);
    m_node.state_init(s.state.get_state_ifc(name));
    m_node.state_set("state", "created");
    m_node.state_set("type", "stream");
    // Called while the proxy still holds this runner as its sink.
    m_encoder = start_proxy_streamer(tovu::refc_obj<vexa::encoder_ifc::transport>(this), [this] {
        tovu::rec_lock l(m_lock);
        m_streamer_lost = true;
    });
    m_options = new options_state_callback(this);
    m_options.get()->state_init(m_node.node() ? m_node.node()->clone() : nullptr);
    m_options.get()->state_callback_add("stop");
    m_options.get()->state_callback_add("control");
    if (!s.session_broadcast.empty()) {
        m_options.get()->state_callback_broadcast("stop", s.session_broadcast + ".desktop");
        m_options.get()->state_callback_broadcast("control", s.session_broadcast + ".desktop");
    }
    for (const char* h : {"select_monitor", "local_whiteboard", "clipboard"})
        m_options.get()->state_callback_add(h);
    g_log.fmt_verbose("alive");
    s.state.state_set("last", name);
    m_active.start(s.state.node(), "active_stream");
    s.report_status(false);
    s.chat_notice("started desktop showing.");
    if (tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = s.program()) {
        m_root.state_init(p.get()->get_state(xapi_in<std::string>(std::string())));
        have_connection_callback* c = new have_connection_callback(m_root, this);
        m_connection = tovu_abi::refc_obj<plugin_abi::state_notify_ifc>(c);
        m_root.state_notify_add("connection.status", c, true);
    }
}

tovu::refc_obj<vexa::encoder_ifc> stream_runner::encoder() {
    tovu::rec_lock l(m_lock);
    return m_encoder;
}

void stream_runner::send(const netbuf& data) {
    tovu::refc_obj<vexa::transport_i> t;
    {
        tovu::rec_lock l(m_lock);
        t = m_transport;
    }
    if (!t)
        throw tovu::exception("get");
    t.get()->send(data);
}

void stream_runner::shut_down() {
    tovu::refc_obj<vexa::transport_i> t;
    tovu::refc_obj<options_state_callback> options;
    tovu_abi::refc_obj<plugin_abi::state_notify_ifc> connection;
    bool lost = false;
    {
        tovu::rec_lock l(m_lock);
        lost = m_streamer_lost;
        std::swap(t, m_transport);
        std::swap(options, m_options);
        std::swap(connection, m_connection);
    }
    if (connection) {
        m_root.state_notify_del("connection.status", connection.get());
        static_cast<have_connection_callback*>(connection.get())->drop();
    }
    if (options) {
        options.get()->state_callback_clear();
        options.get()->drop();
    }
    if (!t)
        return;
    // The socket hears of the loss before the stream's end reaches the peer.
    if (lost)
        if (auto* on_socket = dynamic_cast<desktop_socket::vexa_transport*>(t.get()))
            on_socket->streamer_lost();
    t.get()->close();
}

void stream_runner::show_message(const std::string& text) {
    vorqjson::element m;
    *m.get("title").make_string() = translate("[]Remote desktop");
    *m.get("text").make_string() = translate("[]" + text);
    if (!m_root.empty())
        m_root.state_callback_invoke("message.remote", m, true);
}

void stream_runner::user_active(bool active) {
    g_log.fmt_verbose("user active: %1%", active ? "true" : "false");
    m_node.state_set("user_active", active ? 1 : 0);
    m_session.get()->send_command_text(active ? "local_user_active" : "local_user_pasive");
}

void stream_runner::black_screen_end(const int64_t& result) {
    g_log.fmt_verbose("black screen end:%1%", result);
    netbuf b;
    tovu_packet<int64_t>::push(b, result);
    tovu_packet<std::string>::push(b, std::string("res_black_screen"));
    m_session.get()->send_command(b);
    if (result == 0)
        update([](vexa::encoder_settings& s) { s.black_screen.clear(); });
}

void stream_runner::desktop_driver_up(uint32_t kind) {
    g_log.fmt_verbose("sending desktop_driver:%1%", kind);
    netbuf b;
    tovu_packet<int64_t>::push(b, int64_t(kind));
    tovu_packet<std::string>::push(b, std::string(kind < 8 ? k_driver_titles[kind] : ""));
    tovu_packet<std::string>::push(b, std::string("desktop_driver_up"));
    m_session.get()->send_command(b);
}

void stream_runner::stop_encoder() {
    if (tovu::refc_obj<vexa::encoder_ifc> e = encoder())
        e.get()->stop();
}

void stream_runner::received(const netbuf& data) {
    if (tovu::refc_obj<vexa::encoder_ifc> e = encoder())
        e.get()->received(data);
}

void stream_runner::start() {
    tovu::refc_obj<vexa::encoder_ifc> e;
    {
        tovu::rec_lock l(m_lock);
        m_started = true;
        e = m_encoder;
    }
    if (e)
        e.get()->start();
}

void stream_runner::update(const std::function<void(vexa::encoder_settings&)>& change, bool apply) {
    vorqjson::element o;
    {
        tovu::rec_lock l(m_lock);
        change(m_settings);
        if (!apply)
            return;
        if (m_encoder)
            m_encoder.get()->set_settings(m_settings);
        for (const flag_row& f : k_flags)
            *o.get(f.name).make_number() = (m_settings.*(f.field)) ? 1 : 0;
        *o.get("desktop_driver").make_string() = vexa::desktop_driver_name(m_settings.desktop_driver);
        *o.get("black_screen").make_number() = m_settings.black_screen.empty() ? 0 : 1;
        *o.get("select_monitor").make_number() = m_settings.select_monitor;
        *o.get("whiteboard_timeout").make_number() = m_settings.whiteboard_timeout;
        *o.get("whiteboard_file").make_string() = m_settings.whiteboard_file;
    }
    m_node.state_set("options", o);
}

void stream_runner::enable_control(bool on) {
    g_log.fmt_verbose("enable control: %1%", on ? "true" : "false");
    socket_session& s = *m_session.get();
    bool control = false;
    if (on) {
        s.state.state_settings_init();
        control = s.state.state_settings_get_str("desktop.stream_control") == "true";
    }
    update([control](vexa::encoder_settings& e) {
        e.control_keyboard = e.control_mouse = e.control_clipboard = control;
        e.accept_whiteboard = !control;
    });
    s.control = control;
    s.send_command_text(control ? "remote_control_enable" : "remote_control_disable");
    s.report_status(control);
}

void stream_runner::set_clipboard(bool on, bool announce) {
    socket_session& s = *m_session.get();
    bool enabled = false;
    if (on) {
        s.state.state_settings_init();
        enabled = s.state.state_settings_get_str("desktop.clipboard") == "true";
    }
    bool before = false;
    update([&](vexa::encoder_settings& e) {
        before = e.clipboard_notify;
        e.clipboard_notify = e.clipboard_accept = enabled;
    });
    s.clipboard_notice(false, enabled, announce && before != enabled);
}

void stream_runner::request_control(const std::string& name) {
    vorqjson::element ask;
    *ask.get("title").make_string() = "Request for control";
    *ask.get("text").make_string() =
        name == "req_control_f12"
            ? "Operator would like to remotely control your keyboard and mouse. Compatibility keys (F12) will be "
              "enabled to grant/revoke control."
            : "Operator would like to remotely control your keyboard and mouse.";
    *ask.get("expecting").make_string() = "ok";
    // The answer is awaited off the channel's thread: commands behind this
    // one go on while the user decides.
    tovu::fut<vorqjson::element> answer = m_session.get()->state.state_callback_invoke(name, ask, true);
    tovu::refc_obj<stream_runner> me(this);
    tovu::pcall_(tovu::scheduler_pool(), [me](const vorqjson::element& a) {
        std::string action;
        if (a.c_object() && vorqjson::c_get_value(a, "action", action) && action == "ok")
            me.get()->enable_control(true);
    }, answer);
}

void stream_runner::select_monitor(int32_t monitor) {
    update([monitor](vexa::encoder_settings& e) { e.select_monitor = monitor; });
}

void stream_runner::local_whiteboard(uint8_t tool) {
    if (tovu::refc_obj<vexa::encoder_ifc> e = encoder())
        e.get()->local_whiteboard(tool);
}

void stream_runner::connection_status(const std::string& status) {
    tovu::errlog("streaming").fmt_verbose("connection status changed: %1%", status);
    const bool up = status != "down";
    update([up](vexa::encoder_settings& e) { e.connection_up = up; });
}

std::string stream_runner::ioctl(const std::string& name, const std::string& value) {
    const bool on = value == "true";
    if (name == "clipboard") {
        set_clipboard(on, false);
    } else if (name == "req_control" || name == "req_control_f12") {
        request_control(name);
    } else if (name == "stop") {
        stop_encoder();
    } else if (name == "control") {
        enable_control(on);
    } else if (name == "freeze") {
        g_log.fmt_verbose("initiating %1%", name);
        if (tovu::refc_obj<vexa::encoder_ifc> e = encoder())
            e.get()->freeze();
    } else if (name == "update_settings") {
        update([](vexa::encoder_settings&) {}, started());
    } else {
        const flag_row* flag = nullptr;
        for (const flag_row& f : k_flags)
            if (name == f.name)
                flag = &f;
        const bool known = flag || name == "select_monitor" || name == "whiteboard_timeout" ||
                           name == "whiteboard_file" || name == "black_screen" || name == "desktop_driver";
        if (!known) {
            g_log.fmt_verbose("unknown ioctl %1%", name);
            return std::string();
        }
        g_log.fmt_verbose("setting %1%:%2%", name, value);
        update([&](vexa::encoder_settings& e) {
            if (flag)
                e.*(flag->field) = on;
            else if (name == "select_monitor")
                e.select_monitor = leading_decimal(value);
            else if (name == "whiteboard_timeout")
                e.whiteboard_timeout = leading_decimal(value);
            else if (name == "whiteboard_file")
                e.whiteboard_file = value;
            else if (name == "black_screen")
                e.black_screen = value;
            else
                e.desktop_driver = vexa::desktop_driver_from_name(value);
        }, started());
    }
    return std::string();
}

}  // namespace

tovu::refc_obj<sink> create_stream_runner(const tovu::refc_obj<socket_session>& session,
                                          const tovu::refc_obj<vexa::transport_i>& transport) {
    tovu::refc_obj<stream_runner> r(new stream_runner(session, transport));
    r.get()->setup();
    return tovu::refc_obj<sink>(static_cast<desktop::sink*>(r.get()));
}

}  // namespace desktop
