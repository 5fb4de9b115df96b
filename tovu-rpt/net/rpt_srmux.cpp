#include "tovu-rpt/net/rpt_srmux.h"

#include <utility>
#include <vector>

#include "tovu-rpt/framework_lock.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/rpt_channel.h"

namespace tovu {

namespace {

const errlog g_disconnect_log("tovu::rptSRMux::disconnect");
const errlog g_log("rptSRMux");

}  // namespace

rptSRMuxSink::~rptSRMuxSink() = default;

rptSRMux::srmux_transport::srmux_transport(object<rptSRMux> owner, long long channel, std::string name)
    : owner(std::move(owner)), channel(channel), name(std::move(name)) {}

// The channel stays open and registered: only the whole session mux closes.
rptSRMux::srmux_transport::~srmux_transport() = default;

void rptSRMux::srmux_transport::send(const netbuf& data) { owner->mux_()->send(channel, data, false); }

void rptSRMux::srmux_transport::disconnect() { owner->disconnect(); }

void rptSRMux::srmux_transport::set_sink(object<rptTransportSink> sink) {
    framework_lock lock;
    owner->channels[channel] = std::move(sink);
}

void rptSRMux::srmux_transport::no_delay() { owner->mux_()->no_delay(); }

int64_t rptSRMux::srmux_transport::last_received() { return owner->mux_()->last_received(); }

void rptSRMux::srmux_transport::ioctl(const std::string& request, std::string& answer) {
    owner->mux_()->ioctl(request, answer);
}

rptSRMux::rptSRMux() = default;
rptSRMux::~rptSRMux() = default;

bool rptSRMux::start_and_wait(long timeout_seconds, executor exe, AutoTransport& transports,
                              object<rpcWrapperSink> rpc_sink, bool georeconnect, std::string original_target,
                              std::string target, std::string additional_target, std::string packed_keys) {
    object<rptSRMux> self(this);
    object<rptMux> m(new rptMux(object<rptMuxSink>(self.get()), std::move(original_target), std::move(target),
                                std::move(additional_target), std::move(packed_keys), xstd::storage_user, "Velmora"));
    if (georeconnect)
        m->allow_georeconnect();
    {
        framework_lock lock;
        if (sink)
            m->allow_servicereconnect("Velmora", true);
    }
    object<rptTransport> transport;
    try {
        transport = transports.get_next(object<rptTransportSink>(m.get()), false, AutoTransport::default_timeout,
                                        &type, &description, &info);
        m->start_and_wait(transport, timeout_seconds, transports.get_ssl_mode());
    } catch (...) {
        // The multiplexer holds this object as its sink: break that cycle.
        m->disconnect();
        throw;
    }

    framework_lock lock;
    mux = m;
    packet = object<rptPacket>(new rptPacket(exe));
    rpc = object<rpcWrapper>(new rpcWrapper(object<rptTransport>(packet.get()), std::move(rpc_sink)));
    packet->set_sink(object<rptTransportSink>(rpc.get()));
    packet->start(get_transport("VORQRPC", object<rptTransportSink>(packet.get()), true));
    return true;
}

object<rptMux> rptSRMux::mux_() {
    framework_lock lock;
    object<rptMux> m = mux;
    m.get();
    return m;
}

object<rptTransport> rptSRMux::get_transport(const std::string& name, object<rptTransportSink> channel_sink,
                                             bool secure) {
    framework_lock lock;
    const long long number = mux_()->open_channel(name, secure);
    object<rptTransport> t(new srmux_transport(object<rptSRMux>(this), number, name));
    t->set_sink(std::move(channel_sink));
    return t;
}

object<rptTransport> rptSRMux::get_session_transport(object<rptTransportSink> channel_sink) {
    return get_transport("VORQL2", std::move(channel_sink), false);
}

object<rptTransport> rptSRMux::get_msg_transport(object<rptTransportSink> channel_sink) {
    return get_transport("VORQMSG", std::move(channel_sink), true);
}

object<SRDownloader> rptSRMux::create_downloader(object<SRDownloaderSink> downloads) {
    object<SRDownloader> d(new SRDownloader());
    object<rptTransport> t = get_transport("PLUGINS", object<rptTransportSink>(d.get()), false);
    d->init(std::move(downloads), t);
    return d;
}

std::map<std::string, std::string> rptSRMux::get_info() const {
    framework_lock lock;
    std::map<std::string, std::string> out = info;
    out["type"] = type;
    out["description"] = description;
    return out;
}

void rptSRMux::ioctl(const std::string& name, std::string& value) { mux_()->ioctl(name, value); }

std::string rptSRMux::get_server() {
    framework_lock lock;
    return mux ? mux->get_server() : std::string();
}

object<rpcWrapper> rptSRMux::get_rpc() {
    framework_lock lock;
    return rpc;
}

std::map<long long, object<rptTransportSink>> rptSRMux::sinks_() {
    std::map<long long, object<rptTransportSink>> out;
    for (const auto& c : channels)
        if (c.second)
            out.insert(c);
    return out;
}

void rptSRMux::disconnect() {
    g_disconnect_log.fmt_verbose("disconnect");
    refc_obj<rptSRMuxSink> owner;
    {
        framework_lock lock;
        packet = object<rptPacket>();
        rpc = object<rpcWrapper>();
        std::swap(owner, sink);
        // A std::map walks in ascending channel order.
        std::map<long long, object<rptTransportSink>> ended = sinks_();
        channels.clear();
        if (mux) {
            object<rptMux> m;
            m.swap(mux);
            m->disconnect();
        }
        for (auto& c : ended)
            c.second->broken();
    }
}

void rptSRMux::broken() { disconnect(); }

void rptSRMux::channel_error(long long, std::string text) {
    g_log.fmt_verbose("channel error: %1%", text);
    broken();
}

void rptSRMux::channel_closed(long long) { broken(); }

void rptSRMux::received(long long channel, netbuf& data) {
    object<rptTransportSink> to;
    {
        framework_lock lock;
        auto at = channels.find(channel);
        if (at == channels.end() || !at->second)
            return;
        to = at->second;
    }
    to->received(data);
}

void rptSRMux::queue_empty() {
    framework_lock lock;
    for (auto& c : sinks_())
        c.second->queue_empty();
}

void rptSRMux::pong(const netbuf&) {}

void rptSRMux::packet_timing(int, long) {}

void rptSRMux::service_address(const std::string& address, const std::string& ports, int& service_here) {
    refc_obj<rptSRMuxSink> owner;
    {
        framework_lock lock;
        std::swap(owner, sink);
    }
    owner->service_address(address, ports, service_here);
}

}  // namespace tovu
