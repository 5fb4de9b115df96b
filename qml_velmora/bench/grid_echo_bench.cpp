// "utils/echo/1" through a grid's web API client, as a page's call makes it,
// beside the control channel's ping through the same local relay.
#define VELMORA_TEST_DIR VELMORA_SOURCE_DIR "/tovu-rpt/net/tests"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "tovu-rpt/config_store.h"
#include "tovu-rpt/net/connection_def.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "services/bench/relay_ping.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/net/tests/relay_peers.h"
#include "qml_velmora/webapi_grids.h"

namespace {

velmora_test::netbuf_start g_netbuf;

struct bench_env {
    at_test::private_store store;
    at_test::no_system_proxies proxies;
    at_test::relay relay;
};

bench_env* g_env = nullptr;

bench_env& env() {
    if (!g_env) g_env = new bench_env();
    return *g_env;
}

// Each benchmark's round trips; their medians are compared at the end.
std::map<std::string, std::vector<double>> g_round_trips;

template <class F>
void timed(benchmark::State& state, const char* name, F round_trip) {
    std::vector<double>& times = g_round_trips[name];
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        round_trip();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

void grid_echo(benchmark::State& state) {
    tovu::connection_def def(xstd::storage_user);
    def.grid_conf = "bench";
    def.set_grid_setting("Velmora::address", env().relay.address());
    tovu::refc_obj<tovu::webapi2::i_client> client = velmora_qml::webapi2_obj::get_client("bench", "Velmora");
    vorqjson::element argument;
    argument.make_object();
    client->call("utils/echo/1", argument).sync(60000, true);
    timed(state, "grid", [&] { benchmark::DoNotOptimize(client->call("utils/echo/1", argument).sync(60000, true)); });
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    tovu::g_netmt_tcpip_resolver_log = false;
    tovu::errlog::enable_errlog_stderr(false);
    benchmark::RegisterBenchmark("grid/echo", grid_echo)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("reference/echo", [](benchmark::State& state) {
        velmora_bench::relay_ping(state, env().relay.address(), &g_round_trips["reference"]);
    })->UseRealTime()->Unit(benchmark::kMicrosecond);
    velmora_bench::default_arguments args(argc, argv, {"--benchmark_repetitions=5"});
    velmora_bench::twin_reporter reporter("grid", true);
    const int status = velmora_bench::run_benchmarks(args.argc(), args.argv(), &reporter);
    const double ours = median(g_round_trips["grid"]);
    std::printf("\necho round trip p50: grid %.1f us, control ping %.1f us, ratio %.3g\n", ours,
                median(g_round_trips["reference"]), ours / median(g_round_trips["reference"]));
    // The grid's client stays (grids live for the process); the relay ends.
    delete g_env;
    return status;
}
