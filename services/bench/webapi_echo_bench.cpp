// The web API's "utils/echo/1" round trip through the local relay, beside a
// raw echo through the same relay on a plain channel of the same kind of
// connection: the control channel's ping ("result 0"), which the relay
// answers in kind, one at a time.
#define VELMORA_TEST_DIR VELMORA_SOURCE_DIR "/tovu-rpt/net/tests"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "tovu-rpt/net/autotransport_c.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "services/bench/relay_ping.h"
#include "services/webapi2.h"

namespace {

velmora_test::netbuf_start g_netbuf;

struct bench_env {
    velmora_test::temp_dir dir{"webbench"};
    velmora_test::scoped_env home{"HOME", dir.path().c_str()};
    velmora_test::scoped_env data{"XDG_DATA_HOME", (dir / "data").c_str()};
    at_test::no_system_proxies proxies;
    at_test::relay relay;
};

void webapi_echo(benchmark::State& state) {
    bench_env env;
    tovu::refc_obj<tovu::webapi2::i_client> client =
        tovu::webapi2::create({{"connect", env.relay.address()}, {"force", "direct"}, {"noping", ""}}, {});
    vorqjson::element argument;
    (*argument.make_object())["n"] = vorqjson::elementencode(1).value;
    client->call("utils/echo/1", argument).sync(60000, true);
    for (auto _ : state)
        benchmark::DoNotOptimize(client->call("utils/echo/1", argument).sync(60000, true));
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    tovu::g_netmt_tcpip_resolver_log = false;
    tovu::errlog::enable_errlog_stderr(false);
    benchmark::RegisterBenchmark("webapi/echo", webapi_echo)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("reference/echo", [](benchmark::State& state) {
        bench_env env;
        velmora_bench::relay_ping(state, env.relay.address());
    })->UseRealTime()->Unit(benchmark::kMicrosecond);
    velmora_bench::twin_reporter reporter("webapi", true);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
