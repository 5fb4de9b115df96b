/*
 * Builds the desktop channel's packets and sends them to the peer over the socket or, failing
 * that, the session. Packets are written back to front: values first, then the name, then any
 * trailer, since the reader pops from the end. The senders take counted copies of the links under
 * the mutex and call them after unlocking. Once drop_links has emptied the links, later sends do
 * nothing.
 */
#include "plugins/desktop/plugin/desktop_channel.h"

#include "tovu-rpt/log.h"

namespace desktop {

namespace {
const tovu::errlog g_log("desktop");
}

netbuf command_packet(const std::string& name) {
    netbuf b;
    tovu_packet<std::string>::push(b, name);
    return b;
}

// The reader pops "handles" first, then the capability, then its value.
netbuf handles_packet(const std::string& capability, bool value) {
    netbuf b;
    tovu_packet<bool>::push(b, value);
    tovu_packet<std::string>::push(b, capability);
    tovu_packet<std::string>::push(b, std::string("handles"));
    return b;
}

netbuf fwd_cmd_form(netbuf packet) {
    tovu_packet<std::string>::push(packet, std::string("desktop"));
    netbuf out;
    out.append("fwd_cmd ");
    out.append(packet);
    return out;
}

socket_session::socket_session(plugin_abi::socket_trans* socket,
                               plugin_abi::session_program_ifc* program, uint32_t peer_version)
    : caps(new plugin_caps), m_socket(socket), m_program(program) {
    // Without a program, session_broadcast stays empty and state is not initialised here.
    if (program) {
        std::string broadcast;
        program->session_broadcast(xapi_out<std::string>(broadcast));
        session_broadcast = broadcast;
        state.state_init(program->get_state(xapi_in<std::string>(std::string("desktop"))));
    }
    // For example, version 1 gets none of the three, versions 2 to 9 only basic, and 10 or later
    // all of them.
    cmd = peer_version >= 10;
    rfb = peer_version >= 10;
    basic = peer_version > 1;
    g_log.fmt_verbose("channel virtuals basic=%1% CMD=%2% RFB=%3%", basic ? "true" : "false",
                      cmd ? "true" : "false", rfb ? "true" : "false");
}

socket_session::~socket_session() = default;

// The counted copy keeps the program alive for the caller even if drop_links runs meanwhile on
// another thread.
tovu_abi::refc_obj<plugin_abi::session_program_ifc> socket_session::program() {
    tovu::rec_lock l(mutex);
    return m_program;
}

tovu_abi::refc_obj<plugin_abi::socket_trans> socket_session::socket() {
    tovu::rec_lock l(mutex);
    return m_socket;
}

void socket_session::send_on_socket(const netbuf& data) {
    tovu_abi::refc_obj<plugin_abi::socket_trans> s = socket();
    if (s)
        s.get()->send(xapi_in<netbuf>(data));
}

void socket_session::send_on_session(const netbuf& data) {
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
    if (p)
        p.get()->send_session(xapi_in<netbuf>(data));
}

// Until ready_for_commands is set, even a peer with the command stream gets its commands over the
// session.
void socket_session::send_command(netbuf packet) {
    if (cmd && ready_for_commands) {
        tovu_packet<std::string>::push(packet, std::string("c"));
        send_on_socket(packet);
    } else {
        send_on_session(fwd_cmd_form(packet));
    }
}

void socket_session::send_command_text(const std::string& text) {
    if (cmd && ready_for_commands) {
        netbuf b = command_packet(text);
        tovu_packet<std::string>::push(b, std::string("c"));
        send_on_socket(b);
    } else {
        // On the session the text goes as it is, without the "fwd_cmd" wrapping that send_command
        // uses for packets.
        netbuf b;
        b.append(text);
        send_on_session(b);
    }
}

void socket_session::drop_links() {
    tovu_abi::refc_obj<plugin_abi::socket_trans> s;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p;
    {
        // Only the swap happens under the lock. The references are released when s and p go out of
        // scope, so a destructor they trigger does not run with this lock held.
        tovu::rec_lock l(mutex);
        std::swap(s, m_socket);
        std::swap(p, m_program);
    }
}

void socket_session::report_status(bool control) {
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
    if (p)
        p.get()->desktop_status(active_streams != 0, control, active_views != 0);
}

// Tells the peer and the local chat together; without a program neither is told, even if the
// socket could carry the command.
void socket_session::clipboard_notice(bool to_sharing_side, bool enabled, bool announce) {
    if (!announce)
        return;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
    if (!p)
        return;
    netbuf b;
    // Popped in reverse: "clipboard", then to_sharing_side, then enabled.
    tovu_packet<bool>::push(b, enabled);
    tovu_packet<bool>::push(b, to_sharing_side);
    tovu_packet<std::string>::push(b, std::string("clipboard"));
    send_command(b);
    const std::map<std::string, std::string> fields{
        {"text", enabled ? "enabled clipboard." : "disabled clipboard."}, {"translate", "true"}};
    p.get()->chat_append(xapi_in<std::map<std::string, std::string>>(fields));
}

void socket_session::chat_notice(const std::string& text) {
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
    if (!p)
        return;
    const std::map<std::string, std::string> fields{
        {"text", text}, {"header", "simple"}, {"translate", "true"}};
    p.get()->chat_append(xapi_in<std::map<std::string, std::string>>(fields));
}

}  // namespace desktop
