// Remote-call texts as the server sends them: calls, replies and pings,
// one message per record (a length byte, then the bytes).
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "tovu-rpt/net/rpc_wrapper.h"

namespace {
struct sink : tovu::rpcWrapperSink {
    void func(const netbuf& payload, tovu::object<reply> answer) override {
        if (payload.size() & 1)
            answer->send(payload);
    }
    void broken() override {}
    void ping_reply() override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    conn_fuzz::start_buffers();
    tovu::object<sink> s(new sink);
    tovu::object<conn_fuzz::null_transport> t(new conn_fuzz::null_transport);
    tovu::object<tovu::rpcWrapper> rpc(
        new tovu::rpcWrapper(tovu::object<rptTransport>(t.get()), tovu::object<tovu::rpcWrapperSink>(s.get())));
    t->set_sink(tovu::object<rptTransportSink>(rpc.get()));
    auto pending = rpc->async_call(netbuf::from_string("q"));
    size_t at = 0;
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at)
            n = size - at;
        rpc->received(netbuf::from_buffer(data + at, int(n)));
        at += n;
    }
    t->disconnect();  // tells the wrapper broken
    return 0;
}
