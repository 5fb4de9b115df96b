// The framed channel: numbered sub-channel frames over one packet transport.
//
// A frame is a length (4 bytes big-endian, or a varint once the reliable
// channel switches vint_lengths on), the payload, and the sub-channel as a
// trailing tovu_packet int. A peer whose stream starts with "RFB " is passed
// through raw for the channel's life.
#pragma once

#include <cstdint>

#include "tovu-rpt/framework_lock.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/net/rpt_transport.h"
#include "tovu-rpt/threads.h"

namespace tovu {

// The ends of a channel layer that holds one transport below and keeps
// what is sent before start, shared by the framings here.
namespace channel_ends {

// Installs the transport and flushes what was held, in one send.
void attach(object<rptTransport>& slot, object<rptTransport> transport, netbuf& pending);
// Sends on the transport, or holds the bytes while there is none.
void send_or_hold(object<rptTransport>& slot, netbuf& pending, const netbuf& bytes);
// Takes transport and sink out under the framework lock, then ends the
// transport (errors swallowed); the caller tells the returned sink.
template <class Sink>
object<Sink> detach(object<rptTransport>& slot, object<Sink>& sink) {
    object<rptTransport> transport;
    object<Sink> old;
    {
        framework_lock lock;
        transport.swap(slot);
        old.swap(sink);
    }
    if (transport) {
        try {
            transport->disconnect();
        } catch (...) {
            // Best effort: it is being given up either way.
        }
    }
    return old;
}

}  // namespace channel_ends

class rptChannelSink : public rptTransportSink {
public:
    virtual void received_channel(int channel, netbuf& payload) = 0;
};

// Largest frame body either side sends or accepts, in both length forms.
constexpr int rpt_channel_max_frame = 0xFFFFFF;

class rptChannel : public rptTransportSink {
public:
    explicit rptChannel(object<rptChannelSink> sink);
    ~rptChannel() override;

    void start(object<rptTransport> transport);
    // Throws "send" for a payload the peer would refuse as too long.
    void send(int channel, const netbuf& payload);
    // Raw bytes, unframed (a pass-through peer).
    void send(const netbuf& raw);
    void stop();

    void received(const netbuf& bytes) override;
    void broken() override;
    void queue_empty() override;

    // Written by the reliable channel; read anew for every frame.
    bool vint_lengths = false;

    // The channel whose sink is being called on this thread, or null.
    static rptChannel* delivering();

    // The frame bytes of one message, as send puts them on the wire.
    static netbuf frame(int channel, const netbuf& payload, bool vint_lengths);

private:
    void write_(const netbuf& bytes);
    void cut_frames_();

    object<rptTransport> m_transport;
    object<rptChannelSink> m_sink;
    netbuf m_rx;
    netbuf m_pending;
    int32_t m_mode = 0;  // 0 undecided, 1 raw, 2 framed
};

}  // namespace tovu
