// Reliable-channel throughput over loopback TCP beside the bare packet
// transport carrying the same messages on a connection of the same kind.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../tests/net_support.h"
#include "../tests/relchan_tcp.h"
#include "bench/bench_support.h"
#include "packet_counter.h"
#include "rpt_safe_channel.h"
#include "rpt_transport.h"

using namespace net_test;

namespace {

velmora_test::netbuf_start g_netbuf;

constexpr int message_size = 8192;
constexpr int64_t per_round = (32 << 20) / message_size;
constexpr int64_t window = 8 << 20;

// The same messages straight on a packet adapter.
void BM_bare_transport(benchmark::State& state) {
    listener l;
    message_counter* at_server = new message_counter();
    object<rptTransportSink> server_receiver(at_server);
    refc_obj<rpt_netmt_connect_sink> client_result = rpt_netmt_connect_sink::create();
    tcp_connect(client_result->connect_sink(object<rptTransportSink>(new message_counter())), "127.0.0.1",
                l.port());
    refc_obj<rpt_netmt_connect_sink> server_result = rpt_netmt_connect_sink::create();
    tcp_adopt(l.accept_one(), server_result->connect_sink(server_receiver), "accept");
    object<rptTransport> client = client_result->get_transport();
    object<rptTransport> server = server_result->get_transport();
    const netbuf message = netbuf::from_string(std::string(message_size, 'm'));
    int64_t expected = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < per_round; ++i) {
            client->send(message);
            while (expected + (i + 1) * message_size - at_server->bytes.load() > window)
                std::this_thread::yield();
        }
        expected += per_round * message_size;
        while (at_server->bytes.load() < expected)
            std::this_thread::yield();
    }
    state.SetBytesProcessed(expected);
    client->disconnect();
    server->disconnect();
}
BENCHMARK(BM_bare_transport)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reliable channel (numbering, fragments of 1 KiB, acknowledgements)
// between a desk and a client over one loopback connection.
void BM_reliable_channel(benchmark::State& state) {
    object<counting_session> desk_sink(new counting_session), client_sink(new counting_session);
    object<rptSafeChannel> desk(new rptSafeChannel(false, -2, object<rptSafeChannelSink>(desk_sink.get())));
    object<rptSafeChannel> client(new rptSafeChannel(true, -2, object<rptSafeChannelSink>(client_sink.get())));
    desk->secret_set({});
    client->secret_set({});
    relchan::desk_factory* df = new relchan::desk_factory(0);
    const int port = df->l.port();
    desk->start(object<rptChannelFactory>(df), -1, netbuf::from_string("version desk"));
    client->start(object<rptChannelFactory>(new relchan::client_factory(port)), -1,
                  netbuf::from_string("version client"));
    if (!velmora_test::eventually([&] { return desk_sink->connected && client_sink->connected; }, 20000)) {
        state.SkipWithError("no session");
        return;
    }
    const netbuf message = netbuf::from_string(std::string(message_size, 'm'));
    int64_t expected = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < per_round; ++i) {
            client->send(1, message);
            while (expected + (i + 1) * message_size - desk_sink->bytes.load() > window)
                std::this_thread::yield();
        }
        expected += per_round * message_size;
        while (desk_sink->bytes.load() < expected)
            std::this_thread::yield();
    }
    state.SetBytesProcessed(expected);
    desk->stop(0, true);
    client->stop(0, true);
    velmora_test::eventually([&] { return desk->state() == -1 && client->state() == -1; });
}
BENCHMARK(BM_reliable_channel)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    tovu::g_netmt_tcpip_resolver_log = false;
    return velmora_bench::run_with_rate_ratios(argc, argv, {{"BM_reliable_channel/real_time", "BM_bare_transport/real_time"}});
}
