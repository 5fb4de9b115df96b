// One remote-support session between this program and a peer through the
// server, and the process-wide session layer: the four one-thread session
// executors, the translator and the texts for server and connection errors.
//
// A session is abstract: the user-interface class derives from it and
// supplies the callback operations. Its role is fixed by the first call: a
// desk asks the server for a code (requestcode), a client joins with one
// (connect). Work on a session runs on its executors: 0 peer commands,
// server calls and channel status; 1 connection passes; 2 plug-in work;
// 3 is unused.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/configuration.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "common/notification.h"
#include "common/plugin_downloader.h"
#include "tovu-rpt/net/rpc_wrapper.h"
#include "tovu-rpt/net/rpt_msg.h"
#include "tovu-rpt/net/rpt_safe_channel.h"
#include "tovu-rpt/net/rpt_srmux.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/net/tls_packet.h"

namespace velmora {

enum ThreadPool : int { pool_0 = 0, pool_1 = 1, pool_2 = 2, pool_3 = 3 };
enum TransferTemplate : int { template_attach = 0, template_transfer = 1 };

// The process translator: translate(context, source).
class tr_callback {
public:
    virtual ~tr_callback();
    virtual std::string translate(const std::string& context, const std::string& source) const;
    virtual std::string language() const;
};

tovu::executor& get_executor(ThreadPool pool);
const tr_callback& get_translator();
// Once, when logging starts: the build facts under the context "start".
void dump_trace_header();
// Translation in the session layer's context "session".
std::string tr_session(const std::string& source);

// An error answer of a waiting control call: the server's code and text.
struct rpc_error {
    enum : int32_t {
        E_PROTOCOL = 1,
        E_ERROR = 2,
        E_NOT_EXISTING = 4,
        E_RESOLVE = 5,
        E_NOT_ALLOWED = 6,
        E_ALREADY = 7,
        E_PASSWORD = 8,
        E_WANT_TUNNEL = 9,
        E_NO_H225 = 11,
        E_UNAVAILABLE = 12,
        E_NO_ADMIN = 13,
        E_MUST_LOGIN = 14,
        E_DISABLED = 15,
        E_NO_SESSION = 16,
        E_PAUSE_SESSION = 17,
    };
    int32_t code = 0;
    std::string text;
};

// The control calls the session makes of the server, as the control RPC
// client offers them. Waiting calls throw rpc_error for a server error.
class session_rpc {
public:
    virtual ~session_rpc();
    virtual void co_cversion(const std::string& version) = 0;
    virtual std::string co_session_transfer(bool set, bool& flag, int32_t value) = 0;
    virtual std::string co_session_attach(bool& flag, int32_t value) = 0;
    virtual void co_get_mail_template(std::string& subject, std::string& htmlbody,
                                      std::string& body, const std::string& name) = 0;
    virtual void co_graceful_exit() = 0;
    virtual void co_close_session() = 0;
    virtual void co_network_interfaces(const std::vector<std::string>& addresses) = 0;
    virtual void co_features_root(const std::string& features) = 0;
    virtual void co_login_filters(const std::vector<std::string>& hardware) = 0;
    virtual void co_login_web(const std::string& weblogin) = 0;
    virtual void co_login_plaintext(const std::string& user, const std::string& password) = 0;
    virtual void co_features_unknown(const std::set<std::string>& features) = 0;
    virtual void co_my_configuration(uint16_t a, uint16_t b, bool c, bool d) = 0;
    virtual void co_continue2(const std::string& sid, const std::string& desk_private_key,
                              uint64_t channel_seq) = 0;
    // Both fill a new session's code and keys; server is -101 when the
    // answer names none.
    struct new_session {
        std::string code, sid, key, grid, desk_private_key, dbid;
        uint64_t channel_seq = 0;
        int32_t server = -101;
    };
    virtual void co_resume_session(const std::string& resume, new_session& out) = 0;
    virtual void co_create_session2(new_session& out) = 0;
    virtual void co_customization(const std::string& text) = 0;
    virtual void co_notification(const std::string& text) = 0;
    // Returns the redirect text; updates sid, key and the sequence.
    virtual std::string co_resolve_session2(const std::string& code, std::string& sid,
                                            std::string& key, uint64_t& channel_seq,
                                            std::string& extra) = 0;
    virtual std::string co_i_am_client3(const std::string& sid, const std::string& key) = 0;
    // Calls of the connection pass.
    virtual void co_send_connection_data(const std::map<std::string, std::string>& data) = 0;
    virtual void co_send_rec_data_confirm() = 0;
    virtual void co_check_graceful() = 0;
    virtual void co_language(const std::string& language) = 0;
    virtual void co_get_session_info(std::map<std::string, std::string>& info) = 0;
    virtual std::vector<std::map<std::string, std::string>> co_get_plugins() = 0;
    // The servers the grid offers; throws "co_server_list" where there is no
    // server to ask.
    virtual std::vector<std::string> co_server_list();
    // Waits for the server's answer (used as a delivery confirmation).
    virtual bool co_must_login() = 0;
    virtual void ping() = 0;
};

// A failure of a connection pass whose text is for the user as it stands: a
// refusal while a code was requested, a refused login, a network failure at
// the first login.
class error_connect : public tovu::exception {
public:
    using tovu::exception::exception;
};

// The reliable session channel to the peer, as the session uses it.
class session_link {
public:
    virtual ~session_link();
    virtual void send(int channel, const netbuf& message) = 0;
    virtual void stop(long seconds, bool clean) = 0;
    virtual void secret_get(std::map<std::string, std::string>& secrets) const = 0;
    virtual void secret_set(const std::map<std::string, std::string>& secrets) = 0;
    // Lets the next authentication show the shared secret (a restarted desk).
    virtual void secret_reveal(bool reveal) = 0;
    // Whether the channel authenticates with the second protocol, which
    // needs no secrets map from the desk.
    virtual bool protocol2() const = 0;
    // When the peer last showed activity (relative_time, ms).
    virtual int64_t last_activity() const = 0;
    virtual bool peer_connected() const = 0;
    // Starts the channel's worker, which asks factory for framed channels;
    // initial_packet is the first item sent on initial_channel.
    virtual void start(tovu::object<tovu::rptChannelFactory> factory, int initial_channel,
                       const netbuf& initial_packet) = 0;
    // Drops the current framed channel and asks the factory for a fresh one.
    virtual void reconnect() = 0;
};

// The session's server connection, as the session uses it once connected.
class session_mux {
public:
    virtual ~session_mux();
    virtual void disconnect() = 0;
    // Opens the session data channel to the peer ("VORQL2").
    virtual tovu::object<rptTransport> session_transport(tovu::object<rptTransportSink> sink) = 0;
};

class session;

// Live sessions in the process ("velmora_session_count").
extern int32_t g_velmora_session_count;

class session_program_ifc_imp;

// The session's plug-in manager: one program interface per coming-up of
// the session channel, through which the peers agree on the plug-ins to run
// and their sockets, and which routes what the peer sends to them.
class plugins {
public:
    plugins();
    ~plugins();
    plugins(const plugins&) = delete;
    plugins& operator=(const plugins&) = delete;

    void init(session* owner, bool is_client);
    void reconnecting_session();
    void query_server_plugins();
    void connected();
    void plugins_handle_message(const std::string& text);
    void plugins_prepare_download(const plugin_def_ptr& def);
    void clear();
    void received_channel(int channel, netbuf& data);
    void forward_to_deskop(const std::string& text);
    void forward_to_sysinfo(const std::string& text);
    void forward_to_sysinfo_init(const std::string& text);
    void remote_call(const std::string& text);
    int invoke_callback(const std::string& name, const netbuf& data);
    // One log line with every live counter of the host.
    static void dump_counters();

private:
    tovu_abi::refc_obj<session_program_ifc_imp> current();
    tovu_abi::refc_obj<session_program_ifc_imp> make_program();

    session* m_owner = nullptr;
    mutable std::mutex m_mutex;
    tovu_abi::refc_obj<session_program_ifc_imp> m_program;
};

class session : public tovu::rpcWrapperSink,
                public tovu::rptMsgSink,
                public tovu::rptSafeChannelSink,
                public downloader {
public:
    // One scheduled-task slot; 0 = none.
    struct timer_strct {
        int64_t id = 0;
        void clear();
    };

    // The reliable channel's source of framed channels: one end-to-end TLS
    // stack over the session's "VORQL2" channel per (re)connect.
    class connection_factory : public tovu::rptChannelFactory {
    public:
        explicit connection_factory(tovu::object<session> owner);
        tovu::object<tovu::rptChannel> get_channel(tovu::object<tovu::rptChannelSink> sink) override;

    private:
        tovu::object<session> m_owner;
    };

    // Once per process: builds the executors and keeps the translator
    // (null: the identity, language "en"). A second call throws "startup".
    static void startup(const tr_callback* translator);
    static bool started_up();

    session();
    virtual ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    void init(configuration_ptr config, tovu::refc_obj<notification_i> notification);
    void requestcode();
    void connect();
    session& callback();
    session& clear_callback();

    // The folder with the session channel's TLS material (ca.pem, desk.pem,
    // dh.pem) used when the session's "options.session_keys" is empty.
    static void set_default_key_folder(const std::string& folder);
    static std::string default_key_folder();

    int64_t session_duration() const;
    // Publishes session_duration() as "connection.session_duration".
    void set_duration();
    bool is_connected();
    tovu::object<session_rpc> rpc();
    tovu::object<session_link> channel();
    // Each throws "mux" / "msg_ch" when there is none.
    tovu::object<session_mux> mux();
    tovu::object<tovu::rptMsg> msg_ch();
    std::map<std::string, std::string> features(const std::string& name);
    int type() const { return m_type; }
    const std::string& name() const { return m_name; }
    std::string remote_version() const;
    configuration_ptr config() const { return m_config; }
    tovu::refc_obj<notification_i> notification() const;
    // The server's plug-in list for this session.
    std::vector<std::map<std::string, std::string>> server_plugins() const;

    // Links of a desk session (transfer or attach rights).
    bool check_transfer_status(bool& flag, TransferTemplate which);
    std::string transfer_action(bool revoke, TransferTemplate which);
    std::map<std::string, std::string> request_email_template(const std::string& name);

    // User texts for errors; "%1%" in the header is the server as the user
    // gave it.
    std::string get_lang_description(const rpc_error& error);
    std::string get_lang_description(const tovu::exception& error, bool connecting);

    // Calls from the server; the session never answers them.
    void func(const netbuf& call, tovu::object<tovu::rpcWrapperSink::reply> answer) override;
    void ping_reply() override;
    void func_handle(const netbuf& call);
    // The connection pass: start posts one onto executor 1 (with delay,
    // 200 ms later) unless one is already queued.
    void connect_to_server(int unused);
    // Moves a running session to another server address.
    void connect_switch(const std::string& address);
    // Connects the mux and installs the control calls, the message channel,
    // the downloader and (unless quiet) the ping and watchdog tasks; throws
    // the user text as a std::string.
    void establish_mux_channels(bool quiet);
    tovu::object<tovu::rptChannel> establish_session_channels(tovu::object<tovu::rptChannelSink> sink);
    // Delivers queued result messages over a quiet connection of its own.
    void flush_session_data();
    // Queues one result message for the server (end of session).
    void queue_result(const netbuf& message);
    // Steps of the connection pass (executor 1).
    bool rpc_login();
    bool rpc_request_code();
    void rpc_resolve_session(tovu::object<session_link> link);

    // Peer commands: posted to executor 0 and run there one at a time.
    void schedule_handle_command(const std::string& command);
    void handle_command(const std::string& command);

    // The reliable channel's sink: status words are handled on executor 0
    // in arrival order; data of sub-channel -1 are peer commands.
    void received(const netbuf& bytes) override;
    void received_channel(int channel, netbuf& data) override;
    void channel_status(const std::string& status) override;
    void queue_empty() override;
    void channel_reinit() override;
    // Named server messages.
    void broken() override;
    void message(tovu::object<tovu::rptMsg> channel, const std::string& name,
                 netbuf& payload) override;

    void channel_status_handle(const std::string& status, int unused);
    // The watchdog: tells both users when the link went quiet and came back.
    void check_connection();
    void append_chat_session(const std::string& text, bool send, const char* tag, bool attach);
    // Detaches the server-side objects and disconnects the mux; all: also the
    // watchdog.
    void brake_sink(bool all);
    void mux_disconnect();
    void clear_plugins();
    void post_running();
    // Ends the session on the server (the desk says goodbye first).
    void stop();
    // Stops the reliable channel here, keeping unsent data for 5 s.
    void force_stop();
    // Stops at once but keeps the saved state so the session can resume.
    void stop_with_resume_enabled();
    // Ends the session on its own for reason (the first one given stays).
    void end_with_reason(const std::string& reason);

    // The saved connection state (restart and resume): the file that a run
    // with "--connect-restore" resumes from, and the session lock that marks
    // this process as its owner.
    bool connect_file_save(const std::string& dir, std::string& out);
    void connect_file_clear(bool remove);
    bool connect_file_exists();
    // Applies "--connect" and "--connect-restore" start arguments before the
    // session starts; holder gets the process id of a lock holder.
    bool connect_check(std::string* holder);

    bool active() const { return m_active; }
    int retry_count() const { return m_retry_count; }
    // Why the session ended on its own (the server no longer knows it, the
    // peer could not be trusted, ...); empty for an end that was asked for.
    std::string end_reason() const;

    // Installs the server-side handles of a connected pass.
    void install(tovu::object<session_rpc> rpc, tovu::object<session_link> link,
                 tovu::object<session_mux> mux = tovu::object<session_mux>());

    // The callback interface, reached through callback().
    virtual void cb_message(const std::string& title, const std::string& text, unsigned flags);
    virtual void cb_canceled() = 0;
    virtual void cb_connected() = 0;
    virtual void cb_waiting() = 0;
    virtual void cb_session_continue() = 0;
    virtual void cb_session_connect();
    virtual void cb_stopped() = 0;
    virtual void cb_restarting() = 0;
    virtual void cb_reconnecting();
    virtual void cb_connect_error(const std::string& text) = 0;
    virtual void cb_service_ready(const std::string& text) = 0;
    virtual void cb_service_address(const std::string& a, const std::string& b);
    virtual void cb_server_call(const netbuf& call) = 0;
    virtual bool cb_login_prompt(std::string& user, std::string& password) = 0;
    virtual void cb_got_code(const std::string& code, const std::string& sid,
                             const std::string& grid, const std::string& server,
                             const std::string& dbid) = 0;
    virtual void cb_remote_calls(std::map<std::string, std::string>& calls);
    virtual void cb_attached_sessions(const netbuf& list);
    // Every status word of the reliable channel as it is handled (also the
    // session's own "check_connect"), on executor 0.
    virtual void cb_channel_status(const std::string& status);
    // Fills the server's plug-in list; the base asks the server.
    virtual void cb_query_plugins(std::vector<std::map<std::string, std::string>>& list);

protected:
    // Starts one connection pass unless one is pending (any thread).
    virtual void start(bool delay);

private:
    tovu::object<session> self();
    // Runs f, whose failure ends only that step: it is logged in one line
    // under what and goes no further.
    template <class F>
    void logged(const char* what, F&& f) noexcept;
    // Runs f on the callback; without one attached there is nobody to tell.
    template <class F>
    void with_callback(const char* what, F&& f) noexcept;
    // Stops the reliable channel, if the session has one.
    void stop_channel(long seconds, bool clean) noexcept;
    void peer_version(const std::string& command);
    void server_message(const netbuf& call);
    void peer_secrets(const std::string& command);
    void remote_state(const std::string& command);
    void reconnect_decision();
    void channel_start_failed(const std::string& why);
    void peer_not_accepted();
    void stop_cleanup();
    void backoff_expired(int);
    void ping_task();
    std::map<std::string, std::string> connection_information();
    void pass_succeeded();
    void pass_failed(const std::string& err, bool has_sid);
    void pass_paused(bool pause);
    void install_server_side(tovu::object<session_rpc> rpc, tovu::object<tovu::rptMsg> msg,
                             tovu::object<tovu::SRDownloader> downloader, tovu::object<session_mux> mux,
                             bool quiet);
    std::string key_folder();
    bool connect_restore(const std::string& file, bool wait_for_console, std::string* holder);

    // The downloader's channel: the current server connection's "PLUGINS".
    class download_service : public download_channel {
    public:
        explicit download_service(session* owner) : m_owner(owner) {}
        void download(const std::string& ticket, int32_t size, int32_t skip) override;
        void cancel(const std::string& ticket) override;

    private:
        session* m_owner;
    };

    mutable tovu::rec_mutex m_lock;
    download_service m_download_service{this};
    std::string m_name;
    tovu::errlog m_log;
    std::atomic<int> m_type{0};
    timer_strct m_ping_timer, m_watchdog_timer, m_backoff_timer;
    std::string m_storage;
    std::atomic<int64_t> m_peer_since{0};
    int64_t m_last_inactive_report = 0;
    std::atomic<bool> m_active{true};
    std::atomic<bool> m_up_reported{false};
    bool m_session_info_pending = true;
    bool m_session_message_pending = true;
    bool m_proxy_notification_pending = true;
    std::atomic<int> m_callback_attached{0};
    int m_retry_count = 0;
    tovu::object<session_rpc> m_rpc;
    tovu::object<session_link> m_channel;
    tovu::object<session_mux> m_mux;
    tovu::object<tovu::rptMsg> m_msg;
    tovu::object<tovu::SRDownloader> m_downloader;
    std::vector<std::map<std::string, std::string>> m_server_plugins;
    tovu::object_counter<&g_velmora_session_count> m_live;
    std::map<std::string, std::map<std::string, std::string>> m_features;
    bool m_started = false;
    // The reliable channel stopped for good: no pass runs any more.
    bool m_ended = false;
    // The peer's side of the session channel went away (a "broken" since
    // the last "session_connect"), so the next peer may be a new one.
    bool m_peer_lost = false;
    // The desk let a new client in: it owes that client its version.
    // Session channel starts that failed in a row (executor 0).
    int m_failed_starts = 0;
    // Why the session ended without being asked to; empty otherwise.
    std::string m_end_reason;
    // The TLS layer of the latest session channel, for why it failed.
    tovu::object<tovu::rptMBEDTLS> m_session_tls;
    std::vector<netbuf> m_queued_results;
    configuration_ptr m_config;
    plugins m_plugins;
    tovu::refc_obj<notification_i> m_notification;
    std::string m_remote_version;
    // Both under m_lock.
    std::string m_connect_file;
    tovu::object<tovu::lock_file> m_session_lock;
};

template <class F>
void session::logged(const char* what, F&& f) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        m_log.fmt_verbose("%1%: %2%", std::string(what), std::string(e.what()));
    } catch (...) {
        m_log.fmt_verbose("%1%: unknown error", std::string(what));
    }
}

template <class F>
void session::with_callback(const char* what, F&& f) noexcept {
    if (!m_callback_attached) return;
    logged(what, [&] { f(callback()); });
}

}  // namespace velmora
