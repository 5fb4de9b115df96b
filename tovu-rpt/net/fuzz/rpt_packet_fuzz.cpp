// Line-framed messages ("length\n" then payload, "OK" lines), in pieces.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "tovu-rpt/net/tovu-conn-velmora.h"

namespace {
// Starts an rptPacket between a byte-counting sink and a null transport, feeds it the input and
// disconnects it. No exception is caught, so one that escapes the reader fails the run.
struct sink : rptTransportSink {
    void received(const netbuf& b) override { bytes += size_t(b.size()); }
    void broken() override {}
    void queue_empty() override {}
    size_t bytes = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    conn_fuzz::start_buffers();
    tovu::object<sink> s(new sink);
    tovu::object<tovu::rptPacket> packet(new tovu::rptPacket(tovu::executor::immediate));
    packet->set_sink(tovu::object<rptTransportSink>(s.get()));
    tovu::object<conn_fuzz::null_transport> t(new conn_fuzz::null_transport);
    packet->start(tovu::object<rptTransport>(t.get()));
    // Each size byte is consumed, not delivered: 70 gives 1 + 70 % 64 = 7 bytes, or fewer at the
    // end.
    conn_fuzz::in_pieces(data, size, [&](const netbuf& piece) { packet->received(piece); });
    packet->disconnect();
    return 0;
}
