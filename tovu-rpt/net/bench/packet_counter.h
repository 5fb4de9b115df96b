// A packet receiver that only counts bytes, for the transport benchmarks.
#pragma once

#include <atomic>
#include <cstdint>

#include "rpt_transport.h"

class message_counter : public rptTransportSink {
public:
    void received(const netbuf& buf) override { bytes += buf.size(); }
    void broken() override {}
    void queue_empty() override {}
    std::atomic<int64_t> bytes{0};
};
