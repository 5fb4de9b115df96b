// The session's server connection: the connection pass, the mux and its
// channels, the session channel stack handed to the reliable channel, the
// ping and watchdog tasks, and the delivery of results after the session.
#include <ctime>

#include "tovu-rpt/clocks.h"
#include "common/connect_mux.h"
#include "tovu-rpt/fut.h"
#include "common/product.h"
#include "common/session.h"
#include "common/session_channel.h"
#include "common/session_links.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/url.h"

namespace velmora {

namespace {

using string_map = std::map<std::string, std::string>;

const tovu::errlog g_flush_log("flush_session_data");
const tovu::errlog g_notice_log("service_address");

tovu::rec_mutex g_key_folder_mutex;
std::string g_key_folder;

// A runnable over a callable, for the scheduled tasks.
template <class F>
struct task_call {
    F f;
    void run() { f(); }
};
template <class F>
tovu::runnable task_of(F f) {
    return tovu::runnable_f<task_call<F>>::make(new task_call<F>{std::move(f)});
}

// The session's ear for the server's service address (desks only).
class velmora_srmux_sink : public tovu::rptSRMuxSink {
public:
    explicit velmora_srmux_sink(tovu::object<session> owner) : owner(std::move(owner)) {}
    void service_address(const std::string& address, const std::string& ports, int&) override {
        if (owner->type() != 1) return;
        try {
            session& cb = owner->callback();
            cb.cb_service_address(address, ports);
            cb.cb_service_ready(address);
        } catch (const std::exception& e) {
            // Also a detached callback: the notice is only news for it.
            g_notice_log.fmt_verbose("service address: %1%", std::string(e.what()));
        }
    }

private:
    tovu::object<session> owner;
};

// "server17.example" → "17"; other names stay as they are.
std::string short_server_name(const std::string& server) {
    if (server.compare(0, 6, "server") != 0) return server;
    size_t end = 6;
    while (end < server.size() && server[end] >= '0' && server[end] <= '9') ++end;
    return end > 6 ? server.substr(6, end - 6) : server;
}

// An exception of unexpected type, as the user's text.
std::string unexpected_error(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        // Not a type with a text: the caller logs it as unknown.
    }
    return "unknown error";
}

}  // namespace

int32_t g_velmora_session_count = 0;

void session::set_default_key_folder(const std::string& folder) {
    tovu::rec_lock lock(g_key_folder_mutex);
    g_key_folder = folder;
}

std::string session::default_key_folder() {
    tovu::rec_lock lock(g_key_folder_mutex);
    return g_key_folder;
}

std::string session::key_folder() {
    std::string folder = m_config->get("options.session_keys");
    return folder.empty() ? default_key_folder() : folder;
}

tovu::object<session_mux> session::mux() {
    tovu::rec_lock lock(m_lock);
    if (!m_mux) throw tovu::exception::function("mux");
    return m_mux;
}

tovu::object<tovu::rptMsg> session::msg_ch() {
    tovu::rec_lock lock(m_lock);
    if (!m_msg) throw tovu::exception::function("msg_ch");
    return m_msg;
}

void session::queue_result(const netbuf& message) {
    tovu::rec_lock lock(m_lock);
    m_queued_results.push_back(message);
}

void session::cb_query_plugins(std::vector<string_map>& list) { list = rpc()->co_get_plugins(); }

// ---------------------------------------------------------------------------
// The connection pass

void session::start(bool delay) {
    {
        tovu::rec_lock lock(m_lock);
        if (m_started) return;
        m_started = true;
    }
    m_log.fmt_verbose("starting server_connect_thread with executor delay: %1%", delay);
    if (delay)
        tovu::pcallm_(get_executor(pool_1), self(), &session::connect_to_server,
                      tovu::ptimer(tovu::relative_time() + 200));
    else
        tovu::pcallm_(get_executor(pool_1), self(), &session::connect_to_server, 0);
}

void session::connect_switch(const std::string& address) {
    m_config->set("connect_params.connect", address);
    m_config->set("connect_params.clear_storage", "true");
    tovu::object<session_mux> current;
    {
        tovu::rec_lock lock(m_lock);
        current = m_mux;
    }
    // Without a mux the next pass connects to the new address anyway.
    if (current) logged("connect_switch", [&] { current->disconnect(); });
}

string_map session::connection_information() {
    string_map m = m_config->get_map("platform_info");
    m["language"] = get_translator().language();
    m["CP_addr"] = m_config->get("connect_params.original");
    m["timestamp"] = std::to_string(static_cast<long long>(time(nullptr)));
    if (m_type == 2) {
        with_callback("cb_attached_sessions", [&](session& cb) { cb.cb_attached_sessions(netbuf()); });
        m["caps"] = "rsess;rattach";
    }
    m_log.fmt_verbose("Product info: [%1%]", redacted_params(m));
    return m;
}

void session::connect_to_server(int) {
    m_log.fmt_verbose("connect_to_server");
    {
        tovu::rec_lock lock(m_lock);
        m_started = false;
        // A pass that was still queued when the channel stopped would
        // connect a session that has ended.
        if (m_ended) return;
    }
    tovu::object<session_link> chan = channel();
    const bool has_sid = !m_config->get("session_params.sid_string").empty();
    bool is_new = false;
    bool consume_reconnect_params = false;
    tovu::object<session_link> pending;
    if (chan) {
        m_log.fmt_verbose("reconnecting");
    } else {
        chan = make_session_link(tovu::object<tovu::rptSafeChannel>(
            new tovu::rptSafeChannel(m_type == 2, -2, tovu::object<tovu::rptSafeChannelSink>(this))));
        if (!m_config->get("session_params.resume_session_string").empty()) {
            chan->secret_reveal(false);
        } else {
            chan->secret_set(m_config->get_map("reconnect_params"));
            consume_reconnect_params = true;
            if (m_type == 2 && !m_config->get("session_params.attach_session").empty())
                chan->secret_reveal(true);
        }
        pending = chan;
        is_new = true;
    }
    // Whatever way the pass ends, a channel that was never installed stops.
    struct pending_guard {
        session& s;
        tovu::object<session_link>& p;
        ~pending_guard() {
            if (p) s.logged("stopping the channel never installed", [&] { p->stop(1, false); });
        }
    } guard{*this, pending};

    std::string err;
    for (;;) {
        brake_sink(false);
        m_log.fmt_verbose("trying to connect");
        err.clear();
        try {
            establish_mux_channels(false);
            tovu::object<session_rpc> client = rpc();
            client->co_send_connection_data(connection_information());
            if (m_type == 2) {
                rpc_resolve_session(chan);
            } else {
                client->co_send_rec_data_confirm();
                if (!rpc_login()) {
                    logged("cb_canceled", [&] { clear_callback().cb_canceled(); });
                    return;
                }
                rpc_request_code();
            }
            m_plugins.invoke_callback("rec.resend", netbuf());
            m_log.fmt_verbose("opening session channel");
            client->co_check_graceful();
            client->co_language(get_translator().language());
            bool query = false;
            {
                tovu::rec_lock lock(m_lock);
                query = m_server_plugins.empty();
            }
            if (query) {
                m_log.fmt_verbose("getting plugins");
                std::vector<string_map> list;
                cb_query_plugins(list);
                std::set<std::string> unknown_features;
                std::map<std::string, string_map> features;
                {
                    tovu::rec_lock lock(m_lock);
                    m_server_plugins = list;
                    features = m_features;
                }
                for (const auto& f : features) {
                    bool listed = false;
                    for (const string_map& p : list) {
                        auto name = p.find("name");
                        if (name != p.end() && name->second == f.first) listed = true;
                    }
                    if (!listed) {
                        m_log.fmt_verbose("unknown feature for plugin %1%", f.first);
                        unknown_features.insert(f.first);
                    }
                }
                if (!unknown_features.empty()) client->co_features_unknown(unknown_features);
            }
            if (is_new) {
                const std::string code = m_config->get("session_params.code");
                tovu::refc_obj<notification_i> note;
                {
                    tovu::rec_lock lock(m_lock);
                    note = m_notification;
                }
                if (!code.empty() && note) {
                    note->report_state(1, static_cast<unsigned long>(tovu::atoi(code)));
                    if (note->slot_enabled()) note->notify_slot({{"code", code}, {"status", "connecting"}});
                }
                netbuf hello;
                hello.append(std::string("version ") + velmora_version());
                chan->start(tovu::object<tovu::rptChannelFactory>(new connection_factory(self())), -1, hello);
                tovu::rec_lock lock(m_lock);
                m_channel = chan;
                pending = tovu::object<session_link>();
            } else {
                chan->reconnect();
            }
            if (consume_reconnect_params) {
                m_config->erase("reconnect_params");
                if (m_type == 2) m_config->erase("session_params.attach_session");
            }
        } catch (const tovu::repeat_connect&) {
            m_log.fmt_verbose("repeating");
            m_storage.clear();
            tovu::object<session_mux> dropped;
            {
                tovu::rec_lock lock(m_lock);
                dropped.swap(m_mux);
            }
            if (dropped) logged("disconnecting the mux", [&] { dropped->disconnect(); });
            continue;
        } catch (const rpc_error& e) {
            m_log.fmt_verbose("got exception %1%", std::to_string(e.code) + " " + e.text);
            if (e.code == rpc_error::E_PAUSE_SESSION) {
                m_log.fmt_verbose("pausing session");
                pass_paused(true);
                return;
            }
            if (e.code == rpc_error::E_NO_SESSION && has_sid) {
                pass_paused(false);
                return;
            }
            err = get_lang_description(e);
        } catch (const error_connect& e) {
            err = e.description();
        } catch (const tovu::exception& e) {
            err = get_lang_description(e, false);
        } catch (...) {
            // A library's failure ends this pass, not the process.
            m_log.fmt_verbose("unknown error");
            err = get_lang_description(tovu::exception(unexpected_error(std::current_exception())), true);
        }
        break;
    }
    if (!err.empty()) {
        m_log.fmt_verbose("err: %1%", err);
        if (has_sid) pending = tovu::object<session_link>();
        pass_failed(err, has_sid);
        return;
    }
    pass_succeeded();
}

void session::pass_paused(bool pause) {
    if (pause) {
        m_config->erase("connect_params");
        connect_file_clear(true);
    } else {
        // The session is gone on the server (it restarted, or ended it):
        // this end was not asked for.
        tovu::rec_lock lock(m_lock);
        if (m_end_reason.empty()) m_end_reason = "The server no longer knows this session.";
    }
    brake_sink(true);
    schedule_handle_command("close_connection_cc");
}

void session::pass_failed(const std::string& err, bool has_sid) {
    if (has_sid) {
        channel_status("connect_failed");
        return;
    }
    tovu::object<session_mux> kept;
    {
        tovu::rec_lock lock(m_lock);
        kept = m_mux;
    }
    brake_sink(true);
    logged("close_connection_cc", [&] { schedule_handle_command("close_connection_cc"); });
    with_callback("cb_connect_error", [&](session& cb) { cb.cb_connect_error(err); });
}

void session::pass_succeeded() {
    try {
        if (m_session_message_pending) {
            const std::string text = m_config->get("options.session-message");
            if (!text.empty()) {
                m_log.fmt_verbose("Sending session message %1%", text);
                tovu::object<tovu::rptMsg> msg = msg_ch();
                tovu::rptMsgCall role = msg->call("software_type");
                tovu_packet<std::string>::push(role.data, std::string(m_type == 1 ? "desk" : "client"));
                !role;
                string_map m = cgi_parse_param(text, '&', '=');
                m["actionType"] = "cmd";
                tovu::rptMsgCall call = msg->call("message");
                tovu_packet<std::string>::push(call.data, std::string("session_message"));
                tovu_packet<string_map>::push(call.data, m);
                !call;
            }
        }
        if (m_session_info_pending) {
            m_log.fmt_verbose("checking session info");
            string_map info;
            rpc()->co_get_session_info(info);
            auto user = info.find("username");
            if (user != info.end()) m_config->set("session_params.username", user->second);
        }
        m_session_message_pending = false;
        m_session_info_pending = false;
    } catch (const std::exception& e) {
        // Both one-shots stay: the next successful pass tries again.
        m_log.fmt_verbose("session message or info: %1%", std::string(e.what()));
    }
    tovu::pcallm_(get_executor(pool_0), self(), &session::post_running);
}

// ---------------------------------------------------------------------------
// The mux and its channels

void session::install_server_side(tovu::object<session_rpc> rpc, tovu::object<tovu::rptMsg> msg,
                                  tovu::object<tovu::SRDownloader> downloader, tovu::object<session_mux> mux,
                                  bool quiet) {
    tovu::rec_lock lock(m_lock);
    m_rpc.swap(rpc);
    m_msg.swap(msg);
    m_downloader.swap(downloader);
    m_mux.swap(mux);
    m_watchdog_timer.clear();
    m_ping_timer.clear();
    m_backoff_timer.clear();
    if (!quiet) {
        tovu::object<session> me = self();
        tovu::schedule_task(&m_ping_timer.id, 30000, tovu::periodic, false, task_of([me] { me->ping_task(); }));
        tovu::schedule_task_executor(&m_watchdog_timer.id, 20000, tovu::periodic, get_executor(pool_0),
                                     task_of([me] { me->check_connection(); }));
    }
    lock.unlock();
    // The replaced objects end here, outside the session lock.
}

void session::ping_task() {
    try {
        tovu::object<session_link> link = channel();
        if (link && link->peer_connected()) {
            netbuf b;
            b.append("ping_call");
            link->send(-1, b);
        } else {
            rpc()->ping();
        }
    } catch (const std::exception& e) {
        // Between passes there is neither; the next round tries again.
        m_log.fmt_verbose("ping: %1%", std::string(e.what()));
    }
}

void session::establish_mux_channels(bool quiet) {
    m_log.fmt_verbose("establish_mux_channels");
    m_config->set("connection.to", "...");
    connect_mux c;
    c.config = m_config;
    c.storage = &m_storage;
    c.allow_georeconnect = m_type == 1 && !quiet;
    c.srmux_sink = tovu::refc_obj<tovu::rptSRMuxSink>(new velmora_srmux_sink(self()));
    c.rpc_sink = tovu::object<tovu::rpcWrapperSink>(this);
    std::string err;
    try {
        c.connect();
        with_callback("cb_connected", [&](session& cb) { cb.cb_connected(); });
        tovu::object<tovu::SRDownloader> downloader =
            c.mux->create_downloader(tovu::object<tovu::SRDownloaderSink>(static_cast<tovu::SRDownloaderSink*>(this)));
        tovu::object<tovu::rptMsg> msg(new tovu::rptMsg(tovu::object<tovu::rptMsgSink>(this)));
        msg->start(c.mux->get_msg_transport(tovu::object<rptTransportSink>(msg.get())));
        tovu::object<session_rpc> client = make_session_rpc(vorq::get_control_rpc(c.mux->get_rpc()));
        install_server_side(client, msg, downloader, make_session_mux(c.mux), quiet);
        m_log.fmt_verbose("done");
    } catch (const rpc_error& e) {
        m_active = false;
        connect_file_clear(true);
        err = get_lang_description(e);
    } catch (const error_connect& e) {
        err = e.description();
    } catch (const tovu::exception& e) {
        err = get_lang_description(e, true);
    } catch (...) {
        m_log.fmt_verbose("establish_mux_channels: unknown error");
        err = "unknown error";
    }
    if (!err.empty()) {
        if (c.mux) logged("disconnecting the failed mux", [&] { c.mux->disconnect(); });
        if (!c.report.empty()) {
            std::string report = c.report;
            replace_all(report, "\r", "");
            replace_all(report, "\n", "<br/>");
            std::string block =
                tr_session("[output=html]Connecting through: <_arg _T=\"progress\">%1%</_arg>");
            replace_all(block, "%1%", report);
            err += "<br/><br/>" + block + "<br/><br/>";
        }
        m_log.fmt_verbose("failed");
        throw error_connect(err);
    }
    m_config->set("connection.to", short_server_name(c.mux->get_server()));
}

session::connection_factory::connection_factory(tovu::object<session> owner) : m_owner(std::move(owner)) {}

tovu::object<tovu::rptChannel> session::connection_factory::get_channel(tovu::object<tovu::rptChannelSink> sink) {
    session& s = *m_owner;
    std::string err;
    try {
        return s.establish_session_channels(sink);
    } catch (const rpc_error& e) {
        s.connect_file_clear(true);
        err = s.get_lang_description(e);
    } catch (const error_connect& e) {
        err = e.description();
    } catch (const tovu::exception& e) {
        err = s.get_lang_description(e, false);
    }
    s.m_log.fmt_verbose("get_channel error: %1%", err);
    s.m_active = false;
    throw error_connect(err);
}

tovu::object<tovu::rptChannel> session::establish_session_channels(tovu::object<tovu::rptChannelSink> sink) {
    m_log.fmt_verbose("establish_session_channels");
    session_tls_material material;
    try {
        material = load_session_tls_material(key_folder());
    } catch (const tovu::exception& e) {
        m_log.fmt_verbose("%1%", e.description());
        throw;
    }
    try {
        tovu::object<session_mux> m = mux();
        tovu::object<tovu::rptMBEDTLS> tls;
        tovu::object<tovu::rptChannel> stack = session_channel_stack(
            sink, [&](tovu::object<rptTransportSink> t) { return m->session_transport(t); }, m_type == 1,
            material, &tls);
        tovu::object<tovu::rptMBEDTLS> replaced;
        {
            tovu::rec_lock lock(m_lock);
            replaced = m_session_tls;
            m_session_tls = tls;
        }
        return stack;
    } catch (const tovu::exception& e) {
        // The mux or its session transport is unusable: the pass repeats.
        m_log.fmt_verbose("error in start2: %1%", e.description());
        throw tovu::repeat_connect();
    }
}

void session::flush_session_data() {
    {
        tovu::rec_lock lock(m_lock);
        if (m_queued_results.empty() || m_msg || m_active) return;
    }
    const std::string sid = m_config->get("session_params.sid_string");
    const std::string key = m_config->get("session_params.key_string");
    if (sid.empty()) return;
    for (int attempt = 1; attempt <= 10; ++attempt) {
        std::string err;
        g_flush_log.fmt_verbose("posting results %1%", attempt);
        try {
            establish_mux_channels(true);
            tovu::object<tovu::rptMsg> msg = msg_ch();
            tovu::rptMsgCall id = msg->call("id");
            tovu_packet<std::string>::push(id.data, sid);
            tovu_packet<std::string>::push(id.data, key);
            !id;
            tovu::rptMsgCall role = msg->call("software_type");
            tovu_packet<std::string>::push(role.data, std::string(m_type == 1 ? "desk" : "client"));
            !role;
            for (;;) {
                netbuf last;
                {
                    tovu::rec_lock lock(m_lock);
                    if (m_queued_results.empty()) break;
                    last = m_queued_results.back();
                }
                msg->send("message", last);
                rpc()->co_must_login();
                tovu::rec_lock lock(m_lock);
                m_queued_results.pop_back();
            }
        } catch (const rpc_error& e) {
            err = get_lang_description(e);
        } catch (const error_connect& e) {
            err = e.description();
        } catch (const tovu::exception& e) {
            err = get_lang_description(e, true);
        } catch (...) {
            // Logged with err below.
            err = "unknown error";
        }
        brake_sink(true);
        g_flush_log.fmt_verbose("done posting results: %1%", err);
        if (err.empty()) break;
    }
}

}  // namespace velmora
