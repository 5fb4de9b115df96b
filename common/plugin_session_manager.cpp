// The session's plug-in manager: it owns the current program interface,
// replaces it at every coming-up of the session channel and hands it what
// the session receives for plug-ins.
#include <mutex>

#include "common/plugin_session.h"
#include "common/product.h"
#include "common/session.h"
#include "tovu-rpt/tovu_packet.h"

namespace velmora {

namespace {
const tovu::errlog g_manager_log("velmora");
}

plugins::plugins() = default;

plugins::~plugins() {
    program_ptr p;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        std::swap(p, m_program);
    }
    try {
        if (p)
            p.get()->clear_program_interface();
    } catch (...) {
        // A destructor cannot pass it on; the defect was logged.
    }
}

program_ptr plugins::current() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_program;
}

program_ptr plugins::make_program() {
    std::string path = m_owner->config()->get("this");
    if (path.empty())
        path = m_owner->config()->full_path("");
    program_ptr p(new session_program_ifc_imp(m_owner, path));
    std::map<std::string, std::string> calls;
    try {
        m_owner->cb_remote_calls(calls);
    } catch (...) {
        tovu::errlog("plugins").caught("cb_remote_calls");
    }
    p.get()->set_remote_calls(calls);
    return p;
}

void plugins::init(session* owner, bool) {
    if (owner == m_owner)
        return;
    program_ptr old = current();
    try {
        if (old)
            old.get()->clear_program_interface();
    } catch (...) {
        // Best effort: it is being given up either way.
    }
    m_owner = owner;
    program_ptr p = make_program();
    p.get()->install_handler_proxy(true);
    std::lock_guard<std::mutex> g(m_mutex);
    m_program = p;
}

void plugins::reconnecting_session() {
    if (!m_owner)
        return;
    program_ptr p = make_program();
    program_ptr old;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        old = m_program;
        m_program = p;
    }
    try {
        if (old)
            old.get()->clear_program_interface();
    } catch (...) {
        // Best effort: it is being given up either way.
    }
    // After the old one let go of the same prefixes.
    p.get()->install_handler_proxy(true);
    p.get()->state().state_set("plugins", vorqjson::element(), false);
    try {
        netbuf hello;
        hello.append(std::string("version ") + velmora_version());
        m_owner->channel()->send(-1, hello);
    } catch (...) {
        tovu::errlog("plugins").caught("version");
    }
    query_server_plugins();
}

void plugins::query_server_plugins() {
    program_ptr p = current();
    if (!p || !m_owner)
        return;
    tovu::object<session> s(m_owner);
    tovu::pcall_(get_executor(pool_2), [p, s] {
        p.get()->build_plugin_list(s->server_plugins());
    });
}

void plugins::connected() {
    program_ptr p = current();
    if (!p)
        throw tovu::exception::function("connected");
    p.get()->install_remote_calls();
    if (p.get()->is_desk())
        p.get()->install_session_hooks();
    p.get()->plugin_init();
}

void plugins::plugins_handle_message(const std::string& text) {
    program_ptr p = current();
    if (p)
        p.get()->process_plugin_messages(text);
}

void plugins::plugins_prepare_download(const plugin_def_ptr& def) {
    program_ptr p = current();
    if (!p || !m_owner || !def)
        return;
    tovu::object<session> s(m_owner);
    plugin_def_ptr d = def;
    tovu::pcall_(get_executor(pool_2), [p, s, d] { p.get()->prepare_download(d); });
}

void plugins::clear() {
    program_ptr p = current();
    try {
        if (p)
            p.get()->clear_program_interface();
    } catch (...) {
        g_manager_log.fmt_verbose("bug in common: NA line: %1%", __LINE__);
        throw;
    }
}

void plugins::received_channel(int channel, netbuf& data) {
    program_ptr p = current();
    if (p)
        p.get()->received_channel(channel, data);
}

void plugins::forward_to_deskop(const std::string& text) {
    program_ptr p = current();
    if (!p)
        return;
    if (text.size() >= 8 && text.compare(0, 8, "fwd_cmd ") == 0) {
        netbuf b;
        b.append(text.substr(8));
        std::string target;
        try {
            tovu_packet<std::string>::pop(b, target);
        } catch (...) {
            return;
        }
        p.get()->forward_to_socket(target, b);
        return;
    }
    netbuf b;
    tovu_packet<std::string>::push(b, text);
    p.get()->forward_to_socket("desktop", b);
}

void plugins::forward_to_sysinfo(const std::string& text) {
    program_ptr p = current();
    if (!p)
        return;
    netbuf b;
    b.append(text);
    p.get()->forward_to_socket("sysinfo", b);
}

void plugins::forward_to_sysinfo_init(const std::string& text) {
    program_ptr p = current();
    if (!p || !m_owner)
        return;
    tovu::object<session> s(m_owner);
    tovu::pcall_(get_executor(pool_2), [p, s, text] { p.get()->connect_sysinfo(text); });
}

void plugins::remote_call(const std::string& text) {
    program_ptr p = current();
    if (p)
        p.get()->remote_call(text);
}

int plugins::invoke_callback(const std::string& name, const netbuf& data) {
    program_ptr p = current();
    if (!p)
        return 1;
    return p.get()->callback_invoke(xapi_in<std::string>(name), xapi_in<netbuf>(data));
}

void plugins::dump_counters() {
    if (plugin_init_impl* host = plugin_host())
        tovu::errlog("counters").fmt_verbose("%1%", host->counters_snapshot().to_javascript());
}

}  // namespace velmora
