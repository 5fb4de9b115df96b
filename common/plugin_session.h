// The host's side of one coming-up of a session channel: the program
// interface every plug-in object of the session talks to, the negotiation
// with the peer of which plug-ins run over which numbered sockets, the
// plug-in list with its preparation, download and library loading, the
// creation of the plug-in objects, and the routing of socket data,
// forwarded texts and remote calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/callback_registry.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"
#include "common/plugin_def.h"
#include "common/plugin_host.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/threads.h"

namespace velmora {

class session;
class session_link;

// Negotiation records; both compare by name only, so a set holds one per
// socket name.
struct plugin_req_struct {
    std::string name;
    int32_t version = 0;
    bool operator<(const plugin_req_struct& o) const { return name < o.name; }
};
struct plugin_accept_struct {
    std::string name;
    int32_t rver = 0;
    bool ok = false;
    bool operator<(const plugin_accept_struct& o) const { return name < o.name; }
};

// The wire forms of the negotiation payloads. A reader throws on bytes that
// do not decode; set and map counts are bounded by the bytes present.
void push_req_set(netbuf& b, const std::set<plugin_req_struct>& v);
void pop_req_set(netbuf& b, std::set<plugin_req_struct>& v);
void push_accept_set(netbuf& b, const std::set<plugin_accept_struct>& v);
void pop_accept_set(netbuf& b, std::set<plugin_accept_struct>& v);

// The sub-channel a side assigns to its next socket: desk 52, 54, ...;
// client 53, 55, ... (one counter for the process).
int32_t next_socket_channel(bool desk);

// The file-selection provider of the user interface; null: none.
typedef int32_t (*file_select_fn)(xapi_in<std::map<std::string, std::string>> options,
                                  xapi_out<std::map<std::string, std::string>> result);
extern file_select_fn g_plugin_abi_impl_file_select;

}  // namespace velmora

namespace plugin_abi {
// Plug-ins whose handlers a session serves before they are loaded: a
// null-ended list of names, set once by the application before any session.
extern const char* const* g_not_running_handlers;
}  // namespace plugin_abi

namespace velmora {

class socket_trans_impl;

class session_program_ifc_imp : public plugin_abi::session_program_ifc {
public:
    struct socket_entry {
        tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> sip;
        tovu_abi::refc_obj<plugin_abi::socket_sink> sink;
        bool want_socket = false;
        int32_t channel = -1;
        int32_t started = 0;
    };

    // A library bound once per process; never closed once its entry ran.
    class plugin_lib;

    session_program_ifc_imp(session* owner, const std::string& state_path);
    virtual ~session_program_ifc_imp();

    int32_t add_ref() override;
    int32_t release() override;
    int32_t version() override { return 6; }
    plugin_abi::state_ifc* get_state(xapi_in<std::string> name) override;
    int32_t callback_manage(xapi_in<std::string> name, plugin_abi::callback_ifc* callback,
                            bool add) override;
    int32_t callback_invoke(xapi_in<std::string> name, xapi_in<netbuf> data) override;
    int32_t connect_socket(const char* plugin, int32_t socket) override;
    int32_t connect_socket_(const std::string& name, int32_t socket);
    void deliver_held(const std::string& name, int32_t channel,
                      const tovu_abi::refc_obj<plugin_abi::socket_sink>& sink);
    void deliver_forwarded(const std::string& name, const tovu_abi::refc_obj<plugin_abi::socket_sink>& sink);
    int32_t reserved_7() override { return 0; }
    bool is_client() override;
    bool is_desk() override;
    int32_t reserved_10(xapi_out<std::string> out) override;
    int32_t send_session(xapi_in<netbuf> data) override;
    tovu_abi::image_frame_ifc* frame_alloc(xapi_in<std::string> path, tovu_abi::Size& size,
                                           tovu_abi::input_event_ifc* input) override;
    int32_t file_select(xapi_in<std::map<std::string, std::string>> options,
                        xapi_out<std::map<std::string, std::string>> result) override;
    int32_t chat_append(xapi_in<std::map<std::string, std::string>> fields) override;
    int32_t desktop_status(bool streaming, bool control, bool viewing) override;
    int32_t instance_folder(xapi_out<std::string> out) override;
    int32_t connect_file_save(xapi_in<std::string> data, xapi_out<std::string> path) override;
    int32_t connect_file_clear() override;
    void enable_plugin(const char* name, bool on) override;
    void session_broadcast(xapi_out<std::string> out) override;
    void state_path(xapi_out<std::string> out) override;

    // Negotiation.
    void process_plugin_messages(const std::string& text);
    void handle_plugin_command(const std::string& command, const std::string& payload);
    void update_pin_table();
    void send_plugin_command(const std::string& command, const netbuf& payload);
    void clear_program_interface();
    std::string plugin_name_of(const std::string& socket);
    void set_plugin_status(const std::string& name, const std::string& key, const std::string& text);
    // Registers (or removes) the handler proxy under every on-demand
    // plug-in's prefix of the session state.
    void install_handler_proxy(bool add);
    // The remote-call handlers for this peer (its version arrived).
    void install_remote_calls();
    // Desk side, at every connected: the server's chat transcript and
    // recording hooks, as the session's options ask.
    void install_session_hooks();

    // The plug-in list and its loading (session executor 2).
    void build_plugin_list(const std::vector<std::map<std::string, std::string>>& listed);
    void plugin_lib_load();
    void prepare_download(const plugin_def_ptr& def);

    // The plug-in objects of this program interface (session executor 0).
    void plugin_init();

    // Routing.
    void received_channel(int channel, const netbuf& data);
    void forward_to_socket(const std::string& socket, const netbuf& data);
    void connect_sysinfo(const std::string& text);
    void remote_call(const std::string& text);
    void call_remote(const std::string& name, const vorqjson::element& args,
                     const tovu::fut<vorqjson::element>& result);
    bool peer_has_remote_call(const std::string& name);
    std::string local_remote_call_path(const std::string& name);

    bool stopped();
    const plugin::state& state() const { return m_state; }
    const tovu::errlog& log() const { return m_log; }
    session* owner() const { return m_session; }
    void set_remote_calls(const std::map<std::string, std::string>& calls);

private:
    void handle_req(netbuf& payload);
    void handle_accept(netbuf& payload);
    void handle_channels(const std::string& command, netbuf& payload);
    void handle_down(netbuf& payload);
    void handle_check(netbuf& payload);
    void link_socket(const std::string& name);
    void post_pass();
    void post_plugin_init();
    void publish_status(const plugin_def_ptr& def);
    int find_listed(const std::string& name, int bound);
    void prepared(const plugin_def_ptr& def, const plugin_def_ptr& result, const std::string& error);
    void bind_library(const plugin_def_ptr& def);
    tovu::object<session_link> link();
    // The handler proxy: a call for a plug-in still to be loaded waits for it.
    class handler_proxy : public plugin_abi::state_callback_ifc {
    public:
        explicit handler_proxy(session_program_ifc_imp* owner) : m_owner(owner) {}
        int32_t add_ref() override { return m_owner->add_ref(); }
        int32_t release() override { return m_owner->release(); }
        int32_t state_callback_f(xapi_in<std::string> name, xapi_in<vorqjson::element> args,
                                 xapi_fut<vorqjson::element> result) override;

    private:
        session_program_ifc_imp* m_owner;
    };
    void delay_call(const std::string& name, const vorqjson::element& args,
                    xapi_fut<vorqjson::element> result);
    void manage_proxy_prefix(const std::string& plugin, bool add);
    tovu_abi::refc_obj<session_program_ifc_imp> self() {
        return tovu_abi::refc_obj<session_program_ifc_imp>(this);
    }

    std::atomic<int32_t> m_count{0};
    std::string m_log_name;
    tovu::errlog m_log;
    tovu::rec_mutex m_mutex;
    session* m_session;
    std::string m_state_path;
    plugin::state m_state;
    bool m_stopped = false;

    callback_registry m_callbacks;
    std::map<std::string, socket_entry> m_sockets;
    std::map<int32_t, tovu_abi::refc_obj<plugin_abi::socket_sink>> m_channel_sinks;
    std::map<int32_t, std::list<netbuf>> m_held_channel_data;
    size_t m_held_bytes = 0;
    std::map<std::string, std::list<netbuf>> m_held_forward_data;
    size_t m_held_forward_bytes = 0;
    std::map<std::string, bool> m_enabled_plugins;
    std::map<std::string, bool> m_socket_enabled;
    std::map<std::string, int32_t> m_requested_versions;
    std::map<std::string, std::string> m_channel_plugins;
    std::map<int, plugin_def_ptr> m_plugin_list;
    std::map<std::string, tovu_abi::refc_obj<socket_trans_impl>> m_socket_transports;
    bool m_plugins_ready = false;
    std::list<std::string> m_queued_messages;
    size_t m_queued_bytes = 0;
    // The peer sent more than the queue holds: the session is ending.
    bool m_queue_overflow = false;
    bool m_processing_messages = false;

    std::map<std::string, std::string> m_remote_calls;
    std::set<std::string> m_peer_remote_calls;
    // Outgoing remote calls by id: like the framework's call table, but an
    // error answer keeps the peer's text.
    uint64_t m_next_call = 1;
    std::map<uint64_t, tovu::fut<netbuf>> m_calls;
    void fail_calls(const std::string& text);
    void complete_call(uint64_t id, const netbuf* answer, const std::string* error);
    tovu_abi::refc_obj<plugin::state_callback_proxy> m_remote_call_handler;
    tovu_abi::refc_obj<plugin_abi::callback_ifc> m_chat_hook;
    tovu_abi::refc_obj<plugin_abi::callback_ifc> m_recording_hook;
    // Shares this object's count: the state tree's references keep it alive.
    handler_proxy m_proxy{this};
    std::map<std::string, tovu::fut<bool>> m_proxy_waits;
    std::set<std::string> m_proxy_prefixes;
    tovu::object_counter<&g_session_program_ifc_count> m_live;
};

typedef tovu_abi::refc_obj<session_program_ifc_imp> program_ptr;

}  // namespace velmora
