// Server messages of the crash-dump channel: decoding never crashes, and a
// malformed message only throws.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/net/crashdump_channel.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/net/fuzz/fuzz_support.h"

namespace {

// Passes the whole input as one message to the static crashdumpChannel::received, whose decoded
// results land in a sink that folds them into one number. A tovu::exception counts as a normal
// refusal; any other exception escapes and fails the run.
struct counting_sink : tovu::crashdumpChannelSink {
    void crashdump_received(const uint64_t& id) override { last = id; }
    void crashdump_error(const uint64_t& id) override { last = id; }
    void accept_crashdumps(const uint64_t& age, const std::vector<uint64_t>& answers) override {
        last = age + answers.size();
    }
    uint64_t last = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    conn_fuzz::start_buffers();
    netbuf message = netbuf::from_buffer(data, int(size));
    counting_sink sink;
    try {
        // An empty input still gets here, as a zero-length message.
        tovu::crashdumpChannel::received(message, &sink);
    } catch (const tovu::exception&) {
    }
    return 0;
}
