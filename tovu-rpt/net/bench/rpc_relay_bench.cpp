// Numbered remote calls answered by the local relay through a session mux
// (plain, and over the reconnect layer), one at a time, beside the round
// trip of a bare asyncio echo server in Python over the same loopback: the
// floor that any relay written that way has.
// The relay helper lives with the tests.
#define VELMORA_TEST_DIR VELMORA_SOURCE_DIR "/tovu-rpt/net/tests"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "tovu-rpt/net/rpt_srmux.h"
#include "tovu-rpt/net/rqueue_filter.h"
#include "tovu-rpt/net/tovu-conn-velmora.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using tovu::object;

velmora_test::netbuf_start g_netbuf;

struct quiet_rpc : tovu::rpcWrapperSink {
    void func(const netbuf&, object<reply>) override {}
    void broken() override {}
    void ping_reply() override {}
};

void round_trips(benchmark::State& state, bool reconnect_queue) {
    velmora_test::temp_dir dir("rpcbench");
    velmora_test::scoped_env home("HOME", dir.path().c_str());
    velmora_test::scoped_env data("XDG_DATA_HOME", (dir / "data").c_str());
    at_test::relay r;
    tovu::thread_pool pool(4, 1000);
    object<tovu::rptSRMux> s(new tovu::rptSRMux());
    std::string last;
    tovu::AutoTransport at({{"connect", r.address()}, {"force", "direct"}, {"noreadopt", "1"}}, last);
    if (reconnect_queue) at.set_filter(tovu::create_reconnect_queue_filter());
    s->start_and_wait(30, pool.get_executor(), at, object<tovu::rpcWrapperSink>(new quiet_rpc), false, "bench",
                      "127.0.0.1", "", "");
    object<tovu::rptPacket> packet(new tovu::rptPacket(pool.get_executor()));
    object<tovu::rpcWrapper> w(
        new tovu::rpcWrapper(object<rptTransport>(packet.get()), object<tovu::rpcWrapperSink>(new quiet_rpc)));
    packet->set_sink(object<rptTransportSink>(w.get()));
    packet->start(s->get_transport("VORQRPC", object<rptTransportSink>(packet.get()), true));

    // The server list: a call the relay answers from its settings.
    netbuf call;
    tovu_packet<long long>::push(call, 27);
    for (auto _ : state) {
        long timeout = 30;
        benchmark::DoNotOptimize(w->call(call, &timeout));
    }
    state.SetItemsProcessed(state.iterations());
    s->disconnect();
}

const char* const echo_server =
    "import asyncio\n"
    "async def serve(r, w):\n"
    "    while True:\n"
    "        d = await r.read(65536)\n"
    "        if not d: break\n"
    "        w.write(d)\n"
    "        await w.drain()\n"
    "async def main():\n"
    "    s = await asyncio.start_server(serve, '127.0.0.1', 0)\n"
    "    print(s.sockets[0].getsockname()[1], flush=True)\n"
    "    await s.serve_forever()\n"
    "asyncio.run(main())\n";

void echo_round_trips(benchmark::State& state) {
    velmora_test::child server({"python3", "-c", echo_server});
    const int port = std::stoi(server.hear());
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("no echo server");
        close(fd);
        return;
    }
    // About the size of a call and its reply.
    char message[40] = "13\n1\n";
    for (auto _ : state) {
        if (send(fd, message, sizeof message, 0) != ssize_t(sizeof message)) break;
        size_t got = 0;
        char in[sizeof message];
        while (got < sizeof message) {
            const ssize_t n = recv(fd, in + got, sizeof message - got, 0);
            if (n <= 0) break;
            got += size_t(n);
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    tovu::g_netmt_tcpip_resolver_log = false;
    tovu::errlog::enable_errlog_stderr(false);
    benchmark::RegisterBenchmark("rpc/round_trip", round_trips, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("rpc/round_trip_over_reconnect_queue", round_trips, true)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("reference/round_trip", echo_round_trips)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    velmora_bench::twin_reporter reporter("rpc", true);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
