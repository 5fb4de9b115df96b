// The desktop socket's command handler (one table for the socket's CMD
// stream and the session channel's forwarded commands), the peer capability
// record with its "remote." keys, and the handlers the user interface calls.
#include <cstring>
#include <sstream>

#include "plugins/desktop/plugin/desktop_plugin.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/timer.h"

namespace desktop {

namespace {

const tovu::errlog g_log("desktop");
const tovu::errlog g_cmd_log("handle_cmds");

bool begins(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

template <class T>
T pop(netbuf& b) {
    T v;
    tovu_packet<T>::pop(b, v);
    return v;
}

template <class T>
T pop_or(netbuf& b, T def) {
    try {
        return pop<T>(b);
    } catch (...) {
        return def;
    }
}

const char* text_of(bool v) { return v ? "true" : "false"; }

struct capability_row {
    const char* name;
    bool plugin_caps::*flag;
    const char* key;
};

const capability_row k_capabilities[] = {
    {"admin_mode", &plugin_caps::can_handle_admin, "remote.can_handle_admin"},
    {"unicode_keyboard", &plugin_caps::can_handle_unicode, "remote.can_handle_unicode"},
    {"req_control_f12", &plugin_caps::can_handle_F12, "remote.can_handle_F12"},
    {"elevated", &plugin_caps::admin_active, "remote.admin_active"},
    {"can_handle_restart", &plugin_caps::can_handle_restart, "remote.can_handle_restart"},
    {"can_handle_black", &plugin_caps::can_handle_black, "remote.can_handle_black"},
    {"is_elevated", &plugin_caps::is_elevated, "remote.is_elevated"},
    {"restart_active", &plugin_caps::restart_active, "remote.restart_active"},
    {"req_show_control", &plugin_caps::can_req_show_control, "remote.can_req_show_control"},
    {"req_show_hi_color", &plugin_caps::can_req_show_hi_color, "remote.can_req_show_hi_color"},
    {"clipboard", &plugin_caps::can_handle_clipboard, "remote.can_handle_clipboard"},
    {"reboot_norm", &plugin_caps::can_handle_reboot_norm, "remote.can_handle_reboot_norm"},
    {"reboot_safe", &plugin_caps::can_handle_reboot_safe, "remote.can_handle_reboot_safe"},
    {"desktop_driver", &plugin_caps::can_desktop_driver, "remote.can_desktop_driver"},
};

// Everything below the name, as raw text.
std::string rest_of(const netbuf& b) { return b.to_string(); }

}  // namespace

void desktop_socket::capability(netbuf& packet) {
    socket_session& s = *m_session.get();
    const std::string name = pop<std::string>(packet);
    const bool value = pop<bool>(packet);
    g_cmd_log.fmt_verbose(" %1%=%2%", name, text_of(value));
    if (name == "rfb_virtual") {
        s.rfb = true;
        return;
    }
    const capability_row* row = nullptr;
    for (const capability_row& r : k_capabilities)
        if (name == r.name)
            row = &r;
    if (!row) {
        g_cmd_log.fmt_verbose("unknown status %1%", name);
        return;
    }
    plugin_caps& caps = *m_caps.get();
    {
        tovu::rec_lock l(caps.mutex);
        caps.*(row->flag) = value;
    }
    s.state.state_set(row->key, std::string(text_of(value)), false);
    if (name == "admin_mode") {
        const bool is_admin = pop<bool>(packet);
        const bool is_vista = pop<bool>(packet);
        {
            tovu::rec_lock l(caps.mutex);
            caps.is_admin = is_admin;
            caps.is_vista = is_vista;
        }
        if (value) {
            s.state.state_set("remote.is_admin", std::string(text_of(is_admin)), false);
            s.state.state_set("remote.is_vista", std::string(text_of(is_vista)), false);
        }
    } else if (name == "desktop_driver") {
        std::map<int32_t, std::string> choices;
        tovu_packet<std::map<int32_t, std::string>>::pop(packet, choices);
        vorqjson::element values;
        values.make_object();
        for (const auto& c : choices)
            *values.get(std::to_string(c.first)).make_string() = c.second;
        s.state.state_set("remote.desktop_driver.values", values, false);
    }
}

void desktop_socket::peer_monitors(netbuf& packet) {
    plugin_caps& caps = *m_caps.get();
    vorqjson::element list;
    vorqjson::array_type* a = list.make_array();
    {
        tovu::rec_lock l(caps.mutex);
        caps.monitor_ids.clear();
        caps.monitor_rects.clear();
        tovu_packet<std::vector<int32_t>>::pop(packet, caps.monitor_ids);
        tovu_packet<std::map<int32_t, monitor_rect>>::pop(packet, caps.monitor_rects);
        for (size_t i = 0; i < caps.monitor_ids.size(); ++i) {
            vorqjson::element m;
            *m.get("id").make_string() = std::to_string(caps.monitor_ids[i]);
            auto r = caps.monitor_rects.find(int32_t(i));
            if (r != caps.monitor_rects.end()) {
                *m.get("left").make_number() = r->second.left;
                *m.get("top").make_number() = r->second.top;
                *m.get("width").make_number() = r->second.right - r->second.left;
                *m.get("height").make_number() = r->second.bottom - r->second.top;
            }
            a->push_back(std::move(m));
        }
    }
    m_session.get()->state.state_set("monitors", list, true);
}

void desktop_socket::ask_consent(const std::string& command, const std::string& text,
                                 std::function<void(desktop_socket&)> action) {
    if (!control_granted()) {
        g_log.fmt_verbose("%1% refused: the peer has no control of this computer", command);
        return;
    }
    vorqjson::element ask;
    *ask.get("text").make_string() = translate(text);
    *ask.get("request_string").make_string() = command;
    tovu::fut<vorqjson::element> answer =
        m_session.get()->state.state_callback_invoke("streaming_request", ask, true);
    tovu::refc_obj<desktop_socket> me = self();
    tovu::pcall_(tovu::scheduler_pool(), [me, command, action](const vorqjson::element& a) {
        std::string choice;
        // Only a decision to go on counts: no answer or an empty one is no.
        if (!a.c_object() || !vorqjson::c_get_value(a, "action", choice) || choice != "continue") {
            g_log.fmt_verbose("%1% refused by the local user", command);
            return;
        }
        // Control may have ended while the user was asked.
        if (!me.get()->control_granted()) {
            g_log.fmt_verbose("%1% refused: the peer has no control of this computer", command);
            return;
        }
        action(*me.get());
    }, answer);
}

void desktop_socket::handle_cmds(netbuf packet) {
    socket_session& s = *m_session.get();
    const std::string name = pop<std::string>(packet);
    // Legacy text commands are whole texts; the typed values they may carry
    // ("WhiteboardTimeout=" and the like) are no secrets.
    g_cmd_log.fmt_verbose("cmd %1%", name);

    if (name == "clipboard") {
        const bool to_sharing_side = pop<bool>(packet);
        const bool enabled = pop<bool>(packet);
        forward(to_sharing_side, "clipboard", text_of(enabled));
    } else if (name == "desktop_driver_up") {
        forward(false, "desktop_driver_up", pop<std::string>(packet));
    } else if (name == "desktop_driver") {
        forward(true, "desktop_driver", std::to_string(pop<int64_t>(packet)));
    } else if (name == "handles") {
        capability(packet);
    } else if (name == "req_reboot") {
        const std::string type = pop<std::string>(packet);
        const bool force = pop<bool>(packet);
        g_log.fmt_verbose("starting system shutdown %1% (force=%2%)", type, text_of(force));
        ask_consent(name, "[]Operator would like to restart your computer.", [force](desktop_socket&) {
            restart_computer(force, translate("[]Velmora issued reboot ..."));
        });
    } else if (name == "admin_pwd") {
    } else if (name == "restart_init") {
        ask_consent(name, "[]Operator would like to restart your computer and resume the session after it.",
                    [](desktop_socket& socket) { socket.enable_restart(true); });
    } else if (name == "restart_stop") {
        enable_restart(false);
    } else if (m_is_client && begins(name, "disable_background_streaming ")) {
    } else if (name == "res_black_screen") {
        forward(false, "res_black_screen", rest_of(packet));
    } else if (name == "req_control" || name == "req_control_f12") {
        forward(true, name, rest_of(packet));
    } else if (name == "select_monitor") {
        forward(true, "select_monitor", std::to_string(pop_or<int32_t>(packet, -1)));
    } else if (name == "req_black_screen") {
        const bool on = pop_or<bool>(packet, false);
        tovu::refc_obj<sink> share;
        try {
            share = runner(true);
        } catch (const tovu::exception&) {
        }
        if (share)
            share.get()->ioctl("black_screen",
                               on ? translate("[]Remote user is working on this computer ...<br/>Press ESC to stop "
                                              "screen blackout (few seconds delay).")
                                  : std::string());
    } else if (name == "show_desktop" || name == "show_desktop_control") {
        show_desktop(name);
    } else if (name == "restart_streaming_view") {
        // The shared side starts its stream again; the view ends meanwhile.
        s.state.state_set("view_status", "restarting");
    } else if (name == "stream_lost") {
        s.state.state_set("view_status", "lost");
        refuse("[]The remote desktop stopped: its screen streamer ended.");
    } else if (name == "restart_streaming") {
        restart_sharing();
    } else if (name == "instant_view") {
    } else if (name == "display_desktop") {
        display_desktop(packet);
    } else if (name == "desk_connection_closed_1" || name == "desk_connection_closed_0") {
        stream_closed_by_peer(pop_or<int32_t>(packet, name == "desk_connection_closed_1" ? 1 : 0));
    } else if (begins(name, "view_colors ")) {
    } else if (begins(name, "WhiteboardTimeout=")) {
        const std::string value = name.substr(18);
        s.state.state_set("whiteboard_timeout", leading_decimal(value), true);
        forward(true, "whiteboard_timeout", value);
    }

    if (name == "remote_control_enable" || name == "remote_control_disable" || name == "remote_stream_pause" ||
        name == "remote_stream_play" || name == "local_user_active" || name == "local_user_pasive") {
        forward(false, name, std::string());
    } else if (name == "my_monitors") {
        peer_monitors(packet);
    } else if (name == "ready") {
        connect_logic();
    }
}

// ---------------------------------------------------------------------------
// Handlers of the session's "desktop" state

desktop_socket::options_state_callback::options_state_callback(desktop_socket* owner) : m_owner(owner) {}

void desktop_socket::options_state_callback::drop_owner() {
    tovu::refc_obj<desktop_socket> owner;
    tovu::rec_lock l(m_mutex);
    std::swap(owner, m_owner);
}

vorqjson::element desktop_socket::options_state_callback::handle_callback_(const std::string& name,
                                                                          const vorqjson::element& args) {
    tovu::refc_obj<desktop_socket> owner;
    {
        tovu::rec_lock l(m_mutex);
        owner = m_owner;
    }
    if (owner)
        owner.get()->handle_option(name, args);
    return vorqjson::elementencode(0).value;
}

vorqjson::element desktop_socket::handle_option(const std::string& name, const vorqjson::element& args) {
    socket_session& s = *m_session.get();
    auto text = [&](const char* key) {
        std::string v;
        vorqjson::c_get_value(args, key, v);
        return v;
    };
    if (name == "req_reboot") {
        std::string type = text("type");
        netbuf b;
        tovu_packet<bool>::push(b, text("force") == "true");
        tovu_packet<std::string>::push(b, type.empty() ? std::string("normal") : type);
        tovu_packet<std::string>::push(b, std::string("req_reboot"));
        s.send_command(b);
    } else if (name == "req_black_screen") {
        std::string arg;
        vorqjson::simplify(&args, arg);
        netbuf b;
        tovu_packet<bool>::push(b, arg == "enable");
        tovu_packet<std::string>::push(b, std::string("req_black_screen"));
        s.send_command(b);
    } else if (name == "set_whiteboard_timeout") {
        long long seconds = 10;
        if (!args.is_null())
            vorqjson::simplify(&args, seconds);
        s.send_command(command_packet("WhiteboardTimeout=" + std::to_string(seconds)));
    } else if (name == "admin_enable") {
        bool is_admin = false;
        {
            tovu::rec_lock l(m_caps.get()->mutex);
            is_admin = m_caps.get()->is_admin;
        }
        const bool remote_dialog = is_admin || text("remote_dialog") == "true";
        std::string username, password, domain;
        if (!remote_dialog) {
            username = text("username");
            password = text("password");
            domain = text("domain");
            username.erase(0, username.find_first_not_of('\\'));
            auto split = [](const std::string& v, char at) {
                std::vector<std::string> parts;
                std::string::size_type from = 0;
                for (;;) {
                    const std::string::size_type to = v.find(at, from);
                    parts.push_back(v.substr(from, to == std::string::npos ? std::string::npos : to - from));
                    if (to == std::string::npos)
                        return parts;
                    from = to + 1;
                }
            };
            if (domain.empty() && username.find('@') != std::string::npos) {
                const std::vector<std::string> parts = split(username, '@');
                if (parts.size() >= 2) {
                    username = parts[0];
                    domain = parts[1];
                }
            }
            if (domain.empty() && username.find('\\') != std::string::npos) {
                const std::vector<std::string> parts = split(username, '\\');
                if (parts.size() >= 2) {
                    domain = parts[0];
                    username = parts[1];
                }
            }
            if (domain.empty())
                domain = ".";
        }
        netbuf b;
        tovu_packet<std::string>::push(b, std::string("admin_pwd"));
        tovu_packet<std::string>::push(b, std::string());
        tovu_packet<bool>::push(b, remote_dialog);
        tovu_packet<std::string>::push(b, password);
        tovu_packet<std::string>::push(b, domain);
        tovu_packet<std::string>::push(b, username);
        tovu_packet<std::string>::push(b, std::string("admin_pwd"));
        s.send_command(b);
    } else if (name == "restart_enable") {
        s.send_command(command_packet("restart_init"));
    } else if (name == "restart_stop") {
        s.send_command(command_packet("restart_stop"));
    } else if (name == "request") {
        request_view(args);
    } else if (name == "stream") {
        offer_stream(args);
    }
    return vorqjson::elementencode(0).value;
}

}  // namespace desktop
