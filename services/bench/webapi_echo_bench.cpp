// The web API's "utils/echo/1" round trip through the local relay, beside a
// raw echo through the same relay on the same kind of connection: a mux
// ping the relay answers with a pong, one at a time.
#define VELMORA_TEST_DIR VELMORA_SOURCE_DIR "/tovu-rpt/net/tests"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "autotransport_c.h"
#include "log.h"
#include "netmt_tcp.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "webapi2.h"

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

struct pongs {
    std::mutex m;
    std::condition_variable cv;
    long long count = 0;
    static void pong(void* user, void*) {
        pongs* p = static_cast<pongs*>(user);
        std::lock_guard<std::mutex> l(p->m);
        ++p->count;
        p->cv.notify_all();
    }
};

void raw_echo(benchmark::State& state) {
    bench_env env;
    autotransport* at = autotransport_new();
    autotransport_set_target(at, env.relay.address().c_str());
    autotransport_set_force_transport(at, "direct");
    pongs p;
    if (!autotransport_connect(at, 30, &p, nullptr, nullptr, nullptr, nullptr, nullptr, &pongs::pong)) {
        state.SkipWithError("no relay");
        autotransport_delete(at);
        return;
    }
    // About the size of an echo call.
    netbuf payload = netbuf::from_string(std::string(40, 'x'));
    for (auto _ : state) {
        std::unique_lock<std::mutex> l(p.m);
        const long long want = p.count + 1;
        l.unlock();
        autotransport_ping(at, payload.get_ptr());
        l.lock();
        p.cv.wait(l, [&] { return p.count >= want; });
    }
    state.SetItemsProcessed(state.iterations());
    autotransport_delete(at);
}

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    tovu::g_netmt_tcpip_resolver_log = false;
    tovu::errlog::enable_errlog_stderr(false);
    benchmark::RegisterBenchmark("webapi/echo", webapi_echo)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("reference/echo", raw_echo)->UseRealTime()->Unit(benchmark::kMicrosecond);
    velmora_bench::twin_reporter reporter("webapi", true);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
