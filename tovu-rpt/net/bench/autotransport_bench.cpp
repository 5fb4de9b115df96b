// Time to a working transport when the first two methods fail: refused at
// once, or left unanswered until the per-attempt time-out. Each figure is
// printed beside the bound the time-outs give (failed attempts x time-out)
// and beside a plain connect to the working peer measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "tovu-rpt/net/tests/net_support.h"
#include "tovu-rpt/net/autotransport.h"

using namespace net_test;

namespace {

velmora_test::netbuf_start g_netbuf;

struct null_sink : rptTransportSink {
    void received(const netbuf&) override {}
    void broken() override {}
    void queue_empty() override {}
};

// hint (127.0.0.2) and the remembered method (127.0.0.3) fail, the main
// destination (127.0.0.1) works.
double time_to_transport(int port, int64_t timeout_s) {
    tovu::AutoTransport::cmd first;
    first.type = "direct";
    first.args = {"127.0.0.3", ""};
    first.ports = {uint16_t(port)};
    std::string last;
    tovu_packet<tovu::AutoTransport::cmd>::push(last, first);
    tovu::AutoTransport at({{"connect", "127.0.0.1:" + std::to_string(port)}, {"hint", "127.0.0.2"},
                            {"force", "direct"}, {"noreadopt", "1"},
                            {"connect_timeout", std::to_string(timeout_s)}},
                           last);
    const auto start = std::chrono::steady_clock::now();
    tovu::object<rptTransport> t =
        at.get_next(tovu::object<rptTransportSink>(new null_sink), false, 20, nullptr, nullptr, nullptr);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!t || at.get_next_method() != 3) throw std::runtime_error("wrong method worked");
    t->disconnect();
    return s;
}

void run(benchmark::State& state, bool hang) {
    listener working;
    std::unique_ptr<silent_listener> a, b;
    if (hang) {
        a.reset(new silent_listener("127.0.0.2", working.port()));
        b.reset(new silent_listener("127.0.0.3", working.port()));
    }
    const int64_t timeout_s = 1;
    double total = 0, reference = 0;
    for (auto _ : state) {
        const double s = time_to_transport(working.port(), timeout_s);
        state.SetIterationTime(s);
        total += s;
        const auto start = std::chrono::steady_clock::now();
        const int fd = plain_connect(false, working.port());
        reference += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ::close(fd);
        // Keep the working peer's queue from filling up.
        ::close(working.accept_one());
        ::close(working.accept_one());
    }
    const double n = double(state.iterations());
    state.counters["ours_ms"] = total / n * 1000;
    state.counters["limit_ms"] = hang ? 2.0 * double(timeout_s) * 1000 : 0;
    state.counters["plain_connect_ms"] = reference / n * 1000;
}

void BM_TwoRefusedThenWorking(benchmark::State& state) { run(state, false); }
void BM_TwoTimedOutThenWorking(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_TwoRefusedThenWorking)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoTimedOutThenWorking)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
