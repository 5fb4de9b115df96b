// The program interface itself: its life from creation to clearing, the
// operations plug-ins call on it, and the handler proxy.
#include "common/plugin_session.h"

#include "common/abi_guard.h"
#include "tovu-rpt/clocks.h"
#include "tovu-rpt/crash.h"
#include "common/plugin_session_internal.h"
#include "common/session.h"
#include "common/state_host.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tovu_packet.h"

namespace plugin_abi {
const char* const* g_not_running_handlers = nullptr;
}  // namespace plugin_abi

namespace velmora {

file_select_fn g_plugin_abi_impl_file_select = nullptr;

namespace {

std::atomic<int32_t> g_program_number{0};

// How long a handler call waits for its plug-in to be loaded.
const int64_t k_proxy_wait_ms = 60000;

}  // namespace

// ---------------------------------------------------------------------------
// The program interface

session_program_ifc_imp::session_program_ifc_imp(session* owner, const std::string& state_path)
    : m_log_name("session " + std::to_string(g_program_number.fetch_add(1))),
      m_log(m_log_name.c_str()),
      m_session(owner),
      m_state_path(state_path),
      m_state(create_state(state_path)) {
    if (const char* const* names = plugin_abi::g_not_running_handlers)
        for (; *names; ++names)
            m_proxy_waits[*names];
}

session_program_ifc_imp::~session_program_ifc_imp() { fail_calls("clearing"); }

int32_t session_program_ifc_imp::add_ref() { return m_count.fetch_add(1) + 1; }
int32_t session_program_ifc_imp::release() {
    const int32_t left = m_count.fetch_sub(1) - 1;
    if (left == 0)
        delete this;
    return left;
}

bool session_program_ifc_imp::stopped() {
    tovu::rec_lock l(m_mutex);
    return m_stopped;
}

tovu::object<session_link> session_program_ifc_imp::link() {
    tovu::object<session_link> l = m_session->channel();
    if (!l)
        throw tovu::exception::function("channel");
    return l;
}

plugin_abi::state_ifc* session_program_ifc_imp::get_state(xapi_in<std::string> name) {
    try {
        const std::string n = name.str();
        if (n.empty())
            return m_state.node();
        return m_state.get_state_ifc(n);
    } catch (...) {
        return nullptr;
    }
}

int32_t session_program_ifc_imp::callback_manage(xapi_in<std::string> name,
                                                 plugin_abi::callback_ifc* callback, bool add) {
    try {
        const std::string n = name.str();
        m_log.fmt_verbose("callback_manage %2% %1%", n, add ? "register" : "unregister");
        return callback ? m_callbacks.manage(m_mutex, n, callback, add) : 1;
    } catch (...) {
        return 1;
    }
}

int32_t session_program_ifc_imp::callback_invoke(xapi_in<std::string> name, xapi_in<netbuf> data) {
    for (const auto& c : m_callbacks.list(m_mutex, name.str())) {
        try {
            c.get()->invoke(name, data);
        } catch (...) {
            tovu::errlog("plugins").caught("invoke");
        }
    }
    return 0;
}

bool session_program_ifc_imp::is_client() { return m_session->type() == 2; }
bool session_program_ifc_imp::is_desk() { return m_session->type() == 1; }

int32_t session_program_ifc_imp::reserved_10(xapi_out<std::string> out) {
    out.clear_();
    return 0;
}

int32_t session_program_ifc_imp::send_session(xapi_in<netbuf> data) {
    if (stopped())
        return 1;
    try {
        netbuf b;
        data.copy_to(b);
        link()->send(-1, b);
        return 0;
    } catch (...) {
        return 1;
    }
}

tovu_abi::image_frame_ifc* session_program_ifc_imp::frame_alloc(xapi_in<std::string> path,
                                                                 tovu_abi::Size& size,
                                                                 tovu_abi::input_event_ifc* input) {
    return g_plugin_abi_impl_frame_alloc ? g_plugin_abi_impl_frame_alloc(path, size, input) : nullptr;
}

int32_t session_program_ifc_imp::file_select(xapi_in<std::map<std::string, std::string>> options,
                                             xapi_out<std::map<std::string, std::string>> result) {
    return g_plugin_abi_impl_file_select ? g_plugin_abi_impl_file_select(options, result) : 0;
}

int32_t session_program_ifc_imp::chat_append(xapi_in<std::map<std::string, std::string>> fields) {
    std::map<std::string, std::string> m;
    fields.copy_to(m);
    netbuf b;
    tovu_packet<std::map<std::string, std::string>>::push(b, m);
    callback_invoke(xapi_in<std::string>(std::string("chat.append")), xapi_in<netbuf>(b));
    return 0;
}

int32_t session_program_ifc_imp::desktop_status(bool streaming, bool control, bool viewing) {
    try {
        tovu::refc_obj<notification_i> sink = m_session->notification();
        if (!sink || !m_session->is_connected())
            return 0;
        unsigned long word = 2 | (streaming ? 4 : 0) | (viewing ? 8 : 0) | (control ? 64 : 0);
        sink->report_state(word, 0);
        if (sink->slot_enabled()) {
            std::map<std::string, std::string> m{{"status", "connected"}};
            if (streaming)
                m["streaming"] = "true";
            if (streaming && control)
                m["control"] = "true";
            if (viewing)
                m["viewing"] = "true";
            sink->notify_slot(m);
        }
    } catch (...) {
        tovu::errlog("plugins").caught("notify_slot");
    }
    return 0;
}

int32_t session_program_ifc_imp::instance_folder(xapi_out<std::string> out) {
    const std::string folder = get_loc_instance();
    out.assign_(folder.data(), folder.size());
    return 0;
}

int32_t session_program_ifc_imp::connect_file_save(xapi_in<std::string> data, xapi_out<std::string> path) {
    try {
        std::string out;
        if (!m_session->connect_file_save(data.str(), out))
            return 1;
        path.assign_(out.data(), out.size());
        return 0;
    } catch (...) {
        tovu::errlog("plugins").caught("connect_file_save");
        return 1;
    }
}

int32_t session_program_ifc_imp::connect_file_clear() {
    try {
        m_session->connect_file_clear(true);
        return 0;
    } catch (...) {
        tovu::errlog("plugins").caught("connect_file_clear");
        return 1;
    }
}

void session_program_ifc_imp::enable_plugin(const char* name, bool on) {
    if (is_client() || !name)
        return;
    bool post = false;
    {
        tovu::rec_lock l(m_mutex);
        auto it = m_socket_enabled.find(name);
        if (on) {
            if (it != m_socket_enabled.end() && it->second)
                return;
            m_socket_enabled[name] = true;
            post = true;
        } else if (it == m_socket_enabled.end()) {
            m_socket_enabled[name] = false;
        }
    }
    if (post) {
        program_ptr me = self();
        tovu::pcall_(get_executor(pool_0), [me] { me.get()->update_pin_table(); });
    }
}

void session_program_ifc_imp::session_broadcast(xapi_out<std::string> out) {
    const std::string v = m_session->config()->get("session_broadcast");
    out.assign_(v.data(), v.size());
}

void session_program_ifc_imp::state_path(xapi_out<std::string> out) { out.assign_(m_state_path.data(), m_state_path.size()); }

// ---------------------------------------------------------------------------
// Handler proxy

void session_program_ifc_imp::install_handler_proxy(bool add) {
    std::vector<std::string> names;
    {
        tovu::rec_lock l(m_mutex);
        for (const auto& w : m_proxy_waits)
            names.push_back(w.first);
    }
    for (const std::string& name : names)
        manage_proxy_prefix(name, add);
}

void session_program_ifc_imp::manage_proxy_prefix(const std::string& plugin, bool add) {
    {
        tovu::rec_lock l(m_mutex);
        // A prefix is registered once and removed once: a resolved wait
        // removes it before the clear step does.
        if (add ? !m_proxy_prefixes.insert(plugin).second : !m_proxy_prefixes.erase(plugin))
            return;
    }
    if (m_state.node()->callback_manage(xapi_in<std::string>(plugin + "."), &m_proxy, add, 1) != 0)
        m_log.fmt_verbose("handler proxy %1% not %2%", plugin, add ? "registered" : "removed");
}

int32_t session_program_ifc_imp::handler_proxy::state_callback_f(
    xapi_in<std::string> name, xapi_in<vorqjson::element> args, xapi_fut<vorqjson::element> result) {
    try {
        vorqjson::element a;
        if (!args.is_null())
            args.make(a);
        m_owner->delay_call(name.str(), a, result);
    } catch (...) {
        try {
            if (!result.is_null())
                result.ops->xapi_set_exception(result.object, "no handler");
        } catch (...) {
            // The caller's future is beyond reach; nothing else to tell.
        }
    }
    return 0;
}

// Throws (the caller answers "no handler") when the call cannot wait.
void session_program_ifc_imp::delay_call(const std::string& name, const vorqjson::element& args,
                                         xapi_fut<vorqjson::element> result) {
    static const tovu::errlog log("handler proxy");
    if (stopped())
        throw tovu::exception("no handler");
    log.fmt_verbose("delaying: %1%", name);
    const std::string plugin = name.substr(0, name.find('.'));
    if (plugin.empty())
        throw tovu::exception("no handler");
    tovu::fut<bool> wait;
    bool first = false;
    {
        tovu::rec_lock l(m_mutex);
        auto w = m_proxy_waits.find(plugin);
        if (w == m_proxy_waits.end()) {
            // Only registered prefixes reach here: the tables are broken.
            log.fmt_verbose("not registered for proxy");
            tovu::pcall_(tovu::executor::immediate, [](int&) { tovu::drop_dead(); },
                         tovu::ptimer(tovu::relative_time() + 10));
            throw tovu::exception("no handler");
        }
        wait = w->second;
        auto enabled = m_enabled_plugins.find(plugin);
        if (enabled == m_enabled_plugins.end()) {
            // When settled already, the waiting calls have their answer.
            wait.try_set_exception(tovu::exception("plugin not allowed"));
            throw tovu::exception("no handler");
        }
        first = !enabled->second;
        enabled->second = true;
    }
    if (first)
        post_pass();
    program_ptr me = self();
    // Once the plug-in is ready its own handlers answer: the prefix goes
    // before the call is made again, so the call cannot come back here.
    tovu::fut<tovu::fut<vorqjson::element>> again = tovu::pcall_(
        tovu::scheduler_pool(), [me, plugin, name, args](bool&) {
            me.get()->manage_proxy_prefix(plugin, false);
            return me.get()->state().state_callback_invoke(name, args, false);
        }, wait);
    tovu::px(tovu::executor::immediate, result, tovu::punwrap(tovu::executor::immediate, again));
    if (first) {
        tovu::pcall_(tovu::executor::immediate, [wait](int&) {
            // Unless ready or refused in time.
            wait.try_set_exception(tovu::exception("timeout in loading"));
        }, tovu::ptimer(tovu::relative_time() + k_proxy_wait_ms));
    }
}

// ---------------------------------------------------------------------------
// Clearing

void session_program_ifc_imp::clear_program_interface() {
    m_log.fmt_verbose("clearing ...");
    install_handler_proxy(false);
    std::map<std::string, socket_entry> sockets;
    std::map<int32_t, tovu_abi::refc_obj<plugin_abi::socket_sink>> channels;
    std::map<std::string, tovu_abi::refc_obj<socket_trans_impl>> transports;
    std::map<int, plugin_def_ptr> list;
    callback_registry callbacks;
    tovu_abi::refc_obj<plugin::state_callback_proxy> handler;
    std::map<int32_t, std::list<netbuf>> held_channel;
    std::map<std::string, std::list<netbuf>> held_forward;
    tovu_abi::refc_obj<plugin_abi::callback_ifc> chat_hook, recording_hook;
    {
        tovu::rec_lock l(m_mutex);
        sockets.swap(m_sockets);
        channels.swap(m_channel_sinks);
        transports.swap(m_socket_transports);
        list.swap(m_plugin_list);
        callbacks.swap(m_callbacks);
        std::swap(handler, m_remote_call_handler);
        // The hooks hold the session; their registrations go with callbacks.
        std::swap(chat_hook, m_chat_hook);
        std::swap(recording_hook, m_recording_hook);
        held_channel.swap(m_held_channel_data);
        m_held_bytes = 0;
        held_forward.swap(m_held_forward_data);
        m_held_forward_bytes = 0;
        m_stopped = true;
    }
    for (auto& t : transports)
        t.second.get()->stop();
    try {
        if (handler)
            handler.get()->state_callback_clear();
    } catch (...) {
        // Best effort: it is being given up either way.
    }
    try {
        fail_calls("clearing");
    } catch (...) {
        // Best effort: it is being given up either way.
    }
    for (auto& c : channels) {
        m_log.fmt_verbose("  chan %1%", c.first);
        if (c.second)
            guarded_call(m_log, __LINE__, [&] { c.second.get()->closed(); });
    }
    for (auto& s : sockets) {
        if (!s.second.sip)
            continue;
        m_log.fmt_verbose("  clear session %1%", s.first);
        guarded_call(m_log, __LINE__, [&] { s.second.sip.get()->stop(); });
    }
    std::map<std::string, tovu::fut<bool>> waits;
    {
        tovu::rec_lock l(m_mutex);
        waits = m_proxy_waits;
    }
    for (auto& w : waits) {
        w.second.try_set_exception(tovu::exception("closing"));
    }
}

}  // namespace velmora
