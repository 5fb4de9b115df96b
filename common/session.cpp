#include "common/session.h"

#include <algorithm>
#include <memory>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/fut.h"
#include "common/plugin_host.h"
#include "common/product.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/vorqjson.h"

namespace velmora {

namespace {

// The transport layer's text when no connection method works; a session
// translates it instead of showing it raw.
const char* const find_transport_text = "Could not find any working transport";

const tovu::errlog g_command_log("handle_command");
const tovu::errlog g_start_log("start");

std::atomic<int> g_session_sequence{0};

struct executors {
    tovu::thread_pool pools[4] = {{1, 1000}, {1, 1000}, {1, 1000}, {1, 1000}};
    tovu::executor ex[4] = {pools[0].get_executor(), pools[1].get_executor(),
                            pools[2].get_executor(), pools[3].get_executor()};
};

// Lives for the process: tasks may still be queued when main returns.
executors* g_executors = nullptr;
const tr_callback* g_translator = nullptr;
tovu::rec_mutex g_startup_mutex;

const tr_callback& default_translator() {
    static const tr_callback identity;
    return identity;
}

netbuf text_buffer(const std::string& text) {
    netbuf b;
    b.append(text);
    return b;
}

bool begins_with(const std::string& text, const char* prefix, size_t length) {
    return text.size() >= length && text.compare(0, length, prefix, length) == 0;
}

std::string rpc_code_text(int32_t code) {
    switch (code) {
    case rpc_error::E_PROTOCOL: return "[output=html]Protocol/network error.";
    case rpc_error::E_NOT_EXISTING: return "[output=html]User or host does not exist.";
    case rpc_error::E_RESOLVE: return "[output=html]Error resolving hostname.";
    case rpc_error::E_NOT_ALLOWED:
        return "[output=html]Only privileged users are allowed to log into proxy.";
    case rpc_error::E_ALREADY:
        return "[output=html]Privileged user with provided username already exists, password "
               "is needed.";
    case rpc_error::E_PASSWORD:
        return "[output=html]Provided username/password is wrong.\nNote that the "
               "username/password is case sensitive.";
    case rpc_error::E_WANT_TUNNEL: return "[output=html]Only tunneled connections are available.";
    case rpc_error::E_NO_H225: return "[output=html]No local H.225 channel available.";
    case rpc_error::E_UNAVAILABLE: return "[output=html]Service unavailable.";
    case rpc_error::E_NO_ADMIN:
        return "[output=html]User 'admin' is not allowed to get the code. Please use valid user.";
    case rpc_error::E_MUST_LOGIN: return "[output=html]You must login first.";
    case rpc_error::E_DISABLED:
        return "[output=html]Your account is disabled. Please contact administrator.";
    case rpc_error::E_NO_SESSION: return "[output=html]Session does not exist or not in session.";
    default: return "[output=html]General/server error.";
    }
}

std::string error_header(const std::string& source, configuration_i& config) {
    std::string header = tr_session(source);
    if (header.empty()) header = "-";
    replace_all(header, "%1%", config.get("connect_params.original"));
    return header;
}

const char* const rpc_header = "[output=html]Server <_arg _T=\"srv\">%1%</_arg> reported error: <br/><br/>";

// Texts between the peers that go to the desktop plug-in as they stand.
// Never destroyed: a session's channel thread may still read it while the
// process runs its exit handlers.
const std::set<std::string>& desktop_words() {
    static const std::set<std::string>& words = *new std::set<std::string>{
        "req_disable_whiteboard", "req_control", "req_enable_whiteboard", "show_desktop",
        "display_desktop", "desk_connection_closed_1", "desk_connection_closed_0",
        "remote_control_enable", "remote_control_disable", "remote_stream_pause",
        "remote_stream_play", "local_user_active", "local_user_pasive", "module_whiteboard",
        "module_whiteboard_new", "module_whiteboard_new_2"};
    return words;
}

// Whether text ends with the packet form of word; on true, rest is text
// without it.
bool ends_with_packet_string(const std::string& text, const char* word, std::string& rest) {
    std::string tail;
    tovu_packet<std::string>::push(tail, std::string(word));
    if (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    rest = text.substr(0, text.size() - tail.size());
    return true;
}

}  // namespace

tr_callback::~tr_callback() = default;
std::string tr_callback::translate(const std::string&, const std::string& source) const {
    return source;
}
std::string tr_callback::language() const { return "en"; }

session_rpc::~session_rpc() = default;
std::vector<std::string> session_rpc::co_server_list() { throw tovu::exception::function("co_server_list"); }
session_link::~session_link() = default;
session_mux::~session_mux() = default;

tovu::executor& get_executor(ThreadPool pool) { return g_executors->ex[pool]; }

const tr_callback& get_translator() {
    return g_translator ? *g_translator : default_translator();
}

std::string tr_session(const std::string& source) {
    return get_translator().translate("session", source);
}

void dump_trace_header() {
    g_start_log.fmt_verbose("--START--");
    try {
        for (const char* const* p = version_info(); p[0]; p += 2)
            g_start_log.fmt_verbose("  %1%:%2%", p[0], p[1] ? p[1] : "");
    } catch (const std::exception& e) {
        g_start_log.fmt_verbose("version information: %1%", std::string(e.what()));
    }
    g_start_log.fmt_verbose("instant version: %1%", tovu::instant_app);
}

void session::startup(const tr_callback* translator) {
    tovu::rec_lock lock(g_startup_mutex);
    if (g_executors) throw tovu::exception::function("startup");
    g_executors = new executors;
    g_translator = translator;
    set_translator([](const std::string& context, const std::string& text) {
        return get_translator().translate(context, text);
    });
}

bool session::started_up() {
    tovu::rec_lock lock(g_startup_mutex);
    return g_executors != nullptr;
}

// ---------------------------------------------------------------------------

void session::timer_strct::clear() {
    int64_t was = id;
    id = 0;
    if (was) {
        try {
            tovu::cancel_task(was);
        } catch (const std::exception&) {
            // The task has run or is gone already: nothing is left to cancel.
        }
    }
}

session::session()
    : downloader(m_lock, &m_download_service,
                 [this](const plugin_def_ptr& def) { m_plugins.plugins_prepare_download(def); }),
      m_name("velmora " + std::to_string(g_session_sequence.fetch_add(1))),
      m_log(m_name.c_str()) {}

tovu::refc_obj<notification_i> session::notification() const {
    tovu::rec_lock lock(m_lock);
    return m_notification;
}

std::vector<std::map<std::string, std::string>> session::server_plugins() const {
    tovu::rec_lock lock(m_lock);
    return m_server_plugins;
}

void session::download_service::download(const std::string& ticket, int32_t size, int32_t skip) {
    tovu::object<tovu::SRDownloader> d;
    {
        tovu::rec_lock lock(m_owner->m_lock);
        d = m_owner->m_downloader;
    }
    if (!d) throw tovu::exception::function("download");
    d->download(ticket, uint64_t(size), uint64_t(skip));
}

void session::download_service::cancel(const std::string& ticket) {
    tovu::object<tovu::SRDownloader> d;
    {
        tovu::rec_lock lock(m_owner->m_lock);
        d = m_owner->m_downloader;
    }
    if (d) d->cancel(ticket);
}

session::~session() = default;

tovu::object<session> session::self() { return tovu::object<session>(this); }

void session::init(configuration_ptr config, tovu::refc_obj<notification_i> notification) {
    m_config = config;
    m_notification = notification;
    m_plugins.init(this, false);
    m_config->set("connection.status", "down");
    m_config->set("connection.channel_status", "init");
}

void session::requestcode() {
    m_log.fmt_verbose("requestcode");
    int expected = 0;
    if (!m_type.compare_exchange_strong(expected, 1)) {
        m_log.fmt_verbose("Throwing: m_session_type != SESSION_UNK");
        throw tovu::exception::function("requestcode");
    }
    m_callback_attached = 1;
    m_log.fmt_verbose("initializing plugins...");
    m_plugins.init(this, false);
    m_log.fmt_verbose("starting...");
    start(false);
}

void session::connect() {
    int expected = 0;
    if (!m_type.compare_exchange_strong(expected, 2)) throw tovu::exception::function("connect");
    m_callback_attached = 1;
    m_plugins.init(this, true);
    start(false);
}

session& session::callback() {
    if (!m_callback_attached) throw tovu::exception::function("callback");
    return *this;
}

session& session::clear_callback() {
    int was = m_callback_attached.exchange(0);
    logged("stop", [&] { stop(); });
    if (!was) throw tovu::exception::function("clear_callback");
    return *this;
}

int64_t session::session_duration() const {
    int64_t since = m_peer_since;
    // 1 stands for a start in the clock's first second.
    return since ? std::max<int64_t>(0, tovu::relative_time_t() - since) : 0;
}

bool session::is_connected() {
    tovu::rec_lock lock(m_lock);
    return m_channel && m_up_reported;
}

tovu::object<session_rpc> session::rpc() {
    tovu::rec_lock lock(m_lock);
    return m_rpc;
}

tovu::object<session_link> session::channel() {
    tovu::rec_lock lock(m_lock);
    return m_channel;
}

std::map<std::string, std::string> session::features(const std::string& name) {
    tovu::rec_lock lock(m_lock);
    auto it = m_features.find(name);
    return it == m_features.end() ? std::map<std::string, std::string>() : it->second;
}

std::string session::remote_version() const {
    tovu::rec_lock lock(m_lock);
    return m_remote_version;
}

void session::install(tovu::object<session_rpc> rpc, tovu::object<session_link> link,
                      tovu::object<session_mux> mux) {
    tovu::rec_lock lock(m_lock);
    m_rpc.swap(rpc);
    m_channel.swap(link);
    m_mux.swap(mux);
    lock.unlock();
}

// ---------------------------------------------------------------------------
// Links of a desk session

namespace {
bool valid_template(TransferTemplate which, const tovu::errlog& log) {
    if (which == template_attach || which == template_transfer) return true;
    log.fmt_verbose("invalid template argument provided");
    return false;
}

std::string query_link(session_rpc& rpc, TransferTemplate which, bool& flag, int32_t value) {
    return which == template_transfer ? rpc.co_session_transfer(false, flag, value)
                                      : rpc.co_session_attach(flag, value);
}
}  // namespace

bool session::check_transfer_status(bool& flag, TransferTemplate which) {
    if (!valid_template(which, m_log)) return false;
    if (m_type != 1) {
        flag = false;
        return false;
    }
    try {
        bool returned = false;
        std::string link = query_link(*rpc().get(), which, returned, -1);
        if (!link.empty()) {
            flag = returned;
            return true;
        }
    } catch (const std::exception& e) {
        m_log.fmt_verbose("check_transfer_status: %1%", std::string(e.what()));
    }
    flag = false;
    return false;
}

std::string session::transfer_action(bool revoke, TransferTemplate which) {
    if (!valid_template(which, m_log) || m_type != 1) return std::string();
    std::string link;
    try {
        tovu::object<session_rpc> client = rpc();
        bool flag = false;
        link = query_link(*client.get(), which, flag, -1);
        if (link.empty()) return link;
        // Revoking always withdraws the right; it never grants one that was
        // not there.
        bool ignored = false;
        query_link(*client.get(), which, ignored, revoke ? 0 : 1);
        m_config->set(which == template_transfer ? "resume_rights_published"
                                                 : "attach_rights_published",
                      revoke ? "false" : "true");
    } catch (const std::exception& e) {
        m_log.fmt_verbose("transfer_action: %1%", std::string(e.what()));
    }
    return link;
}

std::map<std::string, std::string> session::request_email_template(const std::string& name) {
    std::map<std::string, std::string> result;
    if (m_type != 1) return result;
    std::string& subject = result["subject"];
    std::string& htmlbody = result["htmlbody"];
    std::string& body = result["body"];
    logged("co_get_mail_template", [&] { rpc()->co_get_mail_template(subject, htmlbody, body, name); });
    return result;
}

// ---------------------------------------------------------------------------
// Error texts

std::string session::get_lang_description(const rpc_error& error) {
    return error_header(rpc_header, *m_config) + tr_session(rpc_code_text(error.code));
}

std::string session::get_lang_description(const tovu::exception& error, bool connecting) {
    if (!connecting) return error_header(rpc_header, *m_config);
    std::string result = error_header(
        "[output=html]Error connecting to server <_arg _T=\"srv\">%1%</_arg>!<br/><br/>",
        *m_config);
    const std::string& error_text = error.description();
    if (error_text == find_transport_text) return result + tr_session("[output=html]" + error_text);
    std::string text = error_text;
    replace_all(text, "\r", "");
    replace_all(text, "\n", "<br/>");
    return result + text;
}

// ---------------------------------------------------------------------------
// Callback operations with a definition of their own

void session::cb_message(const std::string&, const std::string&, unsigned) {}
void session::cb_session_connect() {}
void session::cb_channel_status(const std::string&) {}
void session::cb_reconnecting() {}
void session::cb_service_address(const std::string&, const std::string&) {}
void session::cb_remote_calls(std::map<std::string, std::string>&) {}
void session::cb_attached_sessions(const netbuf&) {
    throw tovu::exception::function("cb_attached_sessions");
}

// ---------------------------------------------------------------------------
// Data from the peer

void session::received_channel(int channel, netbuf& data) {
    if (channel != -1) {
        m_plugins.received_channel(channel, data);
        return;
    }
    std::string t = data.to_string();
    std::string rest;
    if (begins_with(t, "module_plugin_", 14))
        m_plugins.plugins_handle_message(t.substr(14));
    else if (desktop_words().count(t) || begins_with(t, "view_colors ", 12) ||
             begins_with(t, "WhiteboardTimeout=", 18) ||
             begins_with(t, "disable_background_streaming ", 29) || begins_with(t, "fwd_cmd ", 8))
        m_plugins.forward_to_deskop(t);
    else if (ends_with_packet_string(t, "remote_info", rest) ||
             ends_with_packet_string(t, "msinfo32", rest))
        m_plugins.forward_to_sysinfo(rest);
    else
        schedule_handle_command(t);
}

void session::schedule_handle_command(const std::string& command) {
    tovu::pcallm_(get_executor(pool_0), self(), &session::handle_command, command);
}

void session::append_chat_session(const std::string& text, bool send, const char* tag,
                                  bool attach) {
    std::map<std::string, std::string> m;
    if (tag && *tag) m["tag"] = tag;
    m["send"] = send ? "true" : "false";
    m["text"] = text;
    m["translate"] = "false";
    m["header"] = "simple";
    if (attach) m["chat_attach"] = "true";
    netbuf b;
    tovu_packet<std::map<std::string, std::string>>::push(b, m);
    m_plugins.invoke_callback("chat.append", b);
}

void session::set_duration() {
    vorqjson::element e;
    *e.make_number() = session_duration();
    m_config->set_element("connection.session_duration", e);
}

void session::handle_command(const std::string& command) {
    const bool is_version = begins_with(command, "version ", 8);
    const bool is_secrets = !is_version && command != "my_intern_reconnect" &&
                            command != "ping_call" && command != "close_connection" &&
                            command != "close_connection_cc" &&
                            !begins_with(command, "remote_info", 11) &&
                            !begins_with(command, "remote_inf_", 11) &&
                            !begins_with(command, "remote_state\0", 13) &&
                            !begins_with(command, "remote_call", 11) &&
                            !begins_with(command, "connection_time ", 16);
    // The secrets map carries the channel's keys: never logged.
    g_command_log.fmt_verbose("new request :%1%", is_secrets ? std::string("***") : command);

    if (command == "my_intern_reconnect") {
        g_command_log.fmt_verbose("restarting session");
        // Sends the version again, so a new client starts its side of the
        // session with it as the one that left did.
        m_plugins.reconnecting_session();
        with_callback("cb_restarting", [&](session& cb) { cb.cb_restarting(); });
    } else if (is_version) {
        peer_version(command);
    } else if (command == "ping_call") {
    } else if (command == "close_connection" || command == "close_connection_cc") {
        g_command_log.fmt_verbose("stopping session");
        stop();
        stop_channel(0, true);
    } else if (begins_with(command, "remote_info", 11) || begins_with(command, "remote_inf_", 11)) {
        m_plugins.forward_to_sysinfo_init(command);
    } else if (begins_with(command, "remote_state\0", 13)) {
        remote_state(command);
    } else if (begins_with(command, "remote_call", 11)) {
        m_plugins.remote_call(command);
    } else if (begins_with(command, "connection_time ", 16)) {
        int64_t age = tovu::atoi(command.substr(16));
        int64_t since = tovu::relative_time_t() - age;
        m_peer_since = since ? since : 1;
        set_duration();
    } else {
        peer_secrets(command);
    }
}

namespace {
// What a peer may keep under this session's "remote_state": entries named by
// a plain word (a dot or a bracket would reach into other paths of the
// tree), with short values, and only so many of them.
const size_t remote_state_name_max = 64;
const size_t remote_state_value_max = 4096;
const size_t remote_state_entries_max = 256;

bool remote_state_name(const std::string& name) {
    if (name.empty() || name.size() > remote_state_name_max) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}
}  // namespace

void session::remote_state(const std::string& command) {
    std::string rest = command;
    std::map<std::string, std::string> m;
    try {
        tovu_packet<std::map<std::string, std::string>>::pop(rest, m);
    } catch (const tovu::exception& e) {
        g_command_log.fmt_verbose("remote_state: %1%", e.description());
        return;
    }
    size_t held = m_config->get_map("remote_state").size();
    std::map<std::string, std::string> kept;
    size_t refused = 0;
    for (const auto& entry : m) {
        const bool fits = remote_state_name(entry.first) && entry.second.size() <= remote_state_value_max;
        vorqjson::element existing;
        const bool known = fits && m_config->get_element("remote_state." + entry.first, existing);
        if (!fits || (!known && held >= remote_state_entries_max)) {
            ++refused;
            continue;
        }
        if (!known) ++held;
        kept.insert(entry);
    }
    if (refused) g_command_log.fmt_verbose("remote_state: %1% entries refused", refused);
    m_config->append("remote_state", kept);
}

void session::peer_version(const std::string& command) {
    m_up_reported = true;
    std::string version = command.substr(8);
    {
        tovu::rec_lock lock(m_lock);
        m_remote_version = version;
    }
    const bool desk = m_type == 1;
    if (desk) {
        logged("co_cversion", [&] { rpc()->co_cversion(version); });
        logged("sending the secrets map", [&] {
            tovu::object<session_link> link = channel();
            if (!link->protocol2()) {
                std::map<std::string, std::string> secrets;
                link->secret_get(secrets);
                std::map<std::string, std::string> m = {
                    {"m_sid_string", m_config->get("session_params.sid_string")},
                    {"m_key_string", m_config->get("session_params.key_string")},
                    {"m_sec_1", secrets["secret_remote"]},
                    {"m_sec_2", secrets["secret_local"]}};
                netbuf b;
                tovu_packet<std::map<std::string, std::string>>::push(b, m);
                link->send(-1, b);
            }
        });
    }
    int64_t now = tovu::relative_time_t();
    int64_t since = m_peer_since;
    if (since) {
        int32_t age = int32_t(now - since);
        channel()->send(-1, text_buffer("connection_time " + std::to_string(age)));
        append_chat_session(tr_session("[output=gui]has restarted the connection."), false,
                            desk ? "desk" : "client", false);
    } else {
        // 0 means "no peer yet": a peer seen in the clock's first second
        // still counts as seen, so its reconnect is known as one.
        m_peer_since = now ? now : 1;
    }
    with_callback("cb_session_continue", [&](session& cb) { cb.cb_session_continue(); });
    set_duration();
    m_config->set("connection.status", "up");
    m_config->set("connection.remote_version", version);

    std::map<std::string, std::string> calls;
    cb_remote_calls(calls);
    std::set<std::string> names;
    for (const auto& entry : calls) names.insert(entry.first);
    netbuf announcement = text_buffer("remote_call");
    netbuf packed;
    tovu_packet<std::set<std::string>>::push(packed, names);
    tovu_packet<netbuf>::push(announcement, packed);
    tovu_packet<std::string>::push(announcement, std::string("c"));
    channel()->send(-1, announcement);
    m_plugins.connected();
}

void session::peer_secrets(const std::string& command) {
    std::string rest = command;
    std::map<std::string, std::string> m;
    tovu_packet<std::map<std::string, std::string>>::pop(rest, m);
    if (!m.count("m_sid_string") || !m.count("m_key_string")) return;
    g_command_log.fmt_verbose("got sid string");
    // Only the desk hands out the channel's keys; a desk never takes them
    // from its peer, or a client could replace the desk's reconnect secrets.
    if (m_type != 2) {
        g_command_log.fmt_verbose("secrets map refused: not a client session");
        return;
    }
    if (m.count("m_sec_1") && m.count("m_sec_2")) {
        logged("secret_set", [&] {
            channel()->secret_set({{"secret_local", m["m_sec_1"]}, {"secret_remote", m["m_sec_2"]}});
        });
    }
}

// ---------------------------------------------------------------------------
// Channel status, stop and resume

namespace {
const tovu::errlog g_status_log("channel_status");
const tovu::errlog g_message_log("session_message");
}  // namespace

void session::received(const netbuf&) {
    m_log.fmt_verbose("not supported");
    throw tovu::exception::function("received");
}

void session::broken() {}

void session::message(tovu::object<tovu::rptMsg>, const std::string& name, netbuf& payload) {
    if (name == "rec") {
        m_plugins.invoke_callback("rec.clear", payload);
        return;
    }
    std::string line = "Post message function [" + name + "]:";
    try {
        for (;;) {
            std::string s;
            tovu_packet<std::string>::pop(payload, s);
            line += " [" + s + "]";
        }
    } catch (const tovu::exception&) {
        // Popping stops at the first value that is not a string: the end.
    }
    g_message_log.fmt_verbose("%1%", line);
}

void session::channel_status(const std::string& status) {
    if (status == "connected") m_plugins.query_server_plugins();
    if (status == "session_connect")
        tovu::pcallm_(get_executor(pool_0), self(), &session::check_connection);
    tovu::pcallm_(get_executor(pool_0), self(), &session::channel_status_handle, status, 0);
}

void session::queue_empty() {}

void session::channel_reinit() {
    m_log.fmt_verbose("channel_reinit");
    schedule_handle_command("my_intern_reconnect");
}

void session::backoff_expired(int) { channel_status_handle("check_connect", 0); }

void session::channel_status_handle(const std::string& status, int) {
    m_log.fmt_verbose("status %1%", status);
    m_config->set("connection.channel_status", status);
    // Whoever hears "connected" sees the back-off already reset.
    if (status == "connected") m_retry_count = 0;
    logged("cb_channel_status", [&] { cb_channel_status(status); });
    if (status == "invalid_reconnect") {
        peer_not_accepted();
    } else if (status == "check_connect") {
        {
            tovu::rec_lock lock(m_lock);
            m_backoff_timer.clear();
        }
        reconnect_decision();
    } else if (status == "broken") {
        m_config->set("connection.to", "");
        m_peer_lost = true;
        tovu::object<tovu::rptMBEDTLS> tls;
        {
            tovu::rec_lock lock(m_lock);
            tls.swap(m_session_tls);
        }
        const std::string tls_failure = tls ? tls->failure() : std::string();
        if (!tls_failure.empty() && m_type == 2 && tls->certificate_refused()) {
            // The desk is not the one this installation trusts: no retry
            // makes it so.
            end_with_reason("The desk's certificate was refused: " + tls_failure);
            return;
        }
        if (!tls_failure.empty()) ++m_failed_starts;
        if (m_failed_starts > 0 && m_active) {
            channel_start_failed(tls_failure.empty() ? "the peer was not accepted on the session channel"
                                                     : "the session channel's handshake failed: " + tls_failure);
            return;
        }
        reconnect_decision();
    } else if (status == "connect_failed") {
        if (m_active) {
            m_retry_count = std::min(m_retry_count, 14) + 1;
            tovu::rec_lock lock(m_lock);
            m_backoff_timer.clear();
            tovu::fut<int> due =
                tovu::ptimer(tovu::relative_time() + int64_t(m_retry_count) * 2000, &m_backoff_timer.id);
            tovu::pcallm_(get_executor(pool_0), self(), &session::backoff_expired, due);
        } else {
            stop_channel(1, true);
        }
    } else if (status == "session_connect") {
        m_failed_starts = 0;
        m_peer_lost = false;
        {
            tovu::rec_lock lock(m_lock);
            m_session_tls = tovu::object<tovu::rptMBEDTLS>();
        }
        with_callback("cb_session_connect", [&](session& cb) { cb.cb_session_connect(); });
    } else if (status == "stopped") {
        stop_cleanup();
    }
}

// Neither side of a session channel authenticated the other. A desk whose
// client left takes the next one as new: the relay lets a second client in
// by the code only once the first has gone. A client that never met its
// desk takes the desk's secret afresh on the next try.
void session::peer_not_accepted() {
    ++m_failed_starts;
    tovu::object<session_link> link = channel();
    if (!link) return;
    if (m_type == 1 && m_peer_lost) {
        m_log.fmt_verbose("a new client: the session channel starts afresh");
        link->secret_reveal(false);
        link->secret_reveal(true);
        m_peer_since = 0;
        m_up_reported = false;
    } else if (m_type == 2 && !m_peer_since) {
        link->secret_reveal(false);
    }
}

// A failed start backs off as a failed reconnect does; after as many in a
// row as the back-off counts, the session ends with the reason.
void session::channel_start_failed(const std::string& why) {
    m_log.fmt_verbose("session channel start %1% failed: %2%", m_failed_starts, why);
    if (m_failed_starts >= 15) {
        end_with_reason("The session channel could not be started: " + why);
        return;
    }
    channel_status_handle("connect_failed", 0);
}

void session::end_with_reason(const std::string& reason) {
    m_log.fmt_verbose("ending: %1%", reason);
    {
        tovu::rec_lock lock(m_lock);
        if (m_end_reason.empty()) m_end_reason = reason;
    }
    force_stop();
}

std::string session::end_reason() const {
    tovu::rec_lock lock(m_lock);
    return m_end_reason;
}

void session::reconnect_decision() {
    if (m_active) {
        with_callback("cb_reconnecting", [&](session& cb) { cb.cb_reconnecting(); });
        start(true);
    } else {
        stop_channel(1, true);
    }
}

void session::stop_cleanup() {
    m_log.fmt_verbose("stopping ...");
    {
        tovu::rec_lock lock(m_lock);
        m_ended = true;
    }
    tovu::pcallm_(get_executor(pool_1), self(), &session::mux_disconnect);
    {
        tovu::rec_lock lock(m_lock);
        m_session_tls = tovu::object<tovu::rptMBEDTLS>();
    }
    // A session whose callback is detached has nobody left to clear for.
    if (!m_callback_attached) return;
    m_log.fmt_verbose("clearing ...");
    tovu::object<session_link> released;
    tovu::refc_obj<notification_i> notification;
    {
        tovu::rec_lock lock(m_lock);
        m_up_reported = false;
        m_active = false;
        released.swap(m_channel);
        m_peer_since = 0;
        notification = m_notification;
        m_notification = tovu::refc_obj<notification_i>();
    }
    released = tovu::object<session_link>();
    logged("cb_stopped", [&] { clear_callback().cb_stopped(); });
    tovu::pcallm_(get_executor(pool_0), self(), &session::clear_plugins);
    if (notification) {
        notification->report_state(0, 0);
        if (notification->slot_enabled()) notification->notify_slot({{"status", "stop"}});
    }
    m_log.fmt_verbose("done");
}

void session::check_connection() {
    try {
        tovu::object<session_link> link = channel();
        if (!link || !m_peer_since) return;
        const char* tag = m_type == 1 ? "desk" : "client";
        int64_t now = tovu::relative_time();
        int64_t idle = now - link->last_activity();
        const bool peer = link->peer_connected();
        if (peer && idle >= 40001 + 2 * 20000) {
            // Silent for two more rounds after it was reported: the link is
            // taken for dead (half-open), so it reconnects as a broken one.
            m_log.fmt_verbose("link silent for %1% ms: closing it", idle);
            try {
                mux()->disconnect();
            } catch (const tovu::exception& e) {
                m_log.fmt_verbose("closing the silent link: %1%", e.description());
            }
        }
        set_duration();
        if (idle >= 40001 || (!peer && m_up_reported)) {
            // A link without its peer is down at once, not only once it
            // has been quiet for 40 s.
            if (m_up_reported) {
                m_up_reported = false;
            } else if (now - m_last_inactive_report < 80000) {
                return;
            }
            m_last_inactive_report = now - 41000;
            append_chat_session(tr_session("[output=gui]Connection inactive."), false, tag, false);
            m_config->set("connection.status", "down");
        } else if (!m_up_reported && peer) {
            m_up_reported = true;
            append_chat_session(tr_session("[output=gui]Connection reestablished."), false, tag,
                                false);
            m_config->set("connection.status", "up");
        }
    } catch (const std::exception& e) {
        // The next round looks again.
        m_log.fmt_verbose("check_connection: %1%", std::string(e.what()));
    }
}

void session::brake_sink(bool all) {
    tovu::object<session_rpc> rpc;
    tovu::object<session_mux> mux;
    tovu::object<tovu::rptMsg> msg;
    tovu::object<tovu::SRDownloader> downloader;
    {
        tovu::rec_lock lock(m_lock);
        rpc.swap(m_rpc);
        mux.swap(m_mux);
        msg.swap(m_msg);
        downloader.swap(m_downloader);
        m_ping_timer.clear();
        m_backoff_timer.clear();
        if (all) m_watchdog_timer.clear();
    }
    if (mux) logged("disconnecting the mux", [&] { mux->disconnect(); });
}

void session::mux_disconnect() {
    tovu::object<session_mux> mux;
    {
        tovu::rec_lock lock(m_lock);
        mux = m_mux;
    }
    brake_sink(true);
    if (mux) logged("disconnecting the mux", [&] { mux->disconnect(); });
}

void session::stop_channel(long seconds, bool clean) noexcept {
    tovu::object<session_link> link = channel();
    if (link) logged("stopping the channel", [&] { link->stop(seconds, clean); });
}

void session::clear_plugins() { m_plugins.clear(); }

void session::post_running() {
    with_callback("cb_waiting", [&](session& cb) { cb.cb_waiting(); });
}

void session::stop() {
    m_log.fmt_verbose("stop");
    if (m_config && m_config->get("session_params.ignore_stop") == "true") {
        m_log.fmt_verbose("ignoring stop command...");
        return;
    }
    m_active = false;
    connect_file_clear(true);
    tovu::object<session_rpc> client = rpc();
    if (m_type == 1) {
        if (client) logged("co_graceful_exit", [&] { client->co_graceful_exit(); });
    }
    if (client)
        tovu::pcall_(tovu::scheduler_pool(), [client] {
            client->co_close_session();
            return 0;
        });
}

void session::force_stop() {
    m_log.fmt_verbose("force stop");
    m_active = false;
    connect_file_clear(true);
    stop_channel(5, false);
}

void session::stop_with_resume_enabled() {
    m_log.fmt_verbose("stopping with restart and resume enabled");
    m_active = false;
    connect_file_clear(false);
    m_config->erase("connect_params");
    stop_channel(0, false);
}

}  // namespace velmora
