#include "tovu-rpt/net/rpt_channel.h"

#include <algorithm>
#include <limits>

#include "tovu-rpt/framework_lock.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/tovu_packet.h"

namespace tovu {

namespace {

const errlog g_stop_log("tovu::rptChannel::stop");

void push_be32(netbuf& dst, uint32_t n) {
    char* p = dst.allocate_front(4);
    p[0] = char(n >> 24);
    p[1] = char(n >> 16);
    p[2] = char(n >> 8);
    p[3] = char(n);
}

thread_local rptChannel* t_delivering = nullptr;

// Marks this thread as delivering for a channel while a sink call runs.
class delivering_scope {
public:
    explicit delivering_scope(rptChannel* c) : m_previous(t_delivering) { t_delivering = c; }
    ~delivering_scope() { t_delivering = m_previous; }
    delivering_scope(const delivering_scope&) = delete;
    delivering_scope& operator=(const delivering_scope&) = delete;

private:
    rptChannel* m_previous;
};

}  // namespace

rptChannel* rptChannel::delivering() { return t_delivering; }

namespace channel_ends {

void attach(object<rptTransport>& slot, object<rptTransport> transport, netbuf& pending) {
    framework_lock lock;
    slot = std::move(transport);
    if (!pending.empty() && slot) {
        netbuf all;
        all.swap(pending);
        slot->send(all);
    }
}

void send_or_hold(object<rptTransport>& slot, netbuf& pending, const netbuf& bytes) {
    framework_lock lock;
    if (slot)
        slot->send(bytes);
    else
        pending.append(bytes);
}

}  // namespace channel_ends

rptChannel::rptChannel(object<rptChannelSink> sink) : m_sink(std::move(sink)) {}

rptChannel::~rptChannel() = default;

netbuf rptChannel::frame(int channel, const netbuf& payload, bool vint) {
    netbuf out(payload);
    tovu_packet<int>::push(out, channel);
    const int length = out.size();
    if (length > rpt_channel_max_frame)
        throw exception::function("send");
    if (vint)
        vint_push(out, static_cast<unsigned long long>(length), false);
    else
        push_be32(out, static_cast<uint32_t>(length));
    return out;
}

void rptChannel::start(object<rptTransport> transport) {
    channel_ends::attach(m_transport, std::move(transport), m_pending);
}

void rptChannel::write_(const netbuf& bytes) { channel_ends::send_or_hold(m_transport, m_pending, bytes); }

void rptChannel::send(int channel, const netbuf& payload) {
    framework_lock lock;
    write_(frame(channel, payload, vint_lengths));
}

void rptChannel::send(const netbuf& raw) { write_(raw); }

void rptChannel::stop() {
    object<rptChannelSink> sink = channel_ends::detach(m_transport, m_sink);
    if (sink) {
        g_stop_log.fmt_verbose("calling broken");
        delivering_scope scope(this);
        sink->broken();
    }
}

void rptChannel::broken() { stop(); }

void rptChannel::queue_empty() {
    object<rptChannelSink> sink = m_sink;
    if (sink) {
        delivering_scope scope(this);
        sink->queue_empty();
    }
}

void rptChannel::received(const netbuf& bytes) {
    bool failed = false;
    {
        framework_lock lock;
        delivering_scope scope(this);
        try {
            if (m_mode == 1) {
                if (m_sink) {
                    object<rptChannelSink> sink = m_sink;
                    sink->received(bytes);
                }
                return;
            }
            m_rx.append(bytes);
            if (m_mode == 0) {
                if (m_rx.size() < 4)
                    return;
                netbuf head(m_rx, 0, 4);
                if (head.compare("RFB ", 4) == 0) {
                    m_mode = 1;
                    netbuf all;
                    all.swap(m_rx);
                    if (m_sink) {
                        object<rptChannelSink> sink = m_sink;
                        sink->received(all);
                    }
                    return;
                }
                m_mode = 2;
            }
            cut_frames_();
        } catch (const std::exception& e) {
            g_stop_log.fmt_verbose("receive failed: %1%", e.what());
            failed = true;
        } catch (...) {
            failed = true;
        }
    }
    if (failed)
        stop();
}

namespace {

// The frame length at the front of the have bytes at b (at most ten) and
// the bytes it takes; false while incomplete, as vint_read_front reads it.
bool parse_length(const unsigned char* b, int have, bool vint, unsigned long long& length, int& head) {
    if (have < (vint ? 1 : 4))
        return false;
    if (!vint) {
        length = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
        head = 4;
        return true;
    }
    length = 0;
    for (int i = 0; i < have; ++i) {
        length |= (unsigned long long)(b[i] & 0x7f) << (7 * i);
        if (!(b[i] & 0x80)) {
            head = i + 1;
            return true;
        }
    }
    if (have == 10)
        throw exception::function("vint_read_front");
    return false;
}

// parse_length on a copy of the front of rx.
bool read_length(const netbuf& rx, bool vint, unsigned long long& length, int& head) {
    unsigned char b[10];
    const int have = std::min(rx.size(), vint ? 10 : 4);
    rx.copy_front(b, have);
    return parse_length(b, have, vint, length, head);
}

// A whole frame inside the first run of rx, read in place: the body's range
// without the sub-channel number, which goes to channel. False when the
// frame is not all there, spans runs or is not well formed; the general
// path then reads it (and fails it the same way).
bool frame_in_place(const netbuf& rx, bool vint, int& channel, int& head, int& body, int& total) {
    const char* run;
    int avail = 0;
    rx.front(run, avail, 0);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(run);
    unsigned long long length = 0;
    if (avail < 10 || !parse_length(p, 10, vint, length, head) ||
        length > static_cast<unsigned long long>(rpt_channel_max_frame) ||
        static_cast<unsigned long long>(avail - head) < length)
        return false;
    int64_t value = 0;
    size_t used = 0;
    if (!tovu_packet_detail::peek_signed_back(p + head, size_t(length), int(sizeof(int)),
                                              uint64_t(std::numeric_limits<int>::max()), value, used))
        return false;
    channel = int(value);
    body = int(length) - int(used);
    total = head + int(length);
    return true;
}

}  // namespace

void rptChannel::cut_frames_() {
    if (!m_sink)
        return;
    // One handle keeps the sink alive through every frame of this buffer; a
    // handle per frame would cost two rounds through the registry's lock.
    // A sink that stops the channel empties m_sink, which ends the loop.
    const object<rptChannelSink> held = m_sink;
    rptChannelSink* const sink = held.get();
    while (m_sink) {
        int channel = 0, head = 0, body_size = 0, total = 0;
        if (frame_in_place(m_rx, vint_lengths, channel, head, body_size, total)) {
            netbuf body(m_rx, head, body_size);
            m_rx.erase_front(total);
            sink->received_channel(channel, body);
            continue;
        }
        unsigned long long length = 0;
        if (!read_length(m_rx, vint_lengths, length, head))
            return;
        // Checked before any arithmetic with it: a peer's length must not
        // reach the 32-bit buffer sizes.
        if (length > static_cast<unsigned long long>(rpt_channel_max_frame))
            throw exception::function("received");
        if (static_cast<unsigned long long>(m_rx.size() - head) < length)
            return;
        netbuf body(m_rx, head, static_cast<int>(length));
        m_rx.erase_front(head + static_cast<int>(length));
        tovu_packet<int>::pop(body, channel);
        if (!m_sink)
            return;
        sink->received_channel(channel, body);
    }
}

}  // namespace tovu
