#include "tovu-rpt/net/tovu-conn-velmora.h"

#include <cstdlib>
#include <string>

#include "tovu-rpt/framework_lock.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/rpt_channel.h"

namespace tovu {

namespace {

const errlog g_disconnect_log("tovu::rptPacket::disconnect");

struct packet_event {
    object<rptTransportSink> sink;
    int kind;  // 0 a message, 1 the break
    netbuf data;

    void run() {
        if (kind == 0)
            sink->received(data);
        else
            sink->broken();
    }
};

// The length line as the framework's stringify of an int reads it: optional
// sign and digits; anything else (or nothing) reads as 0.
long long read_length(const std::string& line) {
    size_t i = 0;
    bool negative = false;
    if (i < line.size() && (line[i] == '-' || line[i] == '+'))
        negative = line[i++] == '-';
    long long value = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        value = value * 10 + (line[i] - '0');
        if (value > 0x7FFFFFFFLL)
            return negative ? -1 : 0x80000000LL;
    }
    return negative ? -value : value;
}

}  // namespace

// Messages are handed on one at a time in cut order, whatever the threads of
// the given executor (a scheduler pool may run two posts at once).
rptPacket::rptPacket(executor exe) : m_exe(exe) {}

rptPacket::~rptPacket() = default;

netbuf rptPacket::frame(const netbuf& message) {
    netbuf out(message);
    out.prepend(std::to_string(message.size()) + "\n");
    return out;
}

void rptPacket::set_sink(object<rptTransportSink> sink) {
    framework_lock lock;
    m_sink = std::move(sink);
}

void rptPacket::start(object<rptTransport> transport) {
    channel_ends::attach(m_transport, std::move(transport), m_pending);
}

void rptPacket::send(const netbuf& message) { channel_ends::send_or_hold(m_transport, m_pending, frame(message)); }

void rptPacket::post_(int kind, const netbuf& data, const object<rptTransportSink>& sink) {
    m_exe.execute(runnable_f<packet_event>::make(new packet_event{sink, kind, data}));
}

void rptPacket::disconnect() {
    g_disconnect_log.fmt_verbose("disconnect");
    object<rptTransportSink> sink = channel_ends::detach(m_transport, m_sink);
    if (sink)
        post_(1, netbuf(), sink);
}

void rptPacket::broken() { disconnect(); }

void rptPacket::queue_empty() {}

void rptPacket::no_delay() {
    try {
        object<rptTransport> transport;
        {
            framework_lock lock;
            transport = m_transport;
        }
        transport->no_delay();
    } catch (...) {
        g_disconnect_log.caught("no_delay");
    }
}

int64_t rptPacket::last_received() {
    object<rptTransport> transport;
    {
        framework_lock lock;
        transport = m_transport;
    }
    return transport->last_received();
}

void rptPacket::ioctl(const std::string& request, std::string& answer) {
    object<rptTransport> transport;
    {
        framework_lock lock;
        transport = m_transport;
    }
    transport->ioctl(request, answer);
}

void rptPacket::received(const netbuf& bytes) {
    bool failed = false;
    {
        framework_lock lock;
        m_rx.append(bytes);
        while (m_sink) {
            const int eol = m_rx.find('\n', 20);
            if (eol < 0) {
                // A length line is at most 19 bytes; more without a line
                // feed can never become one.
                failed = m_rx.size() >= 20;
                break;
            }
            std::string line;
            if (eol > 0) {
                netbuf head(m_rx, 0, eol);
                line = head.to_string();
            }
            if (line == "OK") {
                m_rx.erase_front(eol + 1);
                continue;
            }
            const long long length = read_length(line);
            if (length < 0 || length > rpt_packet_max_message) {
                failed = true;
                break;
            }
            if (static_cast<long long>(m_rx.size()) - (eol + 1) < length)
                break;
            netbuf message(m_rx, eol + 1, static_cast<int>(length));
            m_rx.erase_front(eol + 1 + static_cast<int>(length));
            post_(0, message, m_sink);
        }
    }
    if (failed)
        disconnect();
}

}  // namespace tovu
