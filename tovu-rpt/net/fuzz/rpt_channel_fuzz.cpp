// Frames of the framed channel, in pieces, in both length forms.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "tovu-rpt/net/rpt_channel.h"

namespace {

// Feeds a started rptChannel in pieces and counts the raw bytes and framed payloads that reach the
// sink. The first input byte sets the length form, and a frame on channel 7 can change it midway,
// so one input can cover both forms.
struct sink : tovu::rptChannelSink {
    void received(const netbuf& b) override { raw += size_t(b.size()); }
    void broken() override { ++breaks; }
    void queue_empty() override {}
    void received_channel(int channel, netbuf& payload) override {
        frames += size_t(payload.size()) + size_t(channel & 1);
        // A sink may switch the form between frames, as the reliable
        // channel does.
        if (channel == 7 && owner)
            owner->vint_lengths = true;
    }
    size_t raw = 0, frames = 0;
    int breaks = 0;
    tovu::rptChannel* owner = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    conn_fuzz::start_buffers();
    if (size < 1)
        return 0;
    tovu::object<sink> s(new sink);
    tovu::object<tovu::rptChannel> channel(new tovu::rptChannel(tovu::object<tovu::rptChannelSink>(s.get())));
    // A plain pointer, since the channel was given a counted reference to the sink; it must be set
    // before the first piece arrives.
    s->owner = channel.get();
    // Bit 0 decides: 0x03 starts with vint_lengths on, 0x02 with it off.
    channel->vint_lengths = data[0] & 1;
    tovu::object<conn_fuzz::null_transport> t(new conn_fuzz::null_transport);
    channel->start(tovu::object<rptTransport>(t.get()));
    conn_fuzz::in_pieces(data + 1, size - 1, [&](const netbuf& piece) { channel->received(piece); });
    channel->stop();
    return 0;
}
