#include "common/plugin_session.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>

#include "common/abi_guard.h"
#include "tovu-rpt/exception.h"
#include "common/plugin_host.h"
#include "common/product.h"
#include "common/session.h"
#include "common/session_hooks.h"
#include "common/state_host.h"
#include "tovu-rpt/clocks.h"
#include "tovu-rpt/crash.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/xstd.h"

namespace plugin_abi {
const char* const* g_not_running_handlers = nullptr;
}  // namespace plugin_abi

namespace velmora {

file_select_fn g_plugin_abi_impl_file_select = nullptr;

namespace {

std::atomic<int32_t> g_channel_counter{0};
std::atomic<int32_t> g_program_number{0};

// A download broken this many times in a row is given up.
const int k_download_retries = 5;
// The pause before a download is started again when it could not start.
const int64_t k_download_retry_ms = 500;
// How long a handler call waits for its plug-in to be loaded.
const int64_t k_proxy_wait_ms = 60000;
// Channel data held for sockets without a receiver: channels and bytes.
const size_t k_held_channels = 64;
const size_t k_held_bytes = 64u << 20;
// Peer negotiation messages waiting for the plug-in list or a draining
// thread: a few plug-in names each, so a few hundred are already many.
const size_t k_queued_messages = 1024;
const size_t k_queued_bytes = 4u << 20;

template <class T>
void push_record_set(netbuf& b, const std::set<T>& v, void (*one)(netbuf&, const T&)) {
    for (auto it = v.rbegin(); it != v.rend(); ++it)
        one(b, *it);
    tovu_packet<unsigned long long>::push(b, v.size());
}

template <class T>
void pop_record_set(netbuf& b, std::set<T>& v, void (*one)(netbuf&, T&)) {
    unsigned long long count = 0;
    tovu_packet<unsigned long long>::pop(b, count);
    v.clear();
    // Every record takes bytes: a false count ends in a failed pop.
    for (unsigned long long i = 0; i < count; ++i) {
        T item;
        one(b, item);
        v.insert(std::move(item));
    }
}

void push_req(netbuf& b, const plugin_req_struct& r) {
    tovu_packet<std::string>::push(b, r.name);
    tovu_packet<int>::push(b, r.version);
}
void pop_req(netbuf& b, plugin_req_struct& r) {
    tovu_packet<int>::pop(b, r.version);
    tovu_packet<std::string>::pop(b, r.name);
}
void push_accept(netbuf& b, const plugin_accept_struct& r) {
    tovu_packet<std::string>::push(b, r.name);
    tovu_packet<int>::push(b, r.rver);
    tovu_packet<bool>::push(b, r.ok);
}
void pop_accept(netbuf& b, plugin_accept_struct& r) {
    tovu_packet<bool>::pop(b, r.ok);
    tovu_packet<int>::pop(b, r.rver);
    tovu_packet<std::string>::pop(b, r.name);
}

netbuf text_buffer(const std::string& text) {
    netbuf b;
    b.append(text);
    return b;
}

std::string description(const tovu::exception& e) { return e.description(); }

// Libraries bound in this process, and the names they were bound for. Only
// session executor 2 binds, but the tables are read by every session.
struct loaded_tables {
    std::mutex mutex;
    std::map<std::string, tovu_abi::refc_obj<session_program_ifc_imp::plugin_lib>> libs;
    std::set<std::string> names;
};
loaded_tables& loaded() {
    static auto* t = new loaded_tables();
    return *t;
}

// The remote-call handler object: a local invocation of a remote-call name
// goes to the peer when the peer announced it, else to the local handler.
class remote_call_callbacks : public plugin::state_callback_proxy {
public:
    explicit remote_call_callbacks(program_ptr program) : m_program(std::move(program)) {}

    vorqjson::element handle_callback_(const std::string&, const vorqjson::element&) override {
        throw tovu::exception("handle_callback");
    }

    tovu::fut<vorqjson::element> handle_callback_ex(const std::string& name,
                                                    const vorqjson::element& args) override {
        static const tovu::errlog log("remote_call");
        session_program_ifc_imp* p = m_program.get();
        if (p->peer_has_remote_call(name)) {
            log.fmt_verbose("calling remote: %1%", name);
            tovu::fut<vorqjson::element> result;
            p->call_remote(name, args, result);
            return result;
        }
        log.fmt_verbose("calling local: %1%", name);
        return p->state().state_callback_invoke(p->local_remote_call_path(name), args, false);
    }

private:
    program_ptr m_program;
};

}  // namespace

void push_req_set(netbuf& b, const std::set<plugin_req_struct>& v) { push_record_set(b, v, push_req); }
void pop_req_set(netbuf& b, std::set<plugin_req_struct>& v) { pop_record_set(b, v, pop_req); }
void push_accept_set(netbuf& b, const std::set<plugin_accept_struct>& v) {
    push_record_set(b, v, push_accept);
}
void pop_accept_set(netbuf& b, std::set<plugin_accept_struct>& v) { pop_record_set(b, v, pop_accept); }

int32_t next_socket_channel(bool desk) {
    const int32_t v = g_channel_counter.fetch_add(2) + 2;
    return v + (desk ? 50 : 51);
}

// ---------------------------------------------------------------------------
// Library and socket transport

class session_program_ifc_imp::plugin_lib final : public tovu_abi::refc_obj_class {
public:
    typedef int (*entry_fn)(plugin_abi::init_ifc*);
    explicit plugin_lib(const std::string& path) {
        tovu::errlog("plugin_lib").fmt_verbose("loading %1%", path);
        m_lib.reset(new xstd::auto_lib(path));
        m_entry = reinterpret_cast<entry_fn>(dlsym(m_lib->handle(), "load_plugin_v4"));
        if (!m_entry)
            throw tovu::exception::function("get_proc");
    }
    int32_t add_ref() override { return m_count.fetch_add(1) + 1; }
    int32_t release() override {
        const int32_t left = m_count.fetch_sub(1) - 1;
        if (left == 0)
            delete this;
        return left;
    }
    entry_fn entry() const { return m_entry; }
    // An entry that ran may have left pointers into the library with the
    // host (factories, counters, callbacks): its library stays mapped.
    void keep_mapped() { m_keep = true; }
    ~plugin_lib() {
        if (m_keep)
            (void)m_lib.release();
    }

private:
    std::atomic<int32_t> m_count{0};
    std::unique_ptr<xstd::auto_lib> m_lib;
    entry_fn m_entry = nullptr;
    bool m_keep = false;
};

class socket_trans_impl : public plugin_abi::counted<plugin_abi::socket_trans> {
public:
    socket_trans_impl(int32_t number, tovu::object<session_link> link)
        : m_number(number), m_link(std::move(link)) {}
    int32_t version() override { return 1; }
    int32_t send(xapi_in<netbuf> data) override {
        if (m_stopped)
            return 1;
        try {
            netbuf b;
            data.copy_to(b);
            m_link->send(m_number, b);
            return 0;
        } catch (...) {
            return 1;
        }
    }
    void stop() { m_stopped = true; }

private:
    std::atomic<bool> m_stopped{false};
    int32_t m_number;
    tovu::object<session_link> m_link;
    tovu::object_counter<&g_socket_trans_ifc_count> m_live;
};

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
            try {
                wait.set_exception(tovu::exception("plugin not allowed"));
            } catch (...) {
                // Settled already: the waiting calls have their answer.
            }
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
            try {
                wait.set_exception(tovu::exception("timeout in loading"));
            } catch (...) {
                // Ready or refused in time.
            }
        }, tovu::ptimer(tovu::relative_time() + k_proxy_wait_ms));
    }
}

// ---------------------------------------------------------------------------
// Negotiation

std::string session_program_ifc_imp::plugin_name_of(const std::string& socket) {
    tovu::rec_lock l(m_mutex);
    auto it = m_channel_plugins.find(socket);
    return it == m_channel_plugins.end() || it->second.empty() ? socket : it->second;
}

void session_program_ifc_imp::set_plugin_status(const std::string& name, const std::string& key,
                                                const std::string& text) {
    try {
        m_state.state_set("plugins." + name + "." + key, text, false);
    } catch (...) {
        tovu::errlog("plugins").caught("state_set");
    }
}

void session_program_ifc_imp::send_plugin_command(const std::string& command, const netbuf& payload) {
    if (stopped())
        return;
    netbuf b = text_buffer("module_plugin_" + command + " ");
    b.append(payload);
    link()->send(-1, b);
}

void session_program_ifc_imp::process_plugin_messages(const std::string& text) {
    bool append = !text.empty();
    for (;;) {
        std::list<std::string> taken;
        {
            tovu::rec_lock l(m_mutex);
            if (m_queue_overflow)
                return;
            if (append && (m_queued_messages.size() >= k_queued_messages ||
                           m_queued_bytes + text.size() > k_queued_bytes)) {
                m_queue_overflow = true;
                m_queued_messages.clear();
                m_queued_bytes = 0;
                m_log.fmt_verbose("peer plug-in messages past the queue's bound");
                l.unlock();
                m_session->end_with_reason("The peer sent more plug-in negotiation messages than are held.");
                return;
            }
            if (append) {
                m_queued_messages.push_back(text);
                m_queued_bytes += text.size();
            }
            append = false;
            if (!m_plugins_ready) {
                m_log.fmt_verbose("plugins not ready - delaying");
                return;
            }
            if (m_processing_messages || m_queued_messages.empty())
                return;
            taken.swap(m_queued_messages);
            m_queued_bytes = 0;
            m_processing_messages = true;
        }
        for (const std::string& message : taken) {
            const size_t blank = message.find(' ');
            const std::string command = message.substr(0, blank);
            const std::string payload = blank == std::string::npos ? std::string() : message.substr(blank + 1);
            // One peer message that fails ends there; the session and the
            // messages after it go on.
            try {
                handle_plugin_command(command, payload);
            } catch (const tovu::exception& e) {
                m_log.fmt_verbose("bug in common: %2% line: %1%", __LINE__, description(e));
            } catch (...) {
                m_log.fmt_verbose("bug in common: NA line: %1%", __LINE__);
            }
        }
        tovu::rec_lock l(m_mutex);
        m_processing_messages = false;
    }
}

void session_program_ifc_imp::handle_plugin_command(const std::string& command,
                                                    const std::string& payload) {
    if (stopped())
        return;
    netbuf b = text_buffer(payload);
    try {
        if (command == "check")
            handle_check(b);
        else if (command == "req")
            handle_req(b);
        else if (command == "accept")
            handle_accept(b);
        else if (command == "channels" || command == "init_ok")
            handle_channels(command, b);
        else if (command == "down")
            handle_down(b);
    } catch (const tovu::exception& e) {
        // A peer's message that does not decode ends here, whole.
        m_log.fmt_verbose("%1% message ended: %2%", command, description(e));
    }
}

void session_program_ifc_imp::handle_check(netbuf& payload) {
    m_log.fmt_verbose("==> check");
    std::set<std::string> names;
    tovu_packet<std::set<std::string>>::pop(payload, names);
    std::set<std::string> plugins_of;
    std::map<int, plugin_def_ptr> list;
    {
        tovu::rec_lock l(m_mutex);
        for (const std::string& n : names)
            plugins_of.insert(plugin_name_of(n));
        list = m_plugin_list;
    }
    std::vector<std::string> disabled;
    for (const auto& entry : list) {
        const plugin_def_ptr& p = entry.second;
        if (plugins_of.count(p->get_name()))
            continue;
        bool any = false;
        for (const std::string& s : plugin_def::channels(p->properties))
            any = any || plugins_of.count(s);
        if (any)
            continue;
        m_log.fmt_verbose("disabling plugin %1%", p->get_full_name());
        p->properties["_r_missing_"] = "true";
        p->avail = avail_invalid;
        disabled.push_back(p->get_name());
    }
    m_session->config()->set_vector("plugins_invalid", disabled);
}

void session_program_ifc_imp::handle_req(netbuf& payload) {
    m_log.fmt_verbose("==> req");
    std::set<plugin_req_struct> records;
    pop_req_set(payload, records);
    if (records.empty()) {
        update_pin_table();
        return;
    }
    const bool desk = is_desk();
    bool something_new = false;
    bool all_made = true;
    std::vector<std::string> unknown;
    {
        tovu::rec_lock l(m_mutex);
        for (const plugin_req_struct& r : records) {
            const std::string p = plugin_name_of(r.name);
            m_log.fmt_verbose("adding request channel: %1% (plugin:%3%) ver: %2%", r.name, r.version, p);
            auto en = m_enabled_plugins.find(p);
            if (en == m_enabled_plugins.end() || !en->second)
                something_new = true;
            m_enabled_plugins[p] = true;
            m_socket_enabled[r.name] = true;
            m_socket_enabled[p] = true;
            // Looked up without making an entry: an entry marks a plug-in
            // object as made for this program interface.
            auto entry = m_sockets.find(r.name);
            const bool has_sink = entry != m_sockets.end() && entry->second.sink;
            const bool has_sip = entry != m_sockets.end() && entry->second.sip;
            // Made and through a pin-table pass: its making is over.
            all_made = all_made && has_sip && entry->second.started != 0;
            if (desk) {
                m_enabled_plugins[r.name] = true;
            } else if (has_sink) {
                m_log.fmt_verbose(" plugin already loaded");
            } else {
                m_requested_versions[r.name] = r.version;
            }
            bool listed = false;
            for (const auto& entry : m_plugin_list)
                listed = listed || entry.second->get_name() == p;
            if (!listed && !has_sip)
                unknown.push_back(p);
        }
    }
    // The peer runs a plug-in this side was not offered: the session goes
    // on without it, and says so.
    for (const std::string& p : unknown) {
        // The reason first: whoever sees the status finds it.
        set_plugin_status(p, "error", "not offered by the server");
        set_plugin_status(p, "status", "invalid");
    }
    if (!something_new) {
        update_pin_table();
        return;
    }
    // Every requested socket has its object already: the answer needs no
    // trip through the plug-in objects' executor. It goes before the loading
    // pass is handed on, whose thread would otherwise compete with it.
    if (all_made)
        update_pin_table();
    else
        post_plugin_init();
    post_pass();
}

void session_program_ifc_imp::handle_accept(netbuf& payload) {
    m_log.fmt_verbose("==> accept");
    std::set<plugin_accept_struct> records;
    pop_accept_set(payload, records);
    std::map<std::string, int32_t> channels;
    const bool desk = is_desk();
    {
        tovu::rec_lock l(m_mutex);
        for (const plugin_accept_struct& r : records) {
            m_log.fmt_verbose("acepted plugin:%1% (plugin:%4%) ok:%2% rver:%3%)", r.name, r.ok, r.rver,
                              plugin_name_of(r.name));
            auto found = m_sockets.find(r.name);
            if (found != m_sockets.end() && found->second.sink) {
                m_log.fmt_verbose(" plugin already loaded");
                continue;
            }
            if (found == m_sockets.end() || !found->second.sip) {
                m_log.fmt_verbose(" no plugin");
                channels[r.name] = -1;
                continue;
            }
            tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> sip = found->second.sip;
            const bool accepted =
                guarded_call(m_log, __LINE__, [&] { return sip.get()->accept(uint32_t(r.rver)); });
            if (accepted || r.ok) {
                const int32_t chan = next_socket_channel(desk);
                channels[r.name] = chan;
                m_log.fmt_verbose("using chan (%1%)", chan);
            } else {
                channels[r.name] = -1;
            }
        }
    }
    for (auto& c : channels)
        if (c.second != -1 && connect_socket_(c.first, c.second) != 0)
            c.second = -1;
    if (!channels.empty()) {
        m_log.fmt_verbose("<== channels");
        netbuf b;
        tovu_packet<std::map<std::string, int32_t>>::push(b, channels);
        try {
            send_plugin_command("channels", b);
        } catch (...) {
            tovu::errlog("plugins").caught("send_plugin_command");
        }
    }
}

void session_program_ifc_imp::handle_channels(const std::string& command, netbuf& payload) {
    m_log.fmt_verbose("==> %1%", command);
    const netbuf received = payload;
    std::map<std::string, int32_t> channels;
    tovu_packet<std::map<std::string, int32_t>>::pop(payload, channels);
    const bool request = command == "channels";
    std::vector<std::string> linked;
    for (const auto& c : channels) {
        m_log.fmt_verbose("linking plugin %1% (%2%)", c.first, c.second);
        bool has_sip = false;
        {
            tovu::rec_lock l(m_mutex);
            auto it = m_sockets.find(c.first);
            has_sip = it != m_sockets.end() && it->second.sip;
        }
        if (!has_sip) {
            m_log.fmt_verbose(" no plugin");
            continue;
        }
        // The peer picks the number: never the command channel or another
        // socket's channel.
        bool taken = false;
        {
            tovu::rec_lock l(m_mutex);
            taken = m_channel_sinks.count(c.second) != 0;
        }
        if (request && c.second != -1 && (c.second < 1 || taken)) {
            m_log.fmt_verbose("channel %1% refused for %2%", c.second, c.first);
        } else if (request && c.second != -1 && connect_socket_(c.first, c.second) != 0) {
            m_log.fmt_verbose("socket connect failed");
        }
        linked.push_back(c.first);
    }
    if (request) {
        try {
            send_plugin_command("init_ok", received);
        } catch (...) {
            tovu::errlog("plugins").caught("send_plugin_command");
        }
    }
    for (const std::string& name : linked)
        link_socket(name);
}

namespace {

// Takes what is held under key. An entry that is found empty goes, and with
// it the rule that later data queues behind: false then.
template <class Key>
bool take_held(tovu::rec_mutex& mutex, std::map<Key, std::list<netbuf>>& held, const Key& key,
               std::list<netbuf>& out, size_t* bytes) {
    tovu::rec_lock l(mutex);
    auto it = held.find(key);
    if (it == held.end())
        return false;
    if (it->second.empty()) {
        held.erase(it);
        return false;
    }
    out.swap(it->second);
    if (bytes)
        for (const netbuf& b : out)
            *bytes -= size_t(b.size());
    return true;
}

}  // namespace

// Channel data that came before the receiver existed goes first, in order;
// what arrives meanwhile queues behind it until the list is empty.
void session_program_ifc_imp::deliver_held(const std::string& name, int32_t channel,
                                           const tovu_abi::refc_obj<plugin_abi::socket_sink>& sink) {
    for (std::list<netbuf> held; take_held(m_mutex, m_held_channel_data, channel, held, &m_held_bytes);) {
        m_log.fmt_verbose("delivering held data: %1% size:%2%", name, held.size());
        for (const netbuf& b : held)
            guarded_call(m_log, __LINE__, [&] { return sink.get()->received(xapi_in<netbuf>(b)); });
        held.clear();
    }
}

// Texts forwarded before the receiver existed, the same way.
void session_program_ifc_imp::deliver_forwarded(const std::string& name,
                                                const tovu_abi::refc_obj<plugin_abi::socket_sink>& sink) {
    for (std::list<netbuf> held; take_held(m_mutex, m_held_forward_data, name, held, &m_held_forward_bytes);) {
        m_log.fmt_verbose("flushing: %1% size:%2%", name, held.size());
        for (const netbuf& b : held)
            guarded_call(m_log, __LINE__, [&] { return sink.get()->forwarded(xapi_in<netbuf>(b)); });
        held.clear();
    }
}

void session_program_ifc_imp::link_socket(const std::string& name) {
    tovu_abi::refc_obj<plugin_abi::socket_sink> sink;
    int32_t channel = -1;
    {
        tovu::rec_lock l(m_mutex);
        socket_entry& e = m_sockets[name];
        sink = e.sink;
        channel = e.channel;
    }
    if (!sink) {
        m_log.fmt_verbose("unknown cmd: %1%", name);
        return;
    }
    deliver_held(name, channel, sink);
    deliver_forwarded(name, sink);
    guarded_call(m_log, __LINE__, [&] { sink.get()->opened(); });
}

void session_program_ifc_imp::handle_down(netbuf& payload) {
    m_log.fmt_verbose("==> down");
    std::map<std::string, int32_t> names;
    tovu_packet<std::map<std::string, int32_t>>::pop(payload, names);
    for (const auto& n : names) {
        tovu_abi::refc_obj<plugin_abi::socket_sink> sink;
        {
            tovu::rec_lock l(m_mutex);
            socket_entry& e = m_sockets[n.first];
            if (e.channel != 0) {
                m_channel_sinks.erase(e.channel);
                e.channel = -1;
            }
            std::swap(sink, e.sink);
            auto t = m_socket_transports.find(n.first);
            if (t != m_socket_transports.end()) {
                t->second.get()->stop();
                m_socket_transports.erase(t);
            }
        }
        if (sink)
            guarded_call(m_log, __LINE__, [&] { sink.get()->closed(); });
    }
}

void session_program_ifc_imp::update_pin_table() {
    // Queued before the interface was cleared: the session may be gone.
    if (stopped() || !m_session->is_connected())
        return;
    m_log.fmt_verbose("update_pin_table");
    std::set<plugin_req_struct> requests;
    std::set<plugin_accept_struct> accepts;
    std::map<std::string, tovu_abi::refc_obj<plugin_abi::session_plugin_ifc>> to_start;
    std::vector<std::pair<std::string, std::string>> statuses;
    struct pin_call {
        std::string name;
        tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> sip;
        bool accept;
        int32_t version;
    };
    std::vector<pin_call> calls;
    {
        tovu::rec_lock l(m_mutex);
        if (m_stopped)
            return;
        for (auto& entry : m_sockets) {
            const std::string& name = entry.first;
            socket_entry& e = entry.second;
            if (e.sink)
                continue;
            if (!e.sip) {
                m_log.fmt_verbose("sip %1% is null", name);
                continue;
            }
            if (e.started == 0) {
                e.started = 1;
                to_start[name] = e.sip;
            }
            auto requested = m_requested_versions.find(name);
            if (requested == m_requested_versions.end() && !e.want_socket)
                continue;
            auto enabled = m_socket_enabled.find(name);
            if (enabled != m_socket_enabled.end() && !enabled->second) {
                m_log.fmt_verbose("sip %1% socket not enabled", name);
                continue;
            }
            e.want_socket = false;
            m_socket_enabled[name] = true;
            if (requested != m_requested_versions.end()) {
                calls.push_back(pin_call{name, e.sip, true, requested->second});
                m_requested_versions.erase(requested);
            } else {
                calls.push_back(pin_call{name, e.sip, false, 0});
            }
        }
    }
    // The plug-ins are called without this object's lock: they may send on
    // the session, which takes the framework lock, and that lock comes first.
    for (const pin_call& c : calls) {
        plugin_abi::session_plugin_ifc* sip = c.sip.get();
        if (c.accept) {
            plugin_accept_struct a;
            a.name = c.name;
            a.rver = int32_t(guarded_call(m_log, __LINE__, [&] { return sip->init(); }));
            a.ok = guarded_call(m_log, __LINE__, [&] { return sip->accept(uint32_t(c.version)); });
            m_log.fmt_verbose("accepting: %1% (rver:%3% ok: %2%)", c.name, a.ok, c.version);
            accepts.insert(a);
            statuses.emplace_back(c.name, "accepted");
        } else {
            plugin_req_struct r;
            r.name = c.name;
            r.version = int32_t(guarded_call(m_log, __LINE__, [&] { return sip->init(); }));
            m_log.fmt_verbose("requesting: %1%", c.name);
            requests.insert(r);
            statuses.emplace_back(c.name, "requested");
        }
    }
    for (const auto& s : statuses)
        set_plugin_status(s.first, "status", s.second);
    for (const auto& s : to_start) {
        plugin_abi::session_plugin_ifc* sip = s.second.get();
        if (guarded_call(m_log, __LINE__, [&] { return sip->version(); }) > 1) {
            m_log.fmt_verbose("starting: %1%", s.first);
            guarded_call(m_log, __LINE__, [&] { sip->start(); });
        }
    }
    if (!requests.empty()) {
        netbuf b;
        push_req_set(b, requests);
        try {
            send_plugin_command("req", b);
        } catch (...) {
            tovu::errlog("plugins").caught("send_plugin_command");
        }
        m_log.fmt_verbose("sending requesting");
    }
    if (!accepts.empty()) {
        netbuf b;
        push_accept_set(b, accepts);
        try {
            send_plugin_command("accept", b);
        } catch (...) {
            tovu::errlog("plugins").caught("send_plugin_command");
        }
        m_log.fmt_verbose("sending accept");
    }
}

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
        try {
            w.second.set_exception(tovu::exception("closing"));
        } catch (...) {
            // Settled already.
        }
    }
}

// ---------------------------------------------------------------------------
// Plug-in list, preparation and loading

void session_program_ifc_imp::post_pass() {
    program_ptr me = self();
    tovu::object<session> s(m_session);
    tovu::pcall_(get_executor(pool_2), [me, s] { me.get()->plugin_lib_load(); });
}

void session_program_ifc_imp::post_plugin_init() {
    program_ptr me = self();
    tovu::object<session> s(m_session);
    tovu::pcall_(get_executor(pool_0), [me, s] { me.get()->plugin_init(); });
}

void session_program_ifc_imp::publish_status(const plugin_def_ptr& def) {
    static const char* const texts[] = {"",          "downloading", "downloading", "downloading",
                                        "downloading", "extracted",  "loaded",      "invalid"};
    const int a = def->avail;
    if (a > 0 && a < 8)
        set_plugin_status(def->get_name(), "status", texts[a]);
}

int session_program_ifc_imp::find_listed(const std::string& name, int bound) {
    tovu::rec_lock l(m_mutex);
    for (const auto& entry : m_plugin_list) {
        const plugin_def_ptr& p = entry.second;
        if (!name.empty() && p->get_name() != name)
            continue;
        const int a = p->avail;
        if (bound == -1 ? a == 2 : (a > 1 && a <= bound))
            return entry.first;
    }
    return -1;
}

void session_program_ifc_imp::build_plugin_list(const std::vector<std::map<std::string, std::string>>& listed) {
    const tovu::errlog log("prepare_libs");
    {
        tovu::rec_lock l(m_mutex);
        if (m_stopped)
            return;
        if (!m_plugin_list.empty()) {
            l.unlock();
            plugin_lib_load();
            return;
        }
    }
    log.fmt_verbose("query plugins start");
    if (plugin_def::g_use_installed_plugins_only)
        log.fmt_verbose("using installed only plugins");
    std::set<std::string> registered;
    if (plugin_init_impl* host = plugin_host())
        for (const auto& r : host->registry())
            registered.insert(r.name);
    for (std::map<std::string, std::string> props : listed) {
        try {
            kv_map map(props.begin(), props.end());
            log.fmt_verbose("got plugin %1%", plugin_def::get_full_name(map));
            const std::string name = map["name"];
            const std::set<std::string> sockets = plugin_def::channels(map);
            {
                tovu::rec_lock l(m_mutex);
                for (const std::string& s : sockets)
                    m_channel_plugins[s] = name;
            }
            bool on_demand = false;
            {
                tovu::rec_lock l(m_mutex);
                on_demand = m_proxy_waits.count(name) != 0;
            }
            // A plug-in whose handlers wait for it loads when first needed.
            if (!map.count("auto_start") && !on_demand)
                map["auto_start"] = "true";
            plugin_def_ptr def(new plugin_def(map));
            if (registered.count(name))
                def->avail = avail_loaded;
            else if (def->is_installed())
                def->avail = avail_extracted;
            else if (plugin_def::g_use_installed_plugins_only)
                def->avail = avail_invalid;
            else
                def->avail = avail_listed;
            bool seen = false;
            {
                tovu::rec_lock l(m_mutex);
                const int index = int(m_plugin_list.size());
                m_plugin_list[index] = def;
                seen = m_enabled_plugins.count(name) != 0;
            }
            log.fmt_verbose("  available: %1%", int(def->avail));
            if (!seen) {
                publish_status(def);
                bool enabled = false;
                for (const std::string& s : sockets) {
                    std::string v;
                    if (m_state.state_get("app_run." + s, v) && v == "true") {
                        enabled = true;
                        break;
                    }
                }
                tovu::rec_lock l(m_mutex);
                if (!m_enabled_plugins.count(name))
                    m_enabled_plugins[name] = enabled;
            }
        } catch (...) {
            log.fmt_verbose("failed to add plugin to list");
        }
    }
    {
        tovu::rec_lock l(m_mutex);
        m_plugins_ready = true;
    }
    log.fmt_verbose("query plugins done");
    process_plugin_messages(std::string());
    plugin_lib_load();
}

void session_program_ifc_imp::plugin_lib_load() {
    if (stopped())
        return;
    __atomic_add_fetch(&g_plugin_prepare_count, 1, __ATOMIC_SEQ_CST);
    bool idle = find_listed(std::string(), 3) < 0;
    std::map<int, plugin_def_ptr> list;
    std::map<std::string, bool> enabled;
    {
        tovu::rec_lock l(m_mutex);
        list = m_plugin_list;
        enabled = m_enabled_plugins;
    }
    bool changed = false;
    for (auto& entry : list) {
        const plugin_def_ptr p = entry.second;
        const std::string name = p->get_name();
        const bool wanted = enabled.count(name) && enabled[name];
        switch (p->avail) {
            case avail_listed:
                if (p->auto_dl() || wanted) {
                    p->avail = avail_wanted;
                    publish_status(p);
                    changed = true;
                }
                break;
            case avail_wanted:
                if (idle && find_listed(name, 6) < 0) {
                    p->avail = avail_prepare;
                    publish_status(p);
                    changed = true;
                    idle = false;
                }
                break;
            case avail_prepare:
            case avail_downloaded:
                if (!p->preparing) {
                    p->preparing = true;
                    program_ptr me = self();
                    tovu::object<session> s(m_session);
                    tovu::pcall_(get_executor(pool_2), [me, s, p] {
                        const tovu::errlog log("prepare_libs");
                        std::string error;
                        plugin_def_ptr result;
                        try {
                            if (p->download_result == 1) {
                                result = plugin_def::prepare_plugin(p->downloaded.to_string(), false,
                                                                    p->properties, error, true);
                            } else if (p->download_result != 0) {
                                error = p->download_error;
                            } else {
                                result = plugin_def::prepare_plugin(
                                    p->get_plugin_path(get_loc_plugins_resource(), "plugin"), true,
                                    p->properties, error, true);
                                if (!result)
                                    result = plugin_def::prepare_plugin(
                                        p->get_plugin_path(get_loc_plugins(), "plugin"), true,
                                        p->properties, error, false);
                            }
                        } catch (...) {
                            tovu::errlog("plugins").caught("prepare_plugin");
                        }
                        me.get()->prepared(p, result, error);
                    });
                }
                break;
            case avail_extracted:
                if (p->auto_start() || wanted) {
                    bind_library(p);
                    changed = true;
                }
                break;
            default:
                break;
        }
    }
    if (changed)
        post_pass();
}

void session_program_ifc_imp::prepared(const plugin_def_ptr& p, const plugin_def_ptr& result,
                                       const std::string& error) {
    const tovu::errlog log("prepare_libs");
    if (stopped())
        return;
    p->preparing = false;
    bool retry_later = false;
    if (result && result->avail == avail_extracted) {
        log.fmt_verbose("prepared lib %1%", result->get_full_name());
        tovu::rec_lock l(m_mutex);
        p->update_def(*result);
    } else if (p->download_result == -2) {
        p->avail = avail_wanted;
        log.fmt_verbose("retrying %1%", p->get_full_name());
    } else if (p->download_result != 0) {
        log.fmt_verbose("unable to extract plugin %1%", p->get_full_name());
        p->avail = avail_invalid;
    } else if (p->avail == avail_prepare) {
        // Set first: the transfer may end before start_download returns.
        p->avail = avail_downloading;
        try {
            static_cast<downloader*>(m_session)->start_download(p);
            log.fmt_verbose("starting plugin transfer %1%", p->get_full_name());
        } catch (...) {
            log.fmt_verbose("retrying2 %1%", p->get_full_name());
            p->avail = avail_wanted;
            retry_later = true;
        }
    } else {
        log.fmt_verbose("ignoring plugin transfer %1%", p->get_full_name());
    }
    if (p->avail == avail_extracted) {
        // A refusal on the way (a cached copy that failed its check, say)
        // is not the final result.
        try {
            m_state.state_del("plugins." + p->get_name() + ".error");
        } catch (...) {
            tovu::errlog("plugins").caught("state_del");
        }
    } else if (!error.empty()) {
        set_plugin_status(p->get_name(), "error", error);
    }
    publish_status(p);
    if (!retry_later) {
        plugin_lib_load();
        return;
    }
    // No download channel now (the server connection is being made again):
    // the next try waits a moment instead of spinning.
    program_ptr me = self();
    tovu::object<session> s(m_session);
    struct later {
        program_ptr program;
        tovu::object<session> owner;
        void run() { program.get()->plugin_lib_load(); }
    };
    tovu::schedule_task_executor(tovu::relative_time() + k_download_retry_ms, tovu::at_time,
                                 get_executor(pool_2),
                                 tovu::runnable_f<later>::make(new later{me, s}));
}

void session_program_ifc_imp::prepare_download(const plugin_def_ptr& p) {
    if (stopped())
        return;
    const int32_t result = p->download_result;
    if (p->avail != avail_downloading || (result != 1 && result != -1 && result != -2))
        return;
    if (result == 1) {
        p->avail = avail_downloaded;
        post_pass();
        return;
    }
    // Only a broken connection is worth another try, and only a few times:
    // a refused or bad transfer would come back the same for ever.
    const int tries = tovu::atoi(p->properties["_dl_tries_"]) + 1;
    p->properties["_dl_tries_"] = std::to_string(tries);
    if (result == -2 && (p->download_error != "Connection broken" || tries > k_download_retries)) {
        p->avail = avail_invalid;
        set_plugin_status(p->get_name(), "error", p->download_error);
        publish_status(p);
        return;
    }
    p->download_result = 0;
    p->avail = avail_wanted;
    post_pass();
}

void session_program_ifc_imp::bind_library(const plugin_def_ptr& p) {
    const std::string name = p->get_name();
    const std::string full = p->get_full_name();
    loaded_tables& t = loaded();
    tovu_abi::refc_obj<plugin_lib> lib;
    {
        std::lock_guard<std::mutex> g(t.mutex);
        if (t.libs.count(full) || t.names.count(name)) {
            p->avail = avail_loaded;
            return;
        }
        const tovu::errlog log("plugin_lib_load");
        const std::string path = plugin_extracted::library_file(full);
        log.fmt_verbose("loading %1% %2% from %3%", name, p->properties["version"], path);
        try {
            lib = new plugin_lib(path);
        } catch (const tovu::exception& e) {
            log.fmt_verbose("failed to load lib: %1%", description(e));
            p->avail = avail_invalid;
            return;
        } catch (...) {
            log.fmt_verbose("failed to load lib error:");
            p->avail = avail_invalid;
            return;
        }
        t.libs[full] = lib;
        t.names.insert(name);
        p->avail = avail_loaded;
        log.fmt_verbose("calling init %1%", path);
        int result = 1;
        try {
            plugin_init_impl* host = plugin_host();
            result = host ? lib.get()->entry()(host) : 1;
        } catch (...) {
            tovu::errlog("plugins").caught("entry");
        }
        // The library stays in the tables even when its entry failed: it may
        // have registered pieces of itself, so it is neither closed nor run
        // a second time.
        lib.get()->keep_mapped();
        if (result != 0) {
            log.fmt_verbose("failed to init lib");
            p->avail = avail_invalid;
            publish_status(p);
            return;
        }
        log.fmt_verbose("done");
    }
    publish_status(p);
    post_plugin_init();
}

// ---------------------------------------------------------------------------
// Plug-in objects

void session_program_ifc_imp::plugin_init() {
    if (stopped())
        return;
    plugin_init_impl* host = plugin_host();
    const std::vector<plugin_init_impl::registered> registry =
        host ? host->registry() : std::vector<plugin_init_impl::registered>();
    std::string features;
    bool features_read = false;
    for (const auto& r : registry) {
        {
            tovu::rec_lock l(m_mutex);
            if (m_stopped)
                continue;
            if (m_sockets.count(r.name)) {
                m_log.fmt_verbose("plugin %1% already registered", r.name);
                continue;
            }
            m_sockets[r.name];
        }
        tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> sip;
        try {
            m_log.fmt_verbose("plugin init: %1%", r.name);
            sip = r.factory(this);
            {
                tovu::rec_lock l(m_mutex);
                if (m_stopped)
                    continue;
                socket_entry& e = m_sockets[r.name];
                if (e.sip) {
                    m_log.fmt_verbose("plugin sip %1% is valid", r.name);
                    throw tovu::exception("plugin_init");
                }
                e.sip = sip;
            }
            if (!sip)
                throw tovu::exception("plugin_init");
            // Read once for the pass: a configuration read per registered
            // plug-in delays the first request.
            if (!features_read) {
                features = m_session->config()->get("options.features");
                features_read = true;
            }
            if (!features.empty()) {
                m_log.fmt_verbose(" checking features ...");
                std::set<std::string> declared;
                vorqjson::element f;
                plugin::state root(host->root_state());
                if (root.state_get("features." + r.name, f) && f.c_array())
                    for (const auto& item : *f.c_array())
                        if (item.c_string())
                            declared.insert(*item.c_string());
                std::set<std::string> unknown;
                for (const auto& feature : m_session->features(r.name))
                    if (!declared.count(feature.first)) {
                        m_log.fmt_verbose("unknown feature %1%", feature.first);
                        unknown.insert(feature.first);
                    }
                if (!unknown.empty()) {
                    try {
                        m_session->rpc()->co_features_unknown(unknown);
                    } catch (...) {
                        tovu::errlog("plugins").caught("co_features_unknown");
                    }
                }
            }
            m_log.fmt_verbose(" initing ...");
            const uint32_t v = sip.get()->init();
            if (v != 0) {
                m_log.fmt_verbose(" my_rver: %1%", v);
                tovu::rec_lock l(m_mutex);
                if (!m_stopped)
                    m_sockets[r.name].want_socket = true;
            }
            // Handler calls waiting for this plug-in go on.
            std::unique_ptr<tovu::fut<bool>> wait;
            {
                tovu::rec_lock l(m_mutex);
                auto w = m_proxy_waits.find(r.name);
                if (w != m_proxy_waits.end())
                    wait.reset(new tovu::fut<bool>(w->second));
            }
            try {
                if (wait)
                    wait->set(true);
            } catch (...) {
                // Settled already: refused, timed out or ready before.
            }
        } catch (const tovu::exception& e) {
            m_log.fmt_verbose(" error: %1%", description(e));
            if (sip)
                guarded_call(m_log, __LINE__, [&] { sip.get()->stop(); });
        } catch (...) {
            m_log.fmt_verbose(" error: %1%", "na");
            if (sip)
                guarded_call(m_log, __LINE__, [&] { sip.get()->stop(); });
        }
    }
    update_pin_table();
}

// ---------------------------------------------------------------------------
// Routing

// A plug-in that connects its own socket (on a channel of its own, outside
// the negotiation) is never linked: what came for that channel before it
// connected is delivered now, or it would hold back everything after it.
int32_t session_program_ifc_imp::connect_socket(const char* plugin, int32_t socket) {
    const std::string name(plugin ? plugin : "");
    const int32_t result = connect_socket_(name, socket);
    if (result == 0) {
        tovu_abi::refc_obj<plugin_abi::socket_sink> sink;
        {
            tovu::rec_lock l(m_mutex);
            sink = m_sockets[name].sink;
        }
        if (sink) {
            deliver_held(name, socket, sink);
            deliver_forwarded(name, sink);
        }
    }
    return result;
}

int32_t session_program_ifc_imp::connect_socket_(const std::string& name, int32_t socket) {
    m_log.fmt_verbose("socket connect %1%, chan %2%", name, socket);
    tovu_abi::refc_obj<plugin_abi::socket_sink> sink;
    try {
        tovu::object<session_link> l = link();
        tovu_abi::refc_obj<socket_trans_impl> trans(new socket_trans_impl(socket, l));
        tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> sip;
        {
            tovu::rec_lock g(m_mutex);
            auto it = m_sockets.find(name);
            if (m_stopped || it == m_sockets.end() || !it->second.sip) {
                m_log.fmt_verbose(" no plugin");
                throw 0;
            }
            if (it->second.sink) {
                m_log.fmt_verbose(" already connected");
                throw 0;
            }
            sip = it->second.sip;
        }
        sink = guarded_call(m_log, __LINE__, [&] { return sip.get()->create_sink(trans.get()); });
        {
            tovu::rec_lock g(m_mutex);
            auto it = m_sockets.find(name);
            if (m_stopped || it == m_sockets.end())
                throw 0;
            if (it->second.sink) {
                m_log.fmt_verbose("... already connected to %1%", it->second.channel);
                throw 0;
            }
            it->second.channel = socket;
            m_channel_sinks[socket] = sink;
            it->second.sink = sink;
            m_socket_transports[name] = trans;
        }
        set_plugin_status(name, "status", "connected");
        return 0;
    } catch (const tovu::exception& e) {
        m_log.fmt_verbose("error: %1%", description(e));
    } catch (...) {
        tovu::errlog("plugins").caught("connect_socket");
    }
    m_log.fmt_verbose("cannot connect %1%, chan %2%", name, socket);
    if (sink) {
        try {
            sink.get()->closed();
        } catch (...) {
            // Best effort: it is being given up either way.
        }
    }
    return 1;
}

void session_program_ifc_imp::received_channel(int channel, const netbuf& data) {
    tovu_abi::refc_obj<plugin_abi::socket_sink> sink;
    {
        tovu::rec_lock l(m_mutex);
        if (m_stopped)
            return;
        auto held = m_held_channel_data.find(channel);
        auto it = m_channel_sinks.find(channel);
        // Behind data still held for this channel, or without a receiver.
        if (held != m_held_channel_data.end() || it == m_channel_sinks.end() || !it->second) {
            // What a peer can make this side hold is bounded.
            if ((held == m_held_channel_data.end() && m_held_channel_data.size() >= k_held_channels) ||
                m_held_bytes + size_t(data.size()) > k_held_bytes) {
                m_log.fmt_verbose("data for channel %1% without a receiver dropped", channel);
                return;
            }
            m_held_bytes += size_t(data.size());
            m_held_channel_data[channel].push_back(data);
            return;
        }
        sink = it->second;
    }
    guarded_call(m_log, __LINE__, [&] { return sink.get()->received(xapi_in<netbuf>(data)); });
}

void session_program_ifc_imp::forward_to_socket(const std::string& socket, const netbuf& data) {
    tovu_abi::refc_obj<plugin_abi::socket_sink> sink;
    {
        tovu::rec_lock l(m_mutex);
        auto it = m_sockets.find(socket);
        // Behind texts still held for this socket, or without a receiver.
        auto held = m_held_forward_data.find(socket);
        if (held != m_held_forward_data.end() || it == m_sockets.end() || !it->second.sink) {
            // The peer names the socket ("fwd_cmd"): what it can make this
            // side hold is bounded as channel data is.
            if ((held == m_held_forward_data.end() && m_held_forward_data.size() >= k_held_channels) ||
                m_held_forward_bytes + size_t(data.size()) > k_held_bytes) {
                m_log.fmt_verbose("forwarded text without a receiver dropped");
                return;
            }
            m_held_forward_bytes += size_t(data.size());
            m_held_forward_data[socket].push_back(data);
            return;
        }
        sink = it->second.sink;
    }
    guarded_call(m_log, __LINE__, [&] { return sink.get()->forwarded(xapi_in<netbuf>(data)); });
}

// The peer's platform line opens the legacy socket, which no negotiation
// links: what the peer's socket sent after the line (held while this waited
// its turn) follows it once the socket is open.
void session_program_ifc_imp::connect_sysinfo(const std::string& text) {
    netbuf init = text_buffer(text);
    tovu_packet<std::string>::push(init, std::string("init"));
    bool queued = false;
    {
        tovu::rec_lock l(m_mutex);
        auto it = m_sockets.find("sysinfo");
        if (!m_stopped && (it == m_sockets.end() || !it->second.sink)) {
            m_held_forward_bytes += size_t(init.size());
            m_held_forward_data["sysinfo"].push_front(init);
            queued = true;
        }
    }
    if (!queued) {
        forward_to_socket("sysinfo", init);
        return;
    }
    const bool connected = connect_socket_("sysinfo", 23) == 0;
    tovu_abi::refc_obj<plugin_abi::socket_sink> sink;
    {
        tovu::rec_lock l(m_mutex);
        auto it = m_sockets.find("sysinfo");
        if (it != m_sockets.end())
            sink = it->second.sink;
    }
    if (!sink)
        return;
    if (connected)
        guarded_call(m_log, __LINE__, [&] { sink.get()->opened(); });
    deliver_forwarded("sysinfo", sink);
}

void session_program_ifc_imp::set_remote_calls(const std::map<std::string, std::string>& calls) {
    tovu::rec_lock l(m_mutex);
    m_remote_calls = calls;
}

bool session_program_ifc_imp::peer_has_remote_call(const std::string& name) {
    tovu::rec_lock l(m_mutex);
    return m_peer_remote_calls.count(name) != 0;
}

std::string session_program_ifc_imp::local_remote_call_path(const std::string& name) {
    tovu::rec_lock l(m_mutex);
    auto it = m_remote_calls.find(name);
    return it == m_remote_calls.end() ? std::string() : it->second;
}

void session_program_ifc_imp::complete_call(uint64_t id, const netbuf* answer, const std::string* error) {
    tovu::fut<netbuf> f;
    {
        tovu::rec_lock l(m_mutex);
        auto it = m_calls.find(id);
        if (it == m_calls.end())
            return;
        f = it->second;
        m_calls.erase(it);
    }
    try {
        if (error)
            f.set_exception(tovu::exception(*error));
        else if (!answer || answer->empty())
            f.set_exception(tovu::exception());
        else
            f.set(*answer);
    } catch (...) {
        // A future already settled keeps what it has.
    }
}

void session_program_ifc_imp::fail_calls(const std::string& text) {
    std::map<uint64_t, tovu::fut<netbuf>> taken;
    {
        tovu::rec_lock l(m_mutex);
        taken.swap(m_calls);
    }
    for (auto& c : taken) {
        try {
            c.second.set_exception(tovu::exception(text));
        } catch (...) {
            // A future already settled keeps what it has.
        }
    }
}

void session_program_ifc_imp::install_session_hooks() {
    const auto manage = [this](const char* name, plugin_abi::callback_ifc* hook, bool add) {
        callback_manage(xapi_in<std::string>(std::string(name)), hook, add);
    };
    tovu_abi::refc_obj<plugin_abi::callback_ifc> old, chat;
    {
        tovu::rec_lock l(m_mutex);
        if (m_stopped)
            return;
        std::swap(old, m_recording_hook);
    }
    if (old)
        for (const char* name : {"rec.data", "rec.clear", "rec.resend"})
            manage(name, old.get(), false);
    const configuration_ptr config = m_session->config();
    const auto option_set = [this](const char* key) {
        long long n = 0;
        return m_state.state_get(key, n) && n == 1;
    };
    {
        tovu::rec_lock l(m_mutex);
        if (!m_chat_hook && option_set("options.send_chat_live")) {
            m_log.fmt_verbose("installing chat transcript hook");
            chat = m_chat_hook = make_chat_transcript(m_session);
        }
    }
    if (chat)
        manage("chat.live", chat.get(), true);
    if (!option_set("options.send_rec_data"))
        return;
    std::string host, domain;
    xstd::get_hostname(host, domain);
    std::map<std::string, std::string> fields{
        {"MAJOR_VERSION", "1"},
        {"MINOR_VERSION", "3"},
        {"MODULE", "Velmora"},
        {"TIME", std::to_string(tovu::absolute_time_t())},
        {"HOST", host},
        {"HOSTNAME", domain + "\\" + host},
        {"LOCATION", config->get("type")},
        {"GRID", config->get("session_params.grid_id")},
        {"SESSION", config->get("session_params.sid_string")},
        {"VORQUSER", config->get("session_params.username")},
        {"CODE", config->get("session_params.code")}};
    m_log.fmt_verbose("installing recording hook");
    tovu_abi::refc_obj<plugin_abi::callback_ifc> hook = make_post_rec_data(m_session);
    {
        tovu::rec_lock l(m_mutex);
        m_recording_hook = hook;
    }
    for (const char* name : {"rec.data", "rec.clear", "rec.resend"})
        manage(name, hook.get(), true);
    post_rec_header(hook.get(), fields);
}

void session_program_ifc_imp::install_remote_calls() {
    tovu_abi::refc_obj<plugin::state_callback_proxy> old;
    std::map<std::string, std::string> calls;
    {
        tovu::rec_lock l(m_mutex);
        std::swap(old, m_remote_call_handler);
        calls = m_remote_calls;
    }
    try {
        if (old)
            old.get()->state_callback_clear();
    } catch (...) {
        // Best effort: it is being given up either way.
    }
    old = tovu_abi::refc_obj<plugin::state_callback_proxy>();
    try {
        fail_calls("clearing");
    } catch (...) {
        // Best effort: it is being given up either way.
    }
    tovu_abi::refc_obj<plugin::state_callback_proxy> handler(new remote_call_callbacks(self()));
    handler.get()->state_init(m_state.node());
    for (const auto& c : calls)
        handler.get()->state_callback_add(c.first);
    tovu::rec_lock l(m_mutex);
    if (m_stopped) {
        l.unlock();
        handler.get()->state_callback_clear();
        return;
    }
    m_remote_call_handler = handler;
}

void session_program_ifc_imp::call_remote(const std::string& name, const vorqjson::element& args,
                                          const tovu::fut<vorqjson::element>& result) {
    netbuf message;
    args.push(message);
    tovu_packet<std::string>::push(message, name);
    tovu::fut<netbuf> reply;
    {
        tovu::rec_lock l(m_mutex);
        const uint64_t id = m_next_call++;
        m_calls.emplace(id, reply);
        tovu_packet<unsigned long long>::push(message, id);
    }
    tovu_packet<std::string>::push(message, std::string("q"));
    netbuf full = text_buffer("remote_call");
    full.append(message);
    link()->send(-1, full);
    tovu::fut<tovu::pcatch_t<netbuf>> caught = tovu::pcatch(tovu::executor::immediate, reply);
    tovu::pcall_(tovu::executor::immediate, [result](tovu::pcatch_t<netbuf>& outcome) {
        try {
            if (outcome.is2()) {
                result.set_exception(outcome.get2());
                return;
            }
            netbuf b = outcome.get1();
            vorqjson::element e;
            e.pop(b, true);
            result.set(e);
        } catch (const tovu::exception&) {
            try {
                result.set_exception(tovu::exception("unwrap"));
            } catch (...) {
                // A future already settled keeps what it has.
            }
        }
    }, caught);
}

namespace {

void send_remote_reply(session* s, unsigned long long id, const vorqjson::element* value,
                       const std::string* error) {
    try {
        tovu::object<session_link> link = s->channel();
        if (!link)
            return;
        // An error goes first with its text; the plain reply without a
        // value follows for peers that know only that form (the second one
        // finds no pending call at a peer that took the first).
        if (error) {
            netbuf e = text_buffer("remote_call");
            netbuf body;
            tovu_packet<std::string>::push(body, *error);
            tovu_packet<unsigned long long>::push(body, id);
            tovu_packet<std::string>::push(body, std::string("e"));
            e.append(body);
            link->send(-1, e);
        }
        netbuf body;
        if (value)
            value->push(body);
        tovu_packet<unsigned long long>::push(body, id);
        tovu_packet<std::string>::push(body, std::string("r"));
        netbuf r = text_buffer("remote_call");
        r.append(body);
        link->send(-1, r);
    } catch (...) {
        tovu::errlog("plugins").caught("remote reply");
    }
}

}  // namespace

void session_program_ifc_imp::remote_call(const std::string& text) {
    if (text.size() < 11)
        return;
    netbuf b = text_buffer(text.substr(11));
    std::string kind;
    try {
        tovu_packet<std::string>::pop(b, kind);
    } catch (...) {
        return;
    }
    if (kind == "q") {
        unsigned long long id = 0;
        try {
            tovu_packet<unsigned long long>::pop(b, id);
        } catch (...) {
            return;
        }
        try {
            std::string name;
            tovu_packet<std::string>::pop(b, name);
            const std::string path = local_remote_call_path(name);
            if (path.empty())
                throw tovu::exception("remote_call");
            vorqjson::element args;
            args.pop(b, true);
            tovu::fut<vorqjson::element> f = m_state.state_callback_invoke(path, args, false);
            tovu::object<session> s(m_session);
            tovu::fut<tovu::pcatch_t<vorqjson::element>> caught = tovu::pcatch(tovu::executor::immediate, f);
            tovu::pcall_(tovu::executor::immediate, [s, id](tovu::pcatch_t<vorqjson::element>& outcome) {
                if (outcome.is1()) {
                    send_remote_reply(s.get(), id, &outcome.get1(), nullptr);
                } else {
                    const std::string text = outcome.get2().description();
                    send_remote_reply(s.get(), id, nullptr, &text);
                }
            }, caught);
        } catch (...) {
            m_log.fmt_verbose("remote call %1% error", id);
            send_remote_reply(m_session, id, nullptr, nullptr);
        }
    } else if (kind == "r") {
        try {
            unsigned long long id = 0;
            tovu_packet<unsigned long long>::pop(b, id);
            complete_call(id, &b, nullptr);
        } catch (...) {
            tovu::errlog("plugins").caught("complete_call");
        }
    } else if (kind == "e") {
        try {
            unsigned long long id = 0;
            std::string error;
            tovu_packet<unsigned long long>::pop(b, id);
            tovu_packet<std::string>::pop(b, error);
            complete_call(id, nullptr, &error);
        } catch (...) {
            tovu::errlog("plugins").caught("complete_call");
        }
    } else if (kind == "c") {
        try {
            netbuf packed;
            tovu_packet<netbuf>::pop(b, packed);
            std::set<std::string> names;
            tovu_packet<std::set<std::string>>::pop(packed, names);
            std::string joined;
            for (const std::string& n : names)
                joined += (joined.empty() ? "" : ",") + n;
            {
                tovu::rec_lock l(m_mutex);
                m_peer_remote_calls = names;
            }
            m_log.fmt_verbose("remote calls: %1%", joined);
        } catch (...) {
            tovu::errlog("plugins").caught("remote calls");
        }
    }
}

}  // namespace velmora

// ---------------------------------------------------------------------------
// The session's manager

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
