// The desktop channel: the per-socket link of the desktop plug-in with its
// peer. Commands and codec bytes share the plug-in's numbered socket as
// virtual streams told apart by a trailer string ("c" commands, "r" codec
// bytes of a numbered stream, "rfb" the one unnumbered stream); which of them
// a connection has depends on the peer's plug-in version. Packet commands
// that cannot go on the socket travel on the session channel as
// "fwd_cmd " + packet + "desktop".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tovu-rpt/netbuf.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/tovu_packet.h"

namespace desktop {

// A monitor rectangle of the peer; on the wire top, left, right, bottom.
struct monitor_rect {
    int64_t top = 0, left = 0, right = 0, bottom = 0;
};

// What the peer said it can do ("handles"), and its monitors.
class plugin_caps : public tovu::refc_obj_class {
public:
    tovu::rec_mutex mutex;
    bool can_handle_admin = false;
    bool is_admin = false;
    bool is_vista = false;
    bool can_handle_unicode = false;
    bool can_handle_F12 = false;
    bool admin_active = false;
    bool can_handle_restart = false;
    bool can_handle_black = false;
    bool is_elevated = false;
    bool restart_active = false;
    bool can_req_show_control = false;
    bool can_req_show_hi_color = false;
    bool can_handle_clipboard = false;
    bool can_handle_reboot_norm = false;
    bool can_handle_reboot_safe = false;
    bool can_desktop_driver = false;
    // Replaced as a whole under the mutex.
    std::vector<int32_t> monitor_ids;
    std::map<int32_t, monitor_rect> monitor_rects;
};

class socket_session : public tovu::refc_obj_class {
public:
    socket_session(plugin_abi::socket_trans* socket, plugin_abi::session_program_ifc* program,
                   uint32_t peer_version);
    ~socket_session() override;

    void send_on_socket(const netbuf& data);
    void send_on_session(const netbuf& data);
    // packet ends with the command name.
    void send_command(netbuf packet);
    void send_command_text(const std::string& text);
    void drop_links();
    void report_status(bool control);
    void clipboard_notice(bool to_sharing_side, bool enabled, bool announce);
    void chat_notice(const std::string& text);

    tovu_abi::refc_obj<plugin_abi::session_program_ifc> program();
    tovu_abi::refc_obj<plugin_abi::socket_trans> socket();

    plugin::state state;
    // Guards the links; the desktop socket uses it as its own lock.
    tovu::rec_mutex mutex;
    std::string session_broadcast;
    // Live sharing and started viewing runners, published as "active_stream"
    // and "active_view".
    std::atomic<int32_t> active_streams{0};
    std::atomic<int32_t> active_views{0};
    // Whether the viewer of the stream this side shares was granted control;
    // a restart of the stream keeps it.
    std::atomic<bool> control{false};
    tovu::refc_obj<plugin_caps> caps;
    // Fixed at construction but for rfb ("handles" "rfb_virtual") and
    // ready_for_commands (end of the socket's set-up); read without the lock.
    bool cmd = false;
    std::atomic<bool> rfb{false};
    bool basic = false;
    std::atomic<bool> ready_for_commands{false};

private:
    tovu_abi::refc_obj<plugin_abi::socket_trans> m_socket;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
};

// The packets of the channel, as the peer reads them.
netbuf command_packet(const std::string& name);
netbuf handles_packet(const std::string& capability, bool value);
netbuf fwd_cmd_form(netbuf packet);

}  // namespace desktop

template <>
class tovu_packet<desktop::monitor_rect> {
public:
    static void push(netbuf& dst, const desktop::monitor_rect& r) {
        tovu_packet<int64_t>::push(dst, r.top);
        tovu_packet<int64_t>::push(dst, r.left);
        tovu_packet<int64_t>::push(dst, r.right);
        tovu_packet<int64_t>::push(dst, r.bottom);
    }
    static void pop(netbuf& src, desktop::monitor_rect& r) {
        tovu_packet<int64_t>::pop(src, r.bottom);
        tovu_packet<int64_t>::pop(src, r.right);
        tovu_packet<int64_t>::pop(src, r.left);
        tovu_packet<int64_t>::pop(src, r.top);
    }
};
