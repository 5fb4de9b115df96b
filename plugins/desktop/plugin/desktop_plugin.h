// The desktop plug-in inside the host: its entry and registration, the
// session object the host makes per session, the desktop socket (all state of
// one connection: channel, codec streams, handlers), the per-stream receiver
// of the runners and the adapters between the codec and the channel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "plugins/desktop/vexa/decoder.h"
#include "plugins/desktop/plugin/desktop_channel.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/netbuf.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/vorqjson.h"

namespace desktop {

// Live objects of the plug-in, published to the host.
extern int32_t g_socket_count;
extern int32_t g_socket_options_count;
extern int32_t g_session_count;
extern int32_t g_actions_count;
extern int32_t g_vexa_trans_count;
extern int32_t g_vexa_sink_count;

// One live object of a kind, for its constructor and destructor.
using plugin::live_count;

}  // namespace desktop
namespace tovu {
class init;
}
namespace desktop {

// The framework copy's start-up object, made by load_plugin_v4.
extern tovu::init* g_framework;
// The registration of load_plugin_v4 once the framework is bound.
void register_desktop(plugin_abi::init_ifc* host);
// The information packet: its element tree, and its stored bytes.
vorqjson::element info_tree();
const char* info_packet(int& length);
plugin_abi::session_plugin_ifc* factory(plugin_abi::session_program_ifc* program);
// The host's translation in the context "desktop"; the text itself without
// a host.
std::string translate(const std::string& text);

// Restart and resume. restart_init hands a restore file ("<id>.dat") to the
// privileged helper and, once the helper holds it, ends this process; in the
// program the helper started again it starts the watchers and returns true.
// False when nothing was registered.
bool restart_init(const std::string& file);
void restart_deinit();
// Submits the authorized job that starts the helper: the machine-wide
// install with id and file empty, else this session's own helper. True when
// submitted, and when no authorization was given (nothing submitted then).
bool bless_helper(const std::string& helper, const std::string& id, const std::string& file);
// Shows message and asks the system to restart this computer ten seconds
// later; force has no effect.
void restart_computer(bool force, const std::string& message);
void init_restart_();
// The workspace's events: 0 this session became inactive, 1 active, 2 the
// computer powers off. 0 and 2 end the resumed program.
void user_switch_handler(int event);
void poll_console_user();
void to_parent_folder(std::string& path);
// Hears each restart request once it went to the system (tests).
typedef std::function<void(bool force, const std::string& message)> restart_recorder;
void set_restart_recorder(restart_recorder r);

// The leading decimal number of a text after blanks; 0 without one.
int32_t leading_decimal(const std::string& text);

// What a desktop socket drives per codec stream: a sharing or viewing runner.
class sink : public virtual tovu::refc_obj_class {
public:
    virtual void close() = 0;
    virtual void received(const netbuf& data) = 0;
    ~sink() override;
    virtual std::string ioctl(const std::string& name, const std::string& value) = 0;
    virtual void start() = 0;
};

// A sink whose close differs from the close of the codec transport it also
// is: the socket's close asks the codec to stop, the codec's close ends the
// stream.
class sink_side : public sink {
public:
    void close() override { close_sink(); }
    virtual void close_sink() = 0;
};

// The runners of one stream; the socket starts them after forwarding its
// controls.
tovu::refc_obj<sink> create_stream_runner(const tovu::refc_obj<socket_session>& session,
                                          const tovu::refc_obj<vexa::transport_i>& transport);
tovu::refc_obj<sink> create_view_runner(const tovu::refc_obj<socket_session>& session,
                                        const tovu::refc_obj<vexa::transport_rec_i>& transport);

class desktop_socket : public plugin_abi::socket_sink,
                       public plugin_abi::callback_ifc,
                       public tovu::refc_obj_class {
public:
    class options_state_callback;
    class vexa_rec;
    class vexa_transport;
    class vexa_transport_rec_fwd;
    class vexa_transport_rec_rev;
    class vexa_sink_rec;

    desktop_socket(const tovu::refc_obj<socket_session>& session, bool is_client);
    ~desktop_socket() override;

    // The three bases share the framework count.
    int32_t add_ref() override;
    int32_t release() override;

    int32_t version() override { return 1; }
    void closed() override;
    void opened() override;
    void reserved_5() override {}
    int32_t received(xapi_in<netbuf> data) override;
    int32_t forwarded(xapi_in<netbuf> data) override;
    int32_t invoke(xapi_in<std::string> name, xapi_in<netbuf> data) override;

    // The rest of the host's create_sink: handlers, callbacks, announcement.
    void setup(plugin_abi::session_program_ifc* program);

    void receive_buffer(netbuf data);
    void forward_buffer(netbuf data);
    void handle_cmds(netbuf packet);
    vorqjson::element handle_option(const std::string& name, const vorqjson::element& args);

    // The stream map.
    tovu::refc_obj<sink> find_stream(int32_t number, bool remove);
    void deliver(int32_t number, const netbuf& data);
    // A stream this side shares (control: the viewer may control it) or
    // views, replacing what was under its number.
    void put_share_stream(int32_t number, const tovu::refc_obj<sink>& runner, bool control);
    void put_view_stream(int32_t number, const tovu::refc_obj<sink>& wrapper);
    void send_stream_closed(int32_t number);
    // Whether the peer may act on this computer now: this side shares a
    // stream whose viewer was granted control.
    bool control_granted();

    void connect_logic();
    void enable_restart(bool on);

    // Sharing this screen, restarting it, and the peer's end of a stream.
    void streaming_start(bool hi_color, bool control);
    void restart_sharing();
    void stream_closed_by_peer(int32_t number);
    // The streamer of a stream this side shares died: the stream starts
    // again with the control it had, a few times per consent; then sharing
    // ends, and both sides are told.
    void streamer_lost(int32_t number);
    // The peer offers its screen (this side views) or asks to view this one.
    void display_desktop(netbuf& packet);
    void show_desktop(const std::string& command);
    void handle_streaming_request_response(const vorqjson::element& answer, bool control_asked);
    // The local user's "request" (view the peer) and "stream" (share).
    void request_view(const vorqjson::element& args);
    void offer_stream(const vorqjson::element& args);

    const tovu::refc_obj<socket_session>& channel() const { return m_session; }
    bool is_client() const { return m_is_client; }
    const tovu::fut<int>& ready() const { return m_ready; }

private:
    tovu::refc_obj<sink> runner(bool share);
    void forward(bool share, const std::string& name, const std::string& value);
    void capability(netbuf& packet);
    void peer_monitors(netbuf& packet);
    // Asks the local user before a peer's command acts on this computer.
    void ask_consent(const std::string& command, const std::string& text,
                     std::function<void(desktop_socket&)> action);
    void send_initial_announcement();
    void close_streams();
    void send_monitors();
    void refuse(const std::string& text);
    tovu::refc_obj<desktop_socket> self() { return tovu::refc_obj<desktop_socket>(this); }

    bool m_connected = false;
    int32_t m_legacy_stream = 0;
    bool m_is_client = false;
    tovu::refc_obj<plugin_caps> m_caps;
    tovu::refc_obj<socket_session> m_session;
    int32_t m_view_stream = -1;
    int32_t m_share_stream = -1;
    bool m_starting = false;
    std::map<int32_t, tovu::refc_obj<sink>> m_streams;
    tovu::rec_mutex* m_lock;
    tovu::fut<int> m_ready;
    tovu::refc_obj<options_state_callback> m_options;
    std::string m_broadcast;
    uint32_t m_restart_flags = 0;
    int32_t m_restart_stream = -1;
    int32_t m_streamer_restarts = 0;  // since the last consent
    bool m_restart_enabled = false;
    live_count m_live{&g_socket_count};
};

class desktop_socket::options_state_callback : public plugin::state_callback_proxy {
public:
    explicit options_state_callback(desktop_socket* owner);
    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element& args) override;
    void drop_owner();

private:
    tovu::rec_mutex m_mutex;
    tovu::refc_obj<desktop_socket> m_owner;
    live_count m_live{&g_socket_options_count};
};

// The recording hand-off: data, then a header made once per adapter, to the
// session's "rec.data".
class desktop_socket::vexa_rec {
public:
    explicit vexa_rec(socket_session& session);
    void record(const netbuf& data);
    void stop_recording();

private:
    netbuf m_header;
    tovu::rec_mutex m_mutex;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
};

// The codec's transport on one stream of the channel (record: nothing).
class desktop_socket::vexa_transport : public vexa::transport_rec_i {
public:
    vexa_transport(desktop_socket* socket, int32_t stream);
    ~vexa_transport() override;
    void send(const netbuf& data) override;
    void close() override;
    void show_message(const std::string&) override {}
    // The sharing side's streamer died (before close).
    void streamer_lost();

protected:
    int32_t m_stream;

private:
    tovu::rec_mutex m_mutex;
    tovu::refc_obj<desktop_socket> m_socket;
    tovu_abi::refc_obj<plugin_abi::socket_trans> m_link;
    plugin_abi::socket_trans* m_target;
    bool m_basic;
    std::atomic<bool>* m_rfb;
    tovu::refc_obj<socket_session> m_session;
    live_count m_live{&g_vexa_trans_count};
};

// Sharing side: what the codec sends is recorded before framing.
class desktop_socket::vexa_transport_rec_fwd : public desktop_socket::vexa_transport,
                                               public desktop_socket::vexa_rec {
public:
    vexa_transport_rec_fwd(desktop_socket* socket, int32_t stream);
    void send(const netbuf& data) override;
    void close() override;
};

// Viewing side: the view runner records through record.
class desktop_socket::vexa_transport_rec_rev : public desktop_socket::vexa_transport,
                                               public desktop_socket::vexa_rec {
public:
    vexa_transport_rec_rev(desktop_socket* socket, int32_t stream);
    void send(const netbuf& data) override;
    void close() override;
    void record(const netbuf& data) override;
};

// Viewing side: the map's entry over the view runner, recording what arrives.
class desktop_socket::vexa_sink_rec : public desktop_socket::vexa_rec, public desktop::sink {
public:
    vexa_sink_rec(desktop_socket* socket, const tovu::refc_obj<desktop::sink>& runner);
    ~vexa_sink_rec() override;
    void close() override;
    void received(const netbuf& data) override;
    std::string ioctl(const std::string& name, const std::string& value) override;
    void start() override;

private:
    tovu::refc_obj<desktop::sink> wrapped();
    tovu::rec_mutex m_mutex;
    tovu::refc_obj<desktop::sink> m_runner;
    live_count m_live{&g_vexa_sink_count};
};

// The codec's number for the next stream this side shares: desk 1, client 0
// without numbered streams; with them desk 3, 5, ..., client 2, 4, ...
int32_t next_share_stream(bool desk, bool numbered);

class desktop_session : public plugin::session_base {
public:
    explicit desktop_session(plugin_abi::session_program_ifc* program) : session_base(program) {}
    bool accept(uint32_t peer_version) override;
    plugin_abi::socket_sink* create_sink(plugin_abi::socket_trans* socket) override;

private:
    std::atomic<uint32_t> m_peer_version{0};
    live_count m_live{&g_session_count};
};

}  // namespace desktop
