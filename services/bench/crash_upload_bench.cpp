// A 16 MiB compact crash file uploaded through the local relay by the
// uploader (connect, the end-to-end TLS "CRASHDUMPS" channel, offer, the
// record's answers, the file read, sent and deleted, the receipt), beside a
// raw copy of the bytes through the same relay: one connection, a plain
// "CRASHDUMPS" channel, the offer and the bytes, until the relay confirms
// them. A frame must stay below 16 MiB: the file is 64 bytes short of it, and
// its receipt is checked at the relay for both.
#define VELMORA_TEST_DIR VELMORA_SOURCE_DIR "/services/tests"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tovu-rpt/net/autotransport_c.h"
#include "tovu-rpt/net/crashdump_channel.h"
#include "services/error_reporting.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"

namespace {

velmora_test::netbuf_start g_netbuf;
const size_t k_dump_size = (16u << 20) - 64;

struct bench_env {
    bench_env() {
        velmora_test::run("head -c " + std::to_string(k_dump_size) + " /dev/urandom > " +
                          velmora_test::quote(dir / "dump.bin"));
        tovu::get_file(bytes, dir / "dump.bin");
        relay.reset(new at_test::relay());
    }
    velmora_test::temp_dir dir{"crashbench"};
    at_test::private_store store;
    at_test::no_system_proxies proxies;
    netbuf bytes;
    std::unique_ptr<at_test::relay> relay;
};

// Made once for both benchmarks; its relay stops at exit.
bench_env& env() {
    static bench_env e;
    return e;
}

// Answers yes to every question and keeps quiet.
struct agreeing_record : tovu::error_reporting_cb {
    agreeing_record() {
        set_state = [](tovu::error_reporting_cb* r, int32_t s) {
            if (s == 7) delete static_cast<agreeing_record*>(r);
            return true;
        };
        set_progress = [](tovu::error_reporting_cb*, int32_t) {};
    }
};

void upload(benchmark::State& state) {
    bench_env& e = env();
    const std::string file = e.dir / "app.gzt";
    const std::map<std::string, std::string> data{{"connect", e.relay->address()},
                                                  {"connect_options", "force=direct"}};
    for (auto _ : state) {
        state.PauseTiming();
        tovu::put_file(file, e.bytes);
        state.ResumeTiming();
        tovu::error_reporting_upload(new agreeing_record, data, {file}, std::string());
    }
    if (tovu::file_exists(file)) state.SkipWithError("the file was not taken");
    // The uploader's end is no receipt: the relay must list every upload.
    const std::string got = e.relay->admin("crashdumps");
    const std::string whole = "\"size\": " + std::to_string(k_dump_size);
    size_t received = 0;
    for (size_t at = got.find(whole); at != std::string::npos; at = got.find(whole, at + 1)) ++received;
    if (received < size_t(state.iterations())) state.SkipWithError("the relay did not get every file");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_dump_size));
}

struct raw_copy : tovu::crashdumpChannelSink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint64_t> ids;
    bool offered = false, done = false, received_whole = false;
    void accept_crashdumps(const uint64_t&, const std::vector<uint64_t>& answers) override {
        std::lock_guard<std::mutex> l(m);
        ids = answers;
        offered = true;
        cv.notify_all();
    }
    void crashdump_received(const uint64_t&) override {
        received_whole = true;
        finish();
    }
    void crashdump_error(const uint64_t&) override { finish(); }
    void finish() {
        std::lock_guard<std::mutex> l(m);
        done = true;
        cv.notify_all();
    }
    std::atomic<long long> channel{-1};
    static void received(void* user, long long channel, void* buffer) {
        netbuf message;
        message.assign_from_ptr(buffer);
        raw_copy* c = static_cast<raw_copy*>(user);
        if (channel != c->channel) return;
        try {
            tovu::crashdumpChannel::received(message, c);
        } catch (...) {
            c->finish();
        }
    }
};

void raw(benchmark::State& state) {
    bench_env& e = env();
    const std::vector<std::map<std::string, std::string>> offer{
        {{"file", "app.gzt"}, {"size", std::to_string(k_dump_size)}, {"age", "0"}}};
    const netbuf& bytes = e.bytes;
    for (auto _ : state) {
        raw_copy c;
        autotransport* at = autotransport_new();
        autotransport_set_target(at, e.relay->address().c_str());
        autotransport_set_force_transport(at, "direct");
        if (!autotransport_connect(at, 30, &c, &raw_copy::received, nullptr, nullptr, nullptr, nullptr, nullptr)) {
            state.SkipWithError("no relay");
            autotransport_delete(at);
            return;
        }
        const long long channel = autotransport_open_channel(at, tovu::crashdumpChannel::proto());
        c.channel = channel;
        autotransport_send(at, channel, tovu::crashdumpChannel::accept_crashdumps(offer, netbuf()).get_ptr());
        std::unique_lock<std::mutex> l(c.m);
        c.cv.wait(l, [&] { return c.offered || c.done; });
        const uint64_t id = c.ids.empty() ? 0 : c.ids[0];
        l.unlock();
        autotransport_send(at, channel, tovu::crashdumpChannel::send_crashdump(id, bytes).get_ptr());
        l.lock();
        c.cv.wait(l, [&] { return c.done; });
        l.unlock();
        autotransport_delete(at);
        if (!id || !c.received_whole) state.SkipWithError("refused");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_dump_size));
}

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    tovu::g_netmt_tcpip_resolver_log = false;
    tovu::errlog::enable_errlog_stderr(false);
    benchmark::RegisterBenchmark("crash/upload_16MiB", upload)
        ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
    benchmark::RegisterBenchmark("reference/upload_16MiB", raw)
        ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
    velmora_bench::twin_reporter reporter("crash", true);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
