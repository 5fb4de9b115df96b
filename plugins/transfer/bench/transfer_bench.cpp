// The transfer engine between two connections in one process (no relay
// hop): a random and a text file beside one core's `gzip -6` and
// `gzip -dc` of the same file; FileMd5 beside `md5sum`; a sync of 10,000
// unchanged files beside `rsync -rtn`; and the bandwidth limit held over
// 60 s. VELMORA_TRANSFER_BENCH_MIB sets the file size (default 128; the
// release-stage run takes 1024).
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>

#include "plugins/transfer/tests/transfer_pair.h"
#include "common/plugin_host.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/bench/bench_support.h"

namespace {

using namespace transfer_test;

size_t file_bytes() {
    const char* v = std::getenv("VELMORA_TRANSFER_BENCH_MIB");
    return size_t(v ? std::atoi(v) : 128) << 20;
}

struct world {
    world() {
        static tovu::init framework(nullptr);
        velmora::plugin_host_startup(framework.api(), false);
        char templ[] = "/tmp/velmora-transfer-bench-XXXXXX";
        dir = mkdtemp(templ);
        setenv("HOME", dir.c_str(), 1);
        tovu::errlog::set_log_sink([](const char*, size_t) {});
        const size_t n = file_bytes();
        write_all(dir / "random.bin", random_bytes(n, 9));
        std::string text;
        text.reserve(n);
        for (size_t i = 0; text.size() < n; ++i)
            text += "line " + std::to_string(i) + " of a log file that compresses as text does\n";
        text.resize(n);
        write_all(dir / "text.txt", text);
        for (const char* f : {"random.bin", "text.txt"})
            velmora_bench::process_seconds({"sh", "-c", "gzip -6 -c '" + (dir / f).string() + "' > '" +
                                                            (dir / f).string() + ".gz'"});
    }
    ~world() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
};

world& env() {
    static world w;
    return w;
}

struct pair {
    pair() : a("ba" + std::to_string(++s_n), &events), b("bb" + std::to_string(s_n), &events) {
        a.out.get()->keep = false;
        b.out.get()->keep = false;
        a.out.get()->to = b.session;
        b.out.get()->to = a.session;
        fs::create_directories(env().dir / "recv");
        b.session.get()->state().state_set("drop_location_utf8", (env().dir / "recv").string(), false);
        b.reply("change_destination_sync", (env().dir / "recv").string());
    }
    // Sends (or syncs) and waits for the receiving end.
    bool send(const std::vector<std::string>& paths, bool sync) {
        const size_t from = events.size();
        ft::send_request r;
        r.sync = sync;
        r.files = paths;
        ft::StartSend(a.session, r);
        return events.wait_for(
            [&](const std::vector<velmora_test::event_recorder::entry>& all) {
                for (size_t i = from; i < all.size(); ++i)
                    if (all[i].what == "completed" && all[i].value.compare(0, 5, "recv_") == 0)
                        return true;
                return false;
            },
            3600 * 1000);
    }
    static int s_n;
    velmora_test::event_recorder events;
    side a, b;
};
int pair::s_n = 0;

void send_file(benchmark::State& state, const char* name) {
    const fs::path f = env().dir / name;
    for (auto _ : state) {
        pair p;
        if (!p.send({f.string()}, false)) {
            state.SkipWithError("no end");
            return;
        }
        state.PauseTiming();
        fs::remove_all(env().dir / "recv");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_bytes()));
}
void BM_send_random(benchmark::State& state) { send_file(state, "random.bin"); }
void BM_send_text(benchmark::State& state) { send_file(state, "text.txt"); }
BENCHMARK(BM_send_random)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_send_text)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void external(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        const double s = velmora_bench::process_seconds({"sh", "-c", command});
        if (s < 0) {
            state.SkipWithError(command.c_str());
            return;
        }
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_bytes()));
}
void BM_gzip6_random(benchmark::State& state) {
    external(state, "gzip -6 -c '" + (env().dir / "random.bin").string() + "' > /dev/null");
}
void BM_gzip6_text(benchmark::State& state) {
    external(state, "gzip -6 -c '" + (env().dir / "text.txt").string() + "' > /dev/null");
}
void BM_gzip_dc_random(benchmark::State& state) {
    external(state, "gzip -dc '" + (env().dir / "random.bin.gz").string() + "' > /dev/null");
}
void BM_gzip_dc_text(benchmark::State& state) {
    external(state, "gzip -dc '" + (env().dir / "text.txt.gz").string() + "' > /dev/null");
}
void BM_md5sum(benchmark::State& state) { external(state, "md5sum '" + (env().dir / "random.bin").string() + "'"); }
BENCHMARK(BM_gzip6_random)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_gzip6_text)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_gzip_dc_random)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_gzip_dc_text)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_md5sum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_FileMd5(benchmark::State& state) {
    ft::file f;
    f.open((env().dir / "random.bin").string(), ft::file::for_read);
    for (auto _ : state)
        benchmark::DoNotOptimize(ft::FileMd5(f, ft::k_all));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_bytes()));
}
BENCHMARK(BM_FileMd5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 10,000 unchanged files in one folder: every one is answered "skip".
const fs::path& many() {
    static const fs::path folder = [] {
        const fs::path f = env().dir / "many";
        for (int i = 0; i < 10000; ++i)
            write_all(f / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
        return f;
    }();
    return folder;
}
void BM_sync_unchanged_10000(benchmark::State& state) {
    pair p;
    if (!p.send({many().string()}, true)) {
        state.SkipWithError("first sync");
        return;
    }
    for (auto _ : state)
        if (!p.send({many().string()}, true))
            state.SkipWithError("no end");
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
void BM_rsync_rtn_10000(benchmark::State& state) {
    const std::string cmd = "rsync -rtn '" + many().string() + "/' '" + (env().dir / "recv" / "many").string() + "/'";
    for (auto _ : state) {
        const double s = velmora_bench::process_seconds({"sh", "-c", cmd});
        if (s < 0) {
            state.SkipWithError("rsync did not run");
            return;
        }
        state.SetIterationTime(s);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_sync_unchanged_10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_rsync_rtn_10000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// limit_bps 2048 (KiB/s): the receiver's bytes over 60 s after a 5 s start.
void BM_limit_bps_60s(benchmark::State& state) {
    const int64_t limit = 2048;
    const size_t needed = size_t(limit) * 1024 * 70;
    const fs::path big = env().dir / "limited.bin";
    if (!fs::exists(big))
        write_all(big, random_bytes(needed, 21));
    for (auto _ : state) {
        pair p;
        ft::send_request r;
        r.files = {big.string()};
        ft::StartSend(p.a.session, r);
        std::string run;
        while ((run = first_run(p.a, "send")).empty() || p.a.text(run + ".status") != "running")
            usleep(10000);
        element e;
        *e.make_number() = limit;
        p.a.session.get()->state().state_callback_invoke(run + ".limit_bps", e, false).sync(-1, false);
        auto done = [&] {
            long long d = 0;
            const std::string rr = first_run(p.b, "recv");
            p.b.session.get()->state().state_get(rr + ".progress.done", d);
            return d;
        };
        sleep(5);
        const long long start = done();
        sleep(60);
        const double rate = double(done() - start) / 60.0 / 1024.0;
        state.counters["KiB_per_s"] = rate;
        state.counters["ratio_to_limit"] = rate / double(limit);
        p.a.session.get()->state().state_callback_invoke(run + ".cancel", element(), false).sync(-1, false);
    }
}
BENCHMARK(BM_limit_bps_60s)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    env();
    return velmora_bench::run_with_rate_ratios(argc, argv,
                                               {{"BM_send_random/iterations:2/real_time",
                                                 "BM_gzip6_random/iterations:2/manual_time"},
                                                {"BM_send_text/iterations:2/real_time",
                                                 "BM_gzip6_text/iterations:2/manual_time"},
                                                {"BM_FileMd5/iterations:3/real_time",
                                                 "BM_md5sum/iterations:3/manual_time"}});
}
