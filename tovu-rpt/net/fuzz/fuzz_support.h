// Shared by the channel fuzz targets: buffer start-up and sinks and
// transports that accept everything.
#pragma once

#include <string>

#include "netbuf.h"
#include "refc.h"
#include "rpt_transport.h"

namespace conn_fuzz {

inline void start_buffers() {
    static bool done = [] {
        netbuf::install(netbuf_impl);
        netbuf::init(netbuf::init_args{false, true});
        return true;
    }();
    (void)done;
}

struct null_transport : rptTransport {
    void send(const netbuf& b) override { bytes += size_t(b.size()); }
    void disconnect() override {
        tovu::object<rptTransportSink> s;
        s.swap(sink);
        if (s)
            s->broken();
    }
    void set_sink(tovu::object<rptTransportSink> s) override { sink = s; }
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string&, std::string&) override {}
    size_t bytes = 0;
    tovu::object<rptTransportSink> sink;
};

// Splits the input into pieces whose sizes the input itself chooses.
template <class F>
void in_pieces(const uint8_t* data, size_t size, F&& feed) {
    size_t at = 0;
    while (at < size) {
        size_t n = 1 + data[at] % 64;
        ++at;
        if (n > size - at)
            n = size - at;
        feed(netbuf::from_buffer(data + at, int(n)));
        at += n;
    }
}

}  // namespace conn_fuzz
