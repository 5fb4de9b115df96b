// Receivers that only count bytes, for the transport benchmarks: of a packet
// transport, and of sub-channel 1 of a reliable channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tovu-rpt/net/rpt_safe_channel.h"
#include "tovu-rpt/net/rpt_transport.h"

class message_counter : public rptTransportSink {
public:
    message_counter() : m_total(&bytes) {}
    // Counts into a total kept elsewhere, such as memory another process reads.
    explicit message_counter(std::atomic<int64_t>* total) : m_total(total) {}
    void received(const netbuf& buf) override { *m_total += buf.size(); }
    void broken() override {}
    void queue_empty() override {}
    std::atomic<int64_t> bytes{0};

private:
    std::atomic<int64_t>* m_total;
};

class counting_session : public tovu::rptSafeChannelSink {
public:
    counting_session() : m_bytes(&bytes), m_connected(&connected) {}
    // Also reports into values kept elsewhere, such as memory another process reads.
    counting_session(std::atomic<int64_t>* bytes_total, std::atomic<bool>* connected_too)
        : m_bytes(bytes_total), m_connected(connected_too) {}
    void received(const netbuf&) override {}
    void received_channel(int channel, netbuf& payload) override {
        if (channel == 1)
            *m_bytes += payload.size();
    }
    void channel_status(const std::string& s) override {
        if (s != "session_connect")
            return;
        connected = true;
        *m_connected = true;
    }
    void queue_empty() override {}
    void channel_reinit() override {}
    std::atomic<int64_t> bytes{0};
    std::atomic<bool> connected{false};

private:
    std::atomic<int64_t>* m_bytes;
    std::atomic<bool>* m_connected;
};
