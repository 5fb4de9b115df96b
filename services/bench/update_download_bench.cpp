// A 200 MB development-signed build fetched by an update run through the
// local relay (signed parts, the SHA-512 and signer checks, the cache and the
// file written), beside a raw download of the same file through the same
// relay on its "PLUGINS" channel, bytes counted and dropped. The run also
// reports its peak resident memory above the start as "rss_growth_MiB".
#define VELMORA_TEST_DIR VELMORA_SOURCE_DIR "/services/tests"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "tovu-rpt/net/autotransport_c.h"
#include "common/configuration.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "common/plugin_abi.h"
#include "common/plugin_def.h"
#include "services/program_update.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

velmora_test::netbuf_start g_netbuf;
const size_t k_build_size = 200u << 20;
// A release build trusts only the release key: a build signed otherwise
// would be refused and the run would time a failed check.
#ifdef VELMORA_BUILD_RELEASE
const char k_signer[] = "release";
#else
const char k_signer[] = "development";
#endif

int64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, strlen(field), field) == 0)
            return atoll(line.c_str() + strlen(field) + 1);
    return 0;
}

struct bench_env {
    bench_env() {
        velmora_test::run("head -c " + std::to_string(k_build_size) + " /dev/urandom > " +
                          velmora_test::quote(dir / "build.bin"));
        velmora_test::run(velmora_test::quote(velmora_test::test_file("sign_build.sh")) + " " +
                          velmora_test::quote(dir / "build.bin") + " " +
                          velmora_test::quote(std::string(VELMORA_BINARY_DIR) + "/keys/" + k_signer + ".pem") + " " +
                          velmora_test::quote(dir / "build.sig") + " " + k_signer);
        velmora_test::write_file(dir / "settings.json",
                                 R"({"programs": {"Velmora": {"file": "build.bin", "signature": "build.sig",
                                     "name": "Velmora 9"}}, "downloads": {"build": "build.bin"}})");
        relay.reset(new at_test::relay({"--settings", dir / "settings.json"}));
    }
    velmora_test::temp_dir dir{"dlbench"};
    velmora_test::scoped_env home{"HOME", dir.path().c_str()};
    velmora_test::scoped_env data{"XDG_DATA_HOME", (dir / "data").c_str()};
    at_test::no_system_proxies proxies;
    std::unique_ptr<at_test::relay> relay;
};

// Made once for both benchmarks; its relay stops at exit.
bench_env& env() {
    static bench_env e;
    return e;
}

class finished_watcher : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    int32_t notify(xapi_in<std::string>) override {
        std::lock_guard<std::mutex> l(m);
        done = velmora::configuration_simple("upgrade")->get("finished") == "1";
        cv.notify_all();
        return 0;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

void update_download(benchmark::State& state) {
    bench_env& e = env();
    tovu_abi::refc_obj<finished_watcher> w(new finished_watcher);
    tovu_abi::refc_obj<plugin_abi::state_notify_ifc> wi(w.get());
    velmora::configuration_simple("upgrade")->notify_manage("finished", wi, true, false);
    int64_t growth = 0;
    // One run: a clean application folder, the update, its peak memory.
    auto run = [&](bool timed) {
        if (timed)
            state.PauseTiming();
        velmora_test::run("rm -rf " + velmora_test::quote(e.dir / "app"));
        velmora::set_loc_folders({e.dir / "app/instance", e.dir / "app/plugins", e.dir / "app/resource"});
        velmora_test::run("mkdir -p " + velmora_test::quote(velmora::upgrade_folder()) + " " +
                          velmora_test::quote(velmora::upgrade_cache_folder()));
        velmora::configuration_simple("upgrade")->set("finished", "0");
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const int64_t before = status_kib("VmRSS:");
        if (timed)
            state.ResumeTiming();
        tovu::start_upgrade_client(velmora::make_upgrade_client({{"connect", e.relay->address()}, {"force", "direct"}}));
        std::unique_lock<std::mutex> l(w->m);
        w->cv.wait(l, [&] { return w->done; });
        w->done = false;
        growth = std::max(growth, status_kib("VmHWM:") - before);
        if (timed)
            state.PauseTiming();
        const std::string build = velmora::upgrade_folder() + "/upgrade_binary.bin";
        struct stat st;
        if (stat(build.c_str(), &st) != 0 || size_t(st.st_size) != k_build_size)
            state.SkipWithError("the build did not land");
        if (timed)
            state.ResumeTiming();
    };
    // The relay signs the build on the first request and keeps it, as a
    // server keeps its signed builds: that run is not the client's time.
    run(false);
    growth = 0;
    for (auto _ : state)
        run(true);
    velmora::configuration_simple("upgrade")->notify_manage("finished", wi, false, false);
    state.counters["rss_growth_MiB"] = double(growth) / 1024;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_build_size));
}

struct raw_counter {
    std::mutex m;
    std::condition_variable cv;
    int64_t bytes = 0;
    bool complete = false;
    static void received(void* user, long long, void* buffer) {
        raw_counter* c = static_cast<raw_counter*>(user);
        netbuf message;
        message.assign_from_ptr(buffer);
        std::string command;
        tovu_packet<std::string>::pop(message, command);
        std::lock_guard<std::mutex> l(c->m);
        if (command == "pkt")
            c->bytes += message.size();
        else
            c->complete = true;
        c->cv.notify_all();
    }
};

void raw_download(benchmark::State& state) {
    bench_env& e = env();
    for (auto _ : state) {
        raw_counter c;
        autotransport* at = autotransport_new();
        autotransport_set_target(at, e.relay->address().c_str());
        autotransport_set_force_transport(at, "direct");
        if (!autotransport_connect(at, 30, &c, &raw_counter::received, nullptr, nullptr, nullptr, nullptr, nullptr)) {
            state.SkipWithError("no relay");
            autotransport_delete(at);
            return;
        }
        const long long channel = autotransport_open_channel(at, "PLUGINS");
        netbuf request;
        tovu_packet<unsigned long long>::push(request, 0ull);
        tovu_packet<std::string>::push(request, std::string("build"));
        tovu_packet<std::string>::push(request, std::string("download"));
        autotransport_send(at, channel, request.get_ptr());
        std::unique_lock<std::mutex> l(c.m);
        c.cv.wait(l, [&] { return c.complete; });
        l.unlock();
        autotransport_delete(at);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_build_size));
}

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    tovu::g_netmt_tcpip_resolver_log = false;
    tovu::errlog::enable_errlog_stderr(false);
    benchmark::RegisterBenchmark("update/download_200MB", update_download)
        ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("reference/download_200MB", raw_download)
        ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    velmora_bench::twin_reporter reporter("update", true);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
