// Frames from the server after an accepted answer: the frame reader and the
// control channel. The input is cut into pieces of its own choosing.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "tovu-rpt/net/rpt_mux.h"

namespace {

struct sink : tovu::rptMuxSink {
    void queue_empty() override {}
    void broken() override { ++breaks; }
    void received(long long channel, netbuf& data) override { bytes += size_t(data.size()) + size_t(channel & 1); }
    void channel_error(long long, std::string text) override { bytes += text.size(); }
    void channel_closed(long long channel) override { bytes += size_t(channel & 1); }
    void pong(const netbuf& data) override { bytes += size_t(data.size()); }
    void packet_timing(int, long) override {}
    void service_address(const std::string&, const std::string&, int&) override {}
    size_t bytes = 0;
    int breaks = 0;
};

// Strict mode and an empty grid map: nothing is written to the store.
const char answer[] = "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\nConnection-Data: AA==\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    conn_fuzz::start_buffers();
    tovu::object<sink> s(new sink);
    tovu::object<tovu::rptMux> mux(
        new tovu::rptMux(tovu::object<tovu::rptMuxSink>(s.get()), "", "", "", "", xstd::storage_user, ""));
    tovu::object<conn_fuzz::null_transport> t(new conn_fuzz::null_transport);
    t->set_sink(tovu::object<rptTransportSink>(mux.get()));
    try {
        mux->start_and_wait(tovu::object<rptTransport>(t.get()), 0, tovu::at_ssl_strict);
    } catch (...) {
    }
    mux->received(netbuf::from_string(answer));
    conn_fuzz::in_pieces(data, size, [&](const netbuf& piece) { mux->received(piece); });
    mux->disconnect();
    return 0;
}
