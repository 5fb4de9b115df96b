// The reconnect layer's first connection: the server's answer to "RQ /
// HTTP/1.0" and the queue records after it, delivered in pieces whose sizes
// the input chooses while the layer waits for its answer; then the layer
// above sends once and closes.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/rqueue_filter.h"

namespace {

// The raw server connection: it answers the layer's request with the input.
struct server : conn_fuzz::null_transport {
    void send(const netbuf& b) override {
        conn_fuzz::null_transport::send(b);
        if (answering || !sink)
            return;
        answering = true;
        tovu::object<rptTransportSink> s = sink;
        conn_fuzz::in_pieces(data, size, [&](const netbuf& piece) { s->received(piece); });
    }
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool answering = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    conn_fuzz::start_buffers();
    static const bool quiet = [] {
        tovu::errlog::set_log_sink([](const char*, size_t) {});
        return true;
    }();
    (void)quiet;
    tovu::object<tovu::AutoTransportFilter> filter = tovu::create_reconnect_queue_filter();
    filter->configure({}, nullptr, nullptr, nullptr, tovu::object<tovu::httpt_password>());
    tovu::object<conn_fuzz::counting_sink> up(new conn_fuzz::counting_sink);
    tovu::object<tovu::AutoTransportFilter::Sink> wrapped =
        filter->wrap_sink(tovu::object<rptTransportSink>(up.get()));
    tovu::object<server> raw(new server);
    raw->data = data;
    raw->size = size;
    raw->set_sink(tovu::object<rptTransportSink>(wrapped.get()));
    tovu::object<rptTransport> layer;
    try {
        layer = wrapped->take_transport(tovu::object<rptTransport>(raw.get()), 0, {});
    } catch (const tovu::exception&) {
        // Refused or unanswered: the layer gave up on its own.
    }
    if (layer) {
        try {
            layer->send(netbuf::from_string("user"));
        } catch (const tovu::exception&) {
        }
        layer->disconnect();
    }
    raw->set_sink(tovu::object<rptTransportSink>());
    return 0;
}
