// The server's calls to the session, and the steps of the connection pass
// that log in, obtain a code or resolve one.
#include <algorithm>
#include <atomic>

#include "common/dialogs.h"
#include "tovu-rpt/fut.h"
#include "common/session.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/net/tovu-util-sock.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/url.h"
#include "tovu-rpt/vorqjson.h"

namespace velmora {

namespace {

const tovu::errlog g_rpc_log("handle_rpc");
const tovu::errlog g_login_log("rpc_login");
const tovu::errlog g_code_log("rpc_request_code");
const tovu::errlog g_resolve_log("rpc_resolve_session");

typedef std::map<std::string, std::map<std::string, std::string>> feature_map;

bool is_features(const std::string& call) {
    return call.size() >= 9 && call.compare(0, 9, std::string("features\0", 9)) == 0;
}

feature_map read_features(const std::string& call, bool& complete) {
    feature_map m;
    std::string rest = call.substr(9);
    complete = true;
    try {
        tovu_packet<feature_map>::pop(rest, m);
    } catch (const tovu::exception& e) {
        g_rpc_log.fmt_verbose("features: %1%", e.description());
        complete = false;
    }
    return m;
}

void set_number(configuration_i& config, const std::string& path, long long value) {
    vorqjson::element e;
    *e.make_number() = value;
    config.set_element(path, e);
}

uint64_t to_u64(const std::string& text) {
    try {
        return text.empty() ? 0 : std::stoull(text);
    } catch (const std::exception&) {
        // Not a number (or out of range): counts as none, as an empty text.
        return 0;
    }
}

}  // namespace

void session::ping_reply() {}

void session::func(const netbuf& call, tovu::object<tovu::rpcWrapperSink::reply>) {
    try {
        std::string text = call.to_string();
        if (is_features(text)) {
            bool complete = false;
            feature_map m = read_features(text, complete);
            tovu::rec_lock lock(m_lock);
            m_features = m;
        }
        tovu::pcallm_(get_executor(pool_0), self(), &session::func_handle, call);
    } catch (const std::exception& e) {
        g_rpc_log.fmt_verbose("server call: %1%", std::string(e.what()));
    }
}

void session::func_handle(const netbuf& call) {
    const std::string text = call.to_string();
    const std::string word = text.substr(0, 64);
    g_rpc_log.fmt_verbose("got: %1%", word);
    if (word == "close_connection") {
        g_rpc_log.fmt_verbose("stopping session");
        stop();
        stop_channel(0, true);
    } else if (word == "dont_reconnect") {
        m_active = false;
    } else if (word == "send_network_interfaces") {
        logged("co_network_interfaces", [&] { rpc()->co_network_interfaces(tovu::get_nifs(true)); });
    } else if (word == "pause_connection") {
        force_stop();
    } else if (text.compare(0, 12, "open_at_end ") == 0) {
        m_config->set("options.open_at_end", text.substr(12));
    } else if (text.compare(0, 17, "attached_sessions") == 0) {
        with_callback("cb_attached_sessions", [&](session& cb) { cb.cb_attached_sessions(call); });
        return;
    } else if (word == "send_chat_transcript" || word == "send_chat_live" ||
               word == "send_rec_data") {
        set_number(*m_config, "options." + word, 1);
    } else if (is_features(text)) {
        try {
            m_config->erase("features");
            bool complete = false;
            feature_map m = read_features(text, complete);
            if (complete) {
                vorqjson::element all;
                auto* object = all.make_object();
                for (const auto& entry : m) {
                    vorqjson::element inner;
                    auto* members = inner.make_object();
                    for (const auto& kv : entry.second) *(*members)[kv.first].make_string() = kv.second;
                    (*object)[entry.first] = inner;
                }
                m_config->set_element("features", all);
            }
        } catch (const std::exception& e) {
            g_rpc_log.fmt_verbose("features: %1%", std::string(e.what()));
        }
    } else {
        logged("server message", [&] { server_message(call); });
    }
    with_callback("cb_server_call", [&](session& cb) { cb.cb_server_call(call); });
}

void session::server_message(const netbuf& call) {
    netbuf packet(call);
    std::map<std::string, std::string> m;
    tovu_packet<std::map<std::string, std::string>>::pop(packet, m);
    auto has = [&](const char* key) { return m.count(key) > 0; };
    int seconds = has("disconnect") ? tovu::atoi(m["disconnect"]) : -1;
    if (has("desk_dialog") || has("client_dialog")) {
        if (has("client_dialog") && m_type == 1)
            m_config->set("options.eos_dialog_client", call.to_string());
        return;
    }
    if (has("dialog")) {
        // The server's text becomes a QML page at the end of the session:
        // one that does not even read as a dialog is not kept.
        try {
            if (!m["dialog"].empty()) xml_dialog_read(m["dialog"]);
        } catch (const tovu::exception& e) {
            m_log.fmt_verbose("ignoring malformed end-of-session dialog: %1%", e.description());
            return;
        }
        m_config->set("options.eos_dialog", m["dialog"]);
        return;
    }
    if (!has("message") && seconds < 0) return;
    std::string text;
    if (has("message")) {
        text = m["message"];
    } else {
        text = tr_session("[output=gui]You will be disconnected in <_arg _T=\"sec\">%1%</_arg>") + "s.";
        replace_all(text, "%1%", m["disconnect"]);
    }
    if (seconds == 0) {
        stop();
        text = tr_session("The connection was closed by the Proxy.");
    }
    if (has("chat") || seconds != -1 || has("chat_attach")) {
        std::string line;
        if (has("chat_attach"))
            line = m["chat_attach"] + text;
        else if (has("cp_label"))
            line = m["cp_label"] + text;
        else
            line = "<font color=e0137c><b>Pexoran:</b></font><font color=000000> " + text + "</font>";
        append_chat_session(line, false, "conf_proxy", has("chat_attach"));
    }
    if (has("msgbox") || seconds != -1) {
        with_callback("cb_message",
                      [&](session& cb) { cb.cb_message(tr_session("Message from the Pexoran"), text, 1025); });
    }
}

bool session::rpc_login() {
    if (!m_config->get("session_params.sid_string").empty()) return true;
    tovu::object<session_rpc> client = rpc();
    const std::string features = m_config->get("options.features");
    if (!features.empty()) {
        logged("co_features_root", [&] { client->co_features_root(features); });
    }
    std::string username = m_config->get("auth.username");
    std::string password = m_config->get("auth.password");
    logged("co_login_filters", [&] { client->co_login_filters(tovu::get_nifs_hw()); });
    bool logged_in = false;
    const std::string weblogin = m_config->get("auth.weblogin");
    if (!weblogin.empty()) {
        logged("co_login_web", [&] {
            client->co_login_web(weblogin);
            logged_in = true;
        });
    }
    if (!logged_in) {
        bool first_ok = false;
        if (!username.empty() || !password.empty()) {
            try {
                client->co_login_plaintext(username, password);
                first_ok = true;
            } catch (const rpc_error& e) {
                // The server refused the account: the user may give another.
                g_login_log.fmt_verbose("first login refused %1%(%2%)", e.code, e.text);
            } catch (const tovu::exception& e) {
                // The connection failed, not the password: asking for one
                // would only hide the network error.
                g_login_log.fmt_verbose("first login failed: %1%", e.description());
                throw error_connect(get_lang_description(e, true));
            }
        }
        if (!first_ok) {
            if (!callback().cb_login_prompt(username, password)) return false;
            try {
                client->co_login_plaintext(username, password);
            } catch (const rpc_error& e) {
                g_login_log.fmt_verbose("got error during login %1%(%2%)", e.code, e.text);
                std::string text = get_lang_description(e);
                if (password.find(' ') != std::string::npos || username.find(' ') != std::string::npos)
                    text += "<br/>" + tr_session("Provided username/password contains space.");
                throw error_connect(text);
            }
        }
    }
    if (!features.empty()) {
        logged("co_features_unknown", [&] { client->co_features_unknown({}); });
    }
    // The configuration report is for programs run without installing; this
    // build is always installed.
    return true;
}

bool session::rpc_request_code() {
    std::map<std::string, std::string> p = m_config->get_map("session_params");
    tovu::object<session_rpc> client = rpc();
    if (!p["sid_string"].empty()) {
        g_code_log.fmt_verbose("resuming session");
        client->co_continue2(p["sid_string"], p["desk_private_key"], to_u64(p["channel_seq"]));
        return true;
    }
    g_code_log.fmt_verbose("requesting code");
    session_rpc::new_session n;
    std::map<std::string, std::string> q;
    try {
        if (!p["resume_session_string"].empty()) {
            client->co_resume_session(p["resume_session_string"], n);
            q["channel_seq"] = std::to_string(n.channel_seq);
        } else {
            client->co_create_session2(n);
        }
    } catch (const rpc_error& e) {
        g_code_log.fmt_verbose("got error %1%(%2%)", e.code, e.text);
        m_config->erase("session_params.resume_session_string");
        std::string text = get_lang_description(e);
        if (m_notification) {
            m_notification->report_state(32768, 0);
            if (m_notification->slot_enabled())
                m_notification->notify_slot({{"status", "error"}, {"error", text}});
        }
        throw error_connect(text);
    }
    q["code"] = n.code;
    q["sid_string"] = n.sid;
    q["key_string"] = n.key;
    q["grid_string"] = n.grid;
    q["desk_private_key"] = n.desk_private_key;
    if (!n.dbid.empty()) q["dbid_string"] = n.dbid;
    m_config->append("session_params", q);
    m_config->erase("session_params.resume_session_string");
    g_code_log.fmt_verbose("proxy will relay session %1% with code %2%", q["sid_string"], q["code"]);
    std::string server;
    if (n.server != -101) {
        server = std::to_string(n.server);
        m_config->set("connection.on_server", server);
    }
    with_callback("cb_got_code", [&](session& cb) {
        cb.cb_got_code(q["code"], q["sid_string"], q["grid_string"], server, n.dbid);
    });
    if (m_notification && m_notification->slot_enabled()) {
        std::map<std::string, std::string> record = {{"sid", q["sid_string"]},
                                                     {"code", q["code"]},
                                                     {"grid", q["grid_string"]},
                                                     {"status", "gotcode"}};
        if (!n.dbid.empty()) record["dbid"] = n.dbid;
        if (n.server != -101) record["server"] = server;
        m_notification->notify_slot(record);
    }
    try {
        client->co_customization(m_config->get("options.customization"));
        const std::string notification = m_config->get("options.proxy-notification");
        if (m_proxy_notification_pending && !notification.empty()) {
            g_code_log.fmt_verbose("making proxy notification %1%", notification);
            client->co_notification("CODE=" + urlencode(q["code"], urlencode_strict, true) +
                                    "&" + notification);
            m_proxy_notification_pending = false;
        }
    } catch (const std::exception& e) {
        g_code_log.fmt_verbose("customization or notification: %1%", std::string(e.what()));
    }
    return true;
}

void session::rpc_resolve_session(tovu::object<session_link> link) {
    std::map<std::string, std::string> m = m_config->get_map("session_params");
    const std::map<std::string, std::string> old = m;
    uint64_t seq = to_u64(m["channel_seq"]);
    // The key stays out of the log.
    g_resolve_log.fmt_verbose("resolving code %1% sid %2% seq %3%", m["code"], m["sid_string"],
                              std::to_string(seq));
    const uint64_t old_seq = seq;
    std::string extra;
    tovu::object<session_rpc> client = rpc();
    std::string redirect =
        client->co_resolve_session2(m["code"], m["sid_string"], m["key_string"], seq, extra);
    const std::string old_sid = old.count("sid_string") ? old.at("sid_string") : std::string();
    const bool restarted = !old_sid.empty() && old_sid != m["sid_string"];
    m["channel_seq"] = std::to_string(seq);
    m_config->append("session_params", m);
    g_resolve_log.fmt_verbose("resolved sid %1% seq %2%", m["sid_string"], std::to_string(seq));
    if (restarted || seq != old_seq) {
        g_resolve_log.fmt_verbose("desk has restarted this session");
        link->secret_reveal(true);
    }
    if (redirect.empty()) redirect = client->co_i_am_client3(m["sid_string"], m["key_string"]);
    if (redirect.empty()) return;
    size_t colon = redirect.find(':');
    if (colon != std::string::npos) redirect.resize(colon);
    g_resolve_log.fmt_verbose("redirected to: %1%", redirect);
    // The text names a host; a target that carried its ports keeps them, as
    // a service redirect's does, or the next connect would have none.
    const std::string target = m_config->get("connect_params.connect");
    const size_t ports = target.find(':');
    if (ports != std::string::npos) redirect += target.substr(ports);
    m_config->set("connect_params.connect", redirect);
    m_config->erase("connect_params.query_address");
    throw tovu::repeat_connect();
}

}  // namespace velmora
