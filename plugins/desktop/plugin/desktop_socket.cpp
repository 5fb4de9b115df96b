// The desktop session object, the desktop socket's set-up and lifecycle, the
// receiving side of the channel and the socket's stream map.
#include <sstream>

#include "tovu-rpt/clocks.h"
#include "plugins/desktop/plugin/desktop_plugin.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/timer.h"

namespace desktop {

namespace {
const tovu::errlog g_log("desktop");

// One shared counter for every socket of the process; the side's parity is
// added to it.
std::atomic<int32_t> g_share_counter{0};
}  // namespace

int32_t leading_decimal(const std::string& text) {
    std::istringstream in(text);
    int32_t v = 0;
    in >> v;
    return in.fail() ? 0 : v;
}

sink::~sink() = default;

int32_t next_share_stream(bool desk, bool numbered) {
    const int32_t base = desk ? 1 : 0;
    return numbered ? base + (g_share_counter += 2) : base;
}

// ---------------------------------------------------------------------------
// desktop_session

bool desktop_session::accept(uint32_t peer_version) {
    g_log.fmt_verbose("remote ver: %1%", peer_version);
    m_peer_version = peer_version;
    return true;
}

plugin_abi::socket_sink* desktop_session::create_sink(plugin_abi::socket_trans* socket) {
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
    tovu::refc_obj<socket_session> channel(new socket_session(socket, p.get(), m_peer_version));
    tovu::refc_obj<desktop_socket> s(new desktop_socket(channel, p && p.get()->is_client()));
    s.get()->setup(p.get());
    // The handlers registered by the set-up hold the socket until it closes;
    // the host takes its own reference on the returned pointer.
    desktop_socket* raw = s.get();
    raw->add_ref();
    s.reset();
    raw->m_refc.add(-1);
    return raw;
}

// ---------------------------------------------------------------------------
// desktop_socket: set-up and lifecycle

desktop_socket::desktop_socket(const tovu::refc_obj<socket_session>& session, bool is_client)
    : m_is_client(is_client), m_caps(session.get()->caps), m_session(session), m_lock(&session.get()->mutex) {}

desktop_socket::~desktop_socket() = default;

int32_t desktop_socket::add_ref() { return m_refc.add(1); }

int32_t desktop_socket::release() {
    const int32_t left = m_refc.add(-1);
    if (left == 0)
        tovu::refc_obj_default_destroy::destroy(this);
    return left;
}

void desktop_socket::setup(plugin_abi::session_program_ifc* program) {
    socket_session& s = *m_session.get();
    if (!s.session_broadcast.empty())
        m_broadcast = s.session_broadcast + ".desktop.stream";
    std::vector<std::map<std::string, std::string>> presets;
    vexa::quality_presets(presets);
    vorqjson::element qualities;
    vorqjson::array_type* list = qualities.make_array();
    for (const auto& p : presets)
        list->push_back(vorqjson::elementencode(p).value);
    s.state.state_set("local.view_quality", qualities, false);
    s.state.state_set("whiteboard_timeout", 10, false);
    if (s.cmd)
        g_log.fmt_verbose("will receive ready state");
    m_options = new options_state_callback(this);
    m_options.get()->state_init(s.state.node() ? s.state.node()->clone() : nullptr);
    for (const char* name : {"request", "stream", "admin_enable", "restart_enable", "restart_stop", "req_reboot",
                             "req_black_screen", "set_whiteboard_timeout"})
        m_options.get()->state_callback_add(name);
    if (program)
        program->callback_manage(xapi_in<std::string>(std::string("rec.init")),
                                 static_cast<plugin_abi::callback_ifc*>(this), true);
    if (!m_broadcast.empty() && plugin_abi::g_init_ifc)
        plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>(m_broadcast),
                                                static_cast<plugin_abi::callback_ifc*>(this), true);
    g_log.fmt_verbose("send_init_data");
    send_initial_announcement();
    s.ready_for_commands = true;
}

void desktop_socket::send_initial_announcement() {
    socket_session& s = *m_session.get();
    s.send_command_text("module_whiteboard");
    s.send_command_text("module_whiteboard_new");
    s.send_command_text("module_whiteboard_new_2");
    for (const char* c : {"rfb_virtual", "req_control_f12", "unicode_keyboard"})
        s.send_command(handles_packet(c, true));
    netbuf admin;
    tovu_packet<bool>::push(admin, false);  // is_vista
    tovu_packet<bool>::push(admin, true);   // is_admin
    tovu_packet<bool>::push(admin, true);
    tovu_packet<std::string>::push(admin, std::string("admin_mode"));
    tovu_packet<std::string>::push(admin, std::string("handles"));
    s.send_command(admin);
    for (const char* c : {"elevated", "is_elevated", "can_handle_restart", "req_show_control", "req_show_hi_color",
                          "clipboard"})
        s.send_command(handles_packet(c, true));
    // The driver choices the host built from our information packet; the
    // display-stream driver (5) is never offered to the peer.
    std::map<int32_t, std::string> choices;
    vorqjson::element values;
    plugin::state root(plugin::get_root_state() ? plugin::get_root_state()->clone() : nullptr);
    if (!root.empty() && root.state_get("settings.schema.desktop.desktop_driver.values", values)) {
        if (const vorqjson::array_type* a = values.c_array()) {
            for (const vorqjson::element& e : *a) {
                std::string id, text;
                long long number = 0;
                // The host's schema keeps a number setting's ids as numbers.
                const bool numeric = e.c_object() && vorqjson::c_get_value(e, "id", number);
                if (!e.c_object() || !(numeric || vorqjson::c_get_value(e, "id", id)) ||
                    !vorqjson::c_get_value(e, "text", text) || (!numeric && id.empty()) || text.empty())
                    continue;
                const int32_t key = numeric ? int32_t(number) : leading_decimal(id);
                if (key != 5)
                    choices[key] = text;
            }
        }
    }
    netbuf driver;
    tovu_packet<std::map<int32_t, std::string>>::push(driver, choices);
    tovu_packet<bool>::push(driver, true);
    tovu_packet<std::string>::push(driver, std::string("desktop_driver"));
    tovu_packet<std::string>::push(driver, std::string("handles"));
    s.send_command(driver);
    s.send_command_text("remote_stream_play");
    s.send_command(command_packet("ready"));
}

void desktop_socket::opened() {
    {
        tovu::rec_lock l(m_lock);
        if (m_connected)
            return;
    }
    tovu::refc_obj<desktop_socket> me = self();
    tovu::fut<int> due = tovu::ptimer(tovu::relative_time() + 200);
    tovu::pcall_(tovu::scheduler_pool(), [me](int) {
        try {
            me.get()->connect_logic();
        } catch (...) {
            // The connect task ends quietly; the socket goes on.
        }
    }, due);
}

void desktop_socket::closed() {
    m_ready.try_set_exception(tovu::exception("release"));
    if (!m_broadcast.empty() && plugin_abi::g_init_ifc)
        plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>(m_broadcast),
                                                static_cast<plugin_abi::callback_ifc*>(this), false);
    socket_session& s = *m_session.get();
    if (tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = s.program())
        p.get()->callback_manage(xapi_in<std::string>(std::string("rec.init")),
                                 static_cast<plugin_abi::callback_ifc*>(this), false);
    std::map<int32_t, tovu::refc_obj<sink>> streams;
    tovu::refc_obj<options_state_callback> options;
    {
        tovu::rec_lock l(m_lock);
        streams.swap(m_streams);
        m_view_stream = m_share_stream = -1;
        s.control = false;
        std::swap(options, m_options);
    }
    s.drop_links();
    for (auto& e : streams) {
        try {
            e.second.get()->close();
        } catch (...) {
            // Every stream is closed, whatever one of them does.
        }
    }
    if (options) {
        options.get()->state_callback_clear();
        options.get()->drop_owner();
    }
}

int32_t desktop_socket::invoke(xapi_in<std::string> name, xapi_in<netbuf> data) {
    try {
        const std::string n = name.str();
        socket_session& s = *m_session.get();
        if (n == "rec.init") {
            // A recording starts from a fresh stream.
            if (s.active_streams != 0)
                restart_sharing();
            else if (s.active_views != 0)
                s.send_command(command_packet("restart_streaming"));
        } else if (!m_broadcast.empty() && n == m_broadcast) {
            netbuf b;
            data.copy_to(b);
            std::string what;
            tovu_packet<std::string>::pop(b, what);
            if (what == "stream") {
                bool control = false, hi_color = false;
                tovu_packet<bool>::pop(b, control);
                tovu_packet<bool>::pop(b, hi_color);
                streaming_start(hi_color, control);
            }
        }
    } catch (...) {
        // A broadcast or recording start that fails leaves the streams as they are.
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Receiving

int32_t desktop_socket::received(xapi_in<netbuf> data) {
    netbuf b;
    data.copy_to(b);
    receive_buffer(b);
    return 0;
}

void desktop_socket::receive_buffer(netbuf b) {
    socket_session& s = *m_session.get();
    try {
        if (s.rfb) {
            std::string mark;
            tovu_packet<std::string>::pop(b, mark);
            if (mark == "r") {
                int32_t stream = 0;
                tovu_packet<int32_t>::pop(b, stream);
                deliver(stream, b);
            } else if (mark == "c") {
                handle_cmds(b);
            }
        } else if (s.basic) {
            std::string mark;
            tovu_packet<std::string>::pop(b, mark);
            if (mark == "rfb")
                deliver(m_legacy_stream, b);
        } else {
            deliver(m_legacy_stream, b);
        }
    } catch (...) {
        // A buffer that does not parse, or a command that fails, ends there.
    }
}

int32_t desktop_socket::forwarded(xapi_in<netbuf> data) {
    netbuf b;
    data.copy_to(b);
    forward_buffer(b);
    return 0;
}

void desktop_socket::forward_buffer(netbuf b) {
    try {
        handle_cmds(b);
    } catch (const tovu::exception& e) {
        tovu::errlog("fwd_cmd").fmt_verbose("err: %1%", e.description());
    } catch (...) {
        tovu::errlog("fwd_cmd").fmt_verbose("err: %1%", "unknown");
    }
}

// ---------------------------------------------------------------------------
// Streams

tovu::refc_obj<sink> desktop_socket::find_stream(int32_t number, bool remove) {
    tovu::rec_lock l(m_lock);
    auto it = m_streams.find(number);
    if (it == m_streams.end())
        return tovu::refc_obj<sink>();
    tovu::refc_obj<sink> found = it->second;
    if (remove) {
        m_streams.erase(it);
        if (m_view_stream == number)
            m_view_stream = -1;
        if (m_share_stream == number) {
            m_share_stream = -1;
            m_session.get()->control = false;
        }
    }
    return found;
}

void desktop_socket::deliver(int32_t number, const netbuf& data) {
    tovu::refc_obj<sink> s = find_stream(number, false);
    if (!s) {
        g_log.fmt_verbose("unknown stream:%1%, size:%2%", number, data.size());
        return;
    }
    s.get()->received(data);
}

void desktop_socket::put_share_stream(int32_t number, const tovu::refc_obj<sink>& runner, bool control) {
    tovu::refc_obj<sink> replaced;
    {
        tovu::rec_lock l(m_lock);
        replaced = m_streams[number];
        m_streams[number] = runner;
        m_share_stream = number;
        m_session.get()->control = control;
    }
    // A stream nobody could reach any more would go on sharing.
    if (replaced && replaced.get() != runner.get())
        replaced.get()->close();
}

void desktop_socket::put_view_stream(int32_t number, const tovu::refc_obj<sink>& wrapper) {
    tovu::refc_obj<sink> replaced;
    {
        tovu::rec_lock l(m_lock);
        replaced = m_streams[number];
        m_streams[number] = wrapper;
        m_view_stream = number;
    }
    if (replaced && replaced.get() != wrapper.get())
        replaced.get()->close();
}

bool desktop_socket::control_granted() {
    tovu::rec_lock l(m_lock);
    return m_share_stream != -1 && m_session.get()->control && m_streams.count(m_share_stream);
}

void desktop_socket::send_stream_closed(int32_t number) {
    socket_session& s = *m_session.get();
    if (s.rfb) {
        netbuf b;
        tovu_packet<int32_t>::push(b, number);
        tovu_packet<std::string>::push(b, std::string("desk_connection_closed_0"));
        s.send_command(b);
    } else {
        s.send_command_text(number != 0 ? "desk_connection_closed_1" : "desk_connection_closed_0");
    }
}

tovu::refc_obj<sink> desktop_socket::runner(bool share) {
    tovu::refc_obj<sink> r;
    {
        tovu::rec_lock l(m_lock);
        const int32_t number = share ? m_share_stream : m_view_stream;
        auto it = m_streams.find(number);
        if (it != m_streams.end())
            r = it->second;
    }
    if (!r)
        throw tovu::exception("get");
    return r;
}

void desktop_socket::forward(bool share, const std::string& name, const std::string& value) {
    runner(share).get()->ioctl(name, value);
}

// ---------------------------------------------------------------------------
// Connect logic: once per socket, on the peer's "ready" or 200 ms after the
// socket opened. What it starts from the on-connect options belongs to the
// streaming start.

void desktop_socket::connect_logic() {
    {
        tovu::rec_lock l(m_lock);
        if (m_connected)
            return;
        m_connected = true;
    }
    g_log.fmt_verbose("connected_and_running");
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = m_session.get()->program();
    plugin::state root(p ? p.get()->get_state(xapi_in<std::string>(std::string())) : nullptr);
    // The host's start options for this module (empty without any).
    std::map<std::string, std::string> options;
    vorqjson::element given;
    bool found = !root.empty() && root.state_get("app_on.connect.desktop", given) && given.c_object();
    // A host that left them in its own start-up configuration.
    if (!found && plugin::get_root_state())
        found = plugin::state(plugin::get_root_state()->clone()).state_get("config.app_on.connect.desktop", given) &&
                given.c_object();
    if (found) {
        for (const auto& member : *given.c_object()) {
            std::string text;
            if (vorqjson::simplify(&member.second, text))
                options[member.first] = text;
        }
    }
    if (options.count("admin") && options["admin"] == "restart") {
        if (options.count("restart"))
            options.erase("admin");
        else
            options["restart"] = "check";
    }
    if (options.count("norestart") && options["norestart"] == "true") {
        options.erase("restart");
        options.erase("admin");
    }
    if (options.count("restart")) {
        std::string r = options["restart"];
        options["show"] = options["control"] = "true";
        g_log.fmt_verbose("checking restart: %1%", r);
        bool can_restart = false;
        {
            tovu::rec_lock l(m_caps.get()->mutex);
            can_restart = m_caps.get()->can_handle_restart;
        }
        if (r == "begin" && !can_restart) {
            g_log.fmt_verbose("other side does not handle restart - ignoring command");
            r.clear();
        }
        if (!r.empty())
            enable_restart(true);
    }
    if (options.count("show"))
        streaming_start(true, options.count("control") != 0);
    if (!root.empty())
        root.state_set("desktop.ready", 1, true);
    bool admin = false;
    {
        tovu::rec_lock l(m_caps.get()->mutex);
        admin = m_caps.get()->is_admin;
    }
    tovu::refc_obj<desktop_socket> me = self();
    tovu::fut<int> due = tovu::ptimer(tovu::relative_time() + (admin ? 2000 : 400));
    tovu::pcall_(tovu::scheduler_pool(), [me](int) {
        // Unless the socket's closing failed it first.
        me.get()->m_ready.try_set(0);
    }, due);
}

void desktop_socket::enable_restart(bool on) {
    g_log.fmt_verbose("enabling restart: %1%", on ? "true" : "false");
    {
        tovu::rec_lock l(m_lock);
        if (m_restart_enabled == on)
            return;
        m_restart_enabled = on;
    }
    socket_session& s = *m_session.get();
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = s.program();
    if (!on) {
        restart_deinit();
        if (p)
            p.get()->connect_file_clear();
        s.send_command(handles_packet("restart_active", false));
        s.chat_notice("[output=html]<b>disabled</b> restart and resume support.");
        return;
    }
    vorqjson::element args;
    plugin::state root(p ? p.get()->get_state(xapi_in<std::string>(std::string())) : nullptr);
    if ((root.empty() || !root.state_get("app_args", args)) && plugin::get_root_state())
        plugin::state(plugin::get_root_state()->clone()).state_get("config.app_args", args);
    if (const vorqjson::array_type* a = args.c_array()) {
        for (const vorqjson::element& e : *a) {
            if (e.c_string() && *e.c_string() == "--ostrevo") {
                s.send_command(handles_packet("can_handle_restart", false));
                return;
            }
        }
    }
    bool ok = false;
    if (p) {
        std::string folder, file;
        p.get()->instance_folder(xapi_out<std::string>(folder));
        to_parent_folder(folder);
        const int32_t status = p.get()->connect_file_save(xapi_in<std::string>(folder), xapi_out<std::string>(file));
        g_log.fmt_verbose("got resume connection: %1%", file);
        if (status == 0) {
            g_log.fmt_verbose("trying restart and resume");
            ok = restart_init(file);
        }
    }
    if (ok) {
        s.send_command(handles_packet("restart_active", true));
        s.chat_notice("[output=html]<font color=\"ff0000\"><b>enabled</b></font><font color=\"000000\"> restart "
                      "and resume support.</font>");
        s.state.state_set("restart_enabled", 1, true);
        return;
    }
    g_log.fmt_verbose("clearing restart and resume file");
    if (p)
        p.get()->connect_file_clear();
    tovu::rec_lock l(m_lock);
    m_restart_enabled = false;
}

}  // namespace desktop
