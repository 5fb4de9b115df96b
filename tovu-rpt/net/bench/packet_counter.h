// A packet receiver that only counts bytes, for the transport benchmarks.
#pragma once

#include <atomic>
#include <cstdint>

#include "rpt_transport.h"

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
