// Receivers that only count bytes, for the transport benchmarks: of a packet
// transport, and of sub-channel 1 of a reliable channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "rpt_safe_channel.h"
#include "rpt_transport.h"

class message_counter : public rptTransportSink {
public:
    void received(const netbuf& buf) override { bytes += buf.size(); }
    void broken() override {}
    void queue_empty() override {}
    std::atomic<int64_t> bytes{0};
};

struct counting_session : tovu::rptSafeChannelSink {
    void received(const netbuf&) override {}
    void received_channel(int channel, netbuf& payload) override {
        if (channel == 1)
            bytes += payload.size();
    }
    void channel_status(const std::string& s) override {
        if (s == "session_connect")
            connected = true;
    }
    void queue_empty() override {}
    void channel_reinit() override {}
    std::atomic<int64_t> bytes{0};
    std::atomic<bool> connected{false};
};
