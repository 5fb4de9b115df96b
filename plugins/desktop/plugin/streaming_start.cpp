// How a screen stream between two desktop sockets starts, restarts and
// ends: sharing this screen, viewing the peer's, the local user's consent to
// a peer's request to view.
#include "plugins/desktop/plugin/desktop_plugin.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/timer.h"
#include "plugins/desktop/vexa/desktop_driver.h"

namespace desktop {

namespace {
const tovu::errlog g_log("desktop");
const tovu::errlog g_features("desktop plugin features");
// Restarts of a stream whose streamer died, per consent.
const int32_t k_streamer_restarts = 3;

bool setting_on(const plugin::state& s, const char* name) {
    s.state_settings_init();
    return s.state_settings_get_str(name) == "true";
}

void close_quietly(const tovu::refc_obj<sink>& s) {
    if (!s)
        return;
    try {
        s.get()->close();
    } catch (...) {
        // The stream ends whatever its runner says.
    }
}
}  // namespace

void desktop_socket::close_streams() {
    int32_t view = -1, share = -1;
    {
        tovu::rec_lock l(m_lock);
        view = m_view_stream;
        share = m_share_stream;
    }
    close_quietly(find_stream(view, true));
    close_quietly(find_stream(share, true));
}

void desktop_socket::send_monitors() {
    std::vector<int32_t> ids;
    std::map<int32_t, monitor_rect> rects;
    try {
        std::vector<vexa::monitor> monitors;
        vexa::get_monitors(monitors);
        if (monitors.size() >= 2) {
            for (size_t i = 0; i < monitors.size(); ++i) {
                const tovu_abi::Rect& m = monitors[i].rect;
                ids.push_back(int32_t(i));
                monitor_rect r;
                r.left = m.x;
                r.top = m.y;
                r.right = int32_t(uint32_t(m.x) + uint32_t(m.width));
                r.bottom = int32_t(uint32_t(m.y) + uint32_t(m.height));
                rects[int32_t(i)] = r;
            }
        }
    } catch (...) {
        ids.clear();
        rects.clear();
    }
    g_log.fmt_verbose("sending %1% monitors", ids.size());
    netbuf b;
    tovu_packet<std::map<int32_t, monitor_rect>>::push(b, rects);
    tovu_packet<std::vector<int32_t>>::push(b, ids);
    tovu_packet<std::string>::push(b, std::string("my_monitors"));
    m_session.get()->send_command(b);
}

void desktop_socket::streaming_start(bool hi_color, bool control) {
    socket_session& s = *m_session.get();
    if (!setting_on(s.state, "desktop.stream")) {
        g_log.fmt_verbose("streaming is disabled");
        return;
    }
    g_log.fmt_verbose("streaming_start hi_color:%1%, control:%2%", hi_color ? "true" : "false",
                      control ? "true" : "false");
    // Claimed under the lock, so that of two starts at once only one goes on
    // (a second runner in the map would orphan the first).
    {
        tovu::rec_lock l(m_lock);
        if (m_share_stream != -1 || m_starting) {
            g_log.fmt_verbose("already streaming");
            return;
        }
        m_starting = true;
    }
    struct claim_end {
        desktop_socket* socket;
        ~claim_end() {
            tovu::rec_lock l(socket->m_lock);
            socket->m_starting = false;
        }
    } claim{this};

    close_streams();
    send_monitors();
    int32_t number = m_is_client ? 0 : 1;
    if (s.basic) {
        netbuf black;
        tovu_packet<int32_t>::push(black, 0);
        tovu_packet<std::string>::push(black, std::string("res_black_screen"));
        s.send_command(black);
        number = next_share_stream(!m_is_client, s.rfb);
        netbuf b;
        if (s.rfb)
            tovu_packet<int32_t>::push(b, number);
        tovu_packet<int32_t>::push(b, m_is_client ? 0 : (hi_color ? 1 : 2));
        tovu_packet<std::string>::push(b, std::string("display_desktop"));
        s.send_command(b);
    } else {
        s.send_command_text("display_desktop");
    }
    tovu::refc_obj<vexa::transport_i> transport(new vexa_transport_rec_fwd(this, number));
    tovu::refc_obj<sink> runner = create_stream_runner(m_session, transport);
    // Control comes with the runner's own grant below.
    put_share_stream(number, runner, false);
    if (!runner)
        throw tovu::exception("get");
    sink& r = *runner.get();
    const auto text = [&](const char* name) { return s.state.state_settings_get_str(name); };
    s.state.state_settings_init();
    r.ioctl("desktop_driver", text("desktop.desktop_driver"));
    r.ioctl("clipboard_notify", text("desktop.clipboard"));
    r.ioctl("clipboard_accept", text("desktop.clipboard"));
    r.ioctl("disable_background", text("desktop.leave_background") == "true" ? "false" : "true");
    r.ioctl("disable_effects", text("desktop.leave_effects") == "true" ? "false" : "true");
    r.ioctl("swap_mouse23_buttons", text("desktop.swap_mouse23_buttons"));
    for (const char* key : {"whiteboard_timeout", "whiteboard_file"}) {
        vorqjson::element v;
        std::string value;
        if (s.state.state_get(key, v) && vorqjson::simplify(&v, value))
            r.ioctl(key, value);
    }
    r.ioctl("control", control ? "true" : "false");
    r.start();
    g_log.fmt_verbose("rfb stream:%1%", number);
    if (!m_broadcast.empty() && plugin_abi::g_init_ifc) {
        netbuf b;
        tovu_packet<bool>::push(b, hi_color);
        tovu_packet<bool>::push(b, control);
        tovu_packet<std::string>::push(b, std::string("stream"));
        plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>(m_broadcast), xapi_in<netbuf>(b));
    }
}

void desktop_socket::restart_sharing() {
    tovu::refc_obj<sink> share;
    {
        tovu::rec_lock l(m_lock);
        auto it = m_streams.find(m_share_stream);
        if (it == m_streams.end())
            return;
        share = it->second;
        // The new stream gets the control this one has now, never more.
        m_restart_flags = 1 | (m_session.get()->control ? 2 : 0);
        m_restart_stream = m_share_stream;
    }
    g_log.fmt_verbose("restart with control:%1%", m_session.get()->control ? "true" : "false");
    m_session.get()->send_command(command_packet("restart_streaming_view"));
    share.get()->close();
}

void desktop_socket::stream_closed_by_peer(int32_t number) {
    close_quietly(find_stream(number, true));
    int32_t restart = -1;
    uint32_t flags = 0;
    {
        tovu::rec_lock l(m_lock);
        if (m_restart_flags & 1) {
            restart = m_restart_stream;
            flags = m_restart_flags;
            m_restart_stream = -1;
            m_restart_flags = 0;
        }
    }
    if (restart != -1 && restart == number) {
        g_log.fmt_verbose("restarting stream");
        streaming_start(true, (flags & 2) != 0);
    }
}

void desktop_socket::streamer_lost(int32_t number) {
    socket_session& s = *m_session.get();
    int32_t restarts = 0;
    {
        tovu::rec_lock l(m_lock);
        if (m_share_stream != number)
            return;
        restarts = ++m_streamer_restarts;
        if (restarts <= k_streamer_restarts) {
            m_restart_flags = 1 | (s.control ? 2 : 0);
            m_restart_stream = number;
        }
    }
    s.state.state_set("streamer_restarts", restarts);
    if (restarts <= k_streamer_restarts) {
        g_log.fmt_verbose("streamer of stream %1% ended: restarting the stream (%2%)", number, restarts);
        // The stream's end follows; the peer's answer to it starts the new one.
        s.send_command(command_packet("restart_streaming_view"));
        return;
    }
    g_log.fmt_verbose("streamer of stream %1% ended again: sharing ends", number);
    s.send_command(command_packet("stream_lost"));
    refuse("[]Desktop sharing stopped: its screen streamer ended.");
}

void desktop_socket::display_desktop(netbuf& packet) {
    socket_session& s = *m_session.get();
    int32_t colour = 0, number = m_is_client ? 1 : 0;
    try {
        tovu_packet<int32_t>::pop(packet, colour);
        g_log.fmt_verbose("receiving color: %1%", colour);
    } catch (...) {
        colour = 0;
    }
    try {
        tovu_packet<int32_t>::pop(packet, number);
        g_log.fmt_verbose("receiving stream: %1%", number);
    } catch (...) {
        number = m_is_client ? 1 : 0;
    }
    {
        tovu::rec_lock l(m_lock);
        if (m_share_stream != -1) {
            l.unlock();
            send_stream_closed(number);
            return;
        }
    }
    if (!setting_on(s.state, "desktop.view")) {
        g_log.fmt_verbose("view disabled");
        send_stream_closed(number);
        return;
    }
    close_streams();
    tovu::refc_obj<vexa::transport_rec_i> transport(new vexa_transport_rec_rev(this, number));
    tovu::refc_obj<sink> runner = create_view_runner(m_session, transport);
    if (!runner)
        throw tovu::exception("get");
    runner.get()->ioctl("direct_keys", s.state.state_settings_get_str("desktop.direct_keys"));
    runner.get()->ioctl("quality", s.state.state_settings_get_str("desktop.view_quality"));
    if (colour == 1 || colour == 2)
        runner.get()->ioctl("quality", colour == 1 ? "best_quality" : "high_speed");
    tovu::refc_obj<sink> wrapper(new vexa_sink_rec(this, runner));
    put_view_stream(number, wrapper);
    s.state.state_set("view_status", "viewing");
    runner.get()->start();
    if (m_is_client)
        s.chat_notice("started desktop viewing.");
}

void desktop_socket::show_desktop(const std::string& command) {
    {
        tovu::rec_lock l(m_lock);
        if (m_share_stream != -1)
            return;
    }
    vorqjson::element ask;
    *ask.get("text").make_string() = translate(command == "show_desktop_control"
                                                   ? "[]Operator would like to view and control your desktop."
                                                   : "[]Operator would like to view your desktop.");
    *ask.get("checkbox").make_string() = translate("[]Allow remote control");
    *ask.get("request_string").make_string() = command;
    tovu::fut<vorqjson::element> answer = m_session.get()->state.state_callback_invoke("streaming_request", ask, true);
    tovu::refc_obj<desktop_socket> me = self();
    tovu::pcall_(tovu::scheduler_pool(), [me, command](const vorqjson::element& a) {
        me.get()->handle_streaming_request_response(a, command == "show_desktop_control");
    }, answer);
}

void desktop_socket::handle_streaming_request_response(const vorqjson::element& answer, bool control_asked) {
    const tovu::errlog log("handle_streaming_request_response");
    std::string action;
    // Only a decision to go on shares this screen: no answer, an empty one or
    // one without an action is a refusal.
    if (!answer.c_object() || !vorqjson::c_get_value(answer, "action", action) || action.empty()) {
        log.fmt_verbose("no decision: nothing is shared");
        return;
    }
    if (action == "continue") {
        {
            tovu::rec_lock l(m_lock);
            m_streamer_restarts = 0;
        }
        std::string quality, control;
        vorqjson::c_get_value(answer, "best_quality", quality);
        vorqjson::c_get_value(answer, "control", control);
        // Control is granted only when the peer asked for it.
        streaming_start(quality == "true", control == "true" && control_asked);
    } else if (action == "cancel") {
        m_session.get()->chat_notice("request for desktop sharing has been denied");
    }
}

void desktop_socket::request_view(const vorqjson::element& args) {
    socket_session& s = *m_session.get();
    auto text = [&](const char* key) {
        std::string v;
        vorqjson::c_get_value(args, key, v);
        return v;
    };
    if (!setting_on(s.state, "desktop.view")) {
        g_features.fmt_verbose("viewing is disabled");
        refuse("[]You are not allowed to view remote desktop. Please contact your system administrator.");
        return;
    }
    s.chat_notice("has requested desktop viewing.");
    if (text("best_quality") == "true" || text("high_speed") == "true")
        s.state.state_settings_set("desktop.view_quality",
                                   vorqjson::elementencode(std::string(text("best_quality") == "true"
                                                                           ? "best_quality"
                                                                           : "high_speed")).value,
                                   plugin_abi::settings_origin(7));
    const bool control = text("control") == "true";
    tovu::refc_obj<socket_session> session = m_session;
    tovu::pcall_(tovu::scheduler_pool(), [session, control](int) {
        if (control)
            session.get()->send_command(command_packet("show_desktop_control"));
        else
            session.get()->send_command_text("show_desktop");
    }, m_ready);
}

void desktop_socket::offer_stream(const vorqjson::element& args) {
    std::string quality, control;
    vorqjson::c_get_value(args, "best_quality", quality);
    vorqjson::c_get_value(args, "control", control);
    if (!setting_on(m_session.get()->state, "desktop.stream")) {
        g_features.fmt_verbose("streaming is disabled");
        refuse("[]You are not allowed to share your desktop. Please contact your system administrator.");
        return;
    }
    {
        tovu::rec_lock l(m_lock);
        m_streamer_restarts = 0;
    }
    streaming_start(quality == "true", control == "true");
}

void desktop_socket::refuse(const std::string& text) {
    vorqjson::element m;
    *m.get("text").make_string() = translate(text);
    if (tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = m_session.get()->program())
        plugin::state(p.get()->get_state(xapi_in<std::string>(std::string())))
            .state_callback_invoke("message.async", m, true);
}

}  // namespace desktop
