#include "common/headless_session.h"

#include <atomic>

#include "common/configuration.h"
#include "tovu-rpt/log.h"
#include "common/notification.h"

namespace velmora {

namespace {
std::atomic<int> g_session_number{0};
}

tovu::object<headless_session> headless_session::create(const options& o, event_fn on_event) {
    if (!tovu::object_registry_ready()) tovu::init_object();
    if (!session::started_up()) {
        try {
            session::startup(nullptr);
        } catch (const tovu::exception&) {
            // Another thread was first.
        }
    }
    const std::string node = "ss." + std::to_string(++g_session_number) + (o.desk ? "_d" : "_c");
    tovu::object<headless_session> s(new headless_session(o, std::move(on_event), node));
    configuration_ptr config = configuration_simple(node);
    std::map<std::string, std::string> cp = o.connect_options;
    cp["connect"] = o.relay;
    cp["original"] = o.relay;
    config->set_map("connect_params", cp);
    if (!o.desk) config->set("session_params.code", o.code);
    if (!o.username.empty()) config->set("auth.username", o.username);
    if (!o.password.empty()) config->set("auth.password", o.password);
    if (!o.key_folder.empty()) config->set("options.session_keys", o.key_folder);
    for (const auto& v : o.values) config->set(v.first, v.second);
    config->set("status", "init");
    s->init(config, create_notification(o.notification_args));
    return s;
}

headless_session::headless_session(const options& o, event_fn on_event, std::string node)
    : m_options(o), m_on_event(std::move(on_event)), m_node(std::move(node)) {}

void headless_session::begin() {
    if (m_options.desk)
        requestcode();
    else
        connect();
}

void headless_session::end() { force_stop(); }

bool headless_session::send_command(const std::string& text) {
    tovu::object<session_link> link = channel();
    if (!link) return false;
    netbuf b;
    b.append(text);
    link->send(-1, b);
    return true;
}

std::string headless_session::status() const {
    std::lock_guard<std::mutex> g(m_state_mutex);
    return m_status;
}

std::string headless_session::code() const {
    std::lock_guard<std::mutex> g(m_state_mutex);
    return m_code;
}

std::string headless_session::state_dump() {
    set_duration();
    vorqjson::element e;
    config()->get_element("", e);
    return redact_secrets(e).to_javascript();
}

void headless_session::emit(const std::string& what, const std::string& value) {
    if (!m_on_event) return;
    try {
        m_on_event(what, value);
    } catch (...) {
        tovu::errlog("headless_session").caught("on_event");
    }
}

void headless_session::set_status(const std::string& value) {
    {
        std::lock_guard<std::mutex> g(m_state_mutex);
        if (value == "continue") m_peer_joined = true;
        // Once the peer joined, connection progress no longer shows.
        else if (m_peer_joined && (value == "connected" || value == "waiting"))
            return;
        m_status = value;
    }
    config()->set("status", value);
    emit("status", value);
}

void headless_session::cb_message(const std::string& title, const std::string& text, unsigned) {
    emit("message", title + ": " + text);
}
void headless_session::cb_canceled() { set_status("canceled"); }
void headless_session::cb_connected() { set_status("connected"); }
void headless_session::cb_waiting() { set_status("waiting"); }
void headless_session::cb_session_continue() { set_status("continue"); }
void headless_session::cb_stopped() {
    const std::string why = end_reason();
    if (!why.empty()) emit("error", why);
    set_status("disconnected");
}
void headless_session::cb_restarting() {}
void headless_session::cb_connect_error(const std::string& text) {
    config()->set("connect.error", text);
    emit("error", text);
    set_status("error");
}
void headless_session::cb_service_ready(const std::string&) {}
void headless_session::cb_server_call(const netbuf&) {}
bool headless_session::cb_login_prompt(std::string&, std::string&) { return false; }
void headless_session::cb_got_code(const std::string& code, const std::string&, const std::string&,
                                   const std::string&, const std::string&) {
    {
        std::lock_guard<std::mutex> g(m_state_mutex);
        m_code = code;
    }
    emit("code", code);
}
void headless_session::cb_attached_sessions(const netbuf&) {}

void headless_session::cb_remote_calls(std::map<std::string, std::string>& calls) {
    calls["message.remote"] = "message.async";
}

void headless_session::cb_channel_status(const std::string& status) { emit("channel", status); }

}  // namespace velmora
