// The plug-ins' sockets and what reaches them: the connecting of a socket,
// channel data and forwarded texts, held while a socket has no receiver.
#include "common/abi_guard.h"
#include "common/plugin_session_internal.h"
#include "common/session.h"
#include "tovu-rpt/tovu_packet.h"

namespace velmora {

namespace {

// Channel data held for sockets without a receiver: channels and bytes.
const size_t k_held_channels = 64;
const size_t k_held_bytes = 64u << 20;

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
}  // namespace velmora
