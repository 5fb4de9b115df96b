// Service-channel answers as the server sends them: the first byte picks the
// channel, the rest is one message.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "tovu-rpt/net/service_channels.h"

namespace {
// One object stands in for all five receivers, so &s converts to whichever sink type a channel
// takes. The callbacks do nothing, which leaves the parsing itself as the work under test.
struct sink : tovu::programsListSink, tovu::programsSink, tovu::translations, tovu::plugins_list, tovu::plugins {
    void list(const std::vector<tovu::string_map>&) override {}
    void boot_none() override {}
    void translations(const netbuf&) override {}
    void error(const std::string&, const std::string&) override {}
    void done(const std::string&) override {}
    void start(const std::string&, const std::string&, uint64_t, const std::string&, uint64_t) override {}
    void data(const std::string&, const netbuf&) override {}
    void cancelled(const std::string&) override {}
    void start(uint64_t, uint64_t) override {}
    void data(uint64_t, const netbuf&) override {}
    void done(uint64_t) override {}
    void error(uint64_t, const std::string&) override {}
    void complete(uint64_t) override {}
    void pkt(uint64_t, const netbuf&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no byte to pick a channel with, and size - 1 below would wrap around.
    if (size == 0)
        return 0;
    // Comes ahead of the first netbuf use in this run.
    conn_fuzz::start_buffers();
    sink s;
    netbuf m = netbuf::from_buffer(data + 1, int(size - 1));
    try {
        // The modulo gives each byte value a channel: 7 % 5 is 2, so a first byte of 7 goes to
        // translations; remainder 4 lands in default.
        switch (data[0] % 5) {
        case 0: tovu::programsList::received(m, &s); break;
        case 1: tovu::programs::received(m, &s); break;
        case 2: tovu::translations::received(m, &s); break;
        case 3: tovu::plugins_list::received(m, &s); break;
        default: tovu::plugins::received(m, &s); break;
        }
    } catch (const tovu::exception&) {
    }
    return 0;
}
