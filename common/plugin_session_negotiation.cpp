// The negotiation with the peer of which plug-ins run over which numbered
// sockets: the "module_plugin_" commands, their wire records and the socket
// table update that answers them.
#include "common/abi_guard.h"
#include "common/plugin_session_internal.h"
#include "common/session.h"
#include "tovu-rpt/tovu_packet.h"

namespace velmora {

namespace {

std::atomic<int32_t> g_channel_counter{0};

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
}  // namespace velmora
