// Log costs: what a caller pays per line with 8 threads logging at once
// (median and 99th percentile), and how many lines per second the writer
// puts into the file. The caller's reference, measured in the same run,
// formats each line into a preallocated ring under one mutex (what a caller
// of a fast in-memory log pays); fwrite of each line under a mutex stands
// beside the writer, with the writer's flushing policy: the bytes go out
// 1 MiB at a time and are flushed once the queued lines are all written.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/log.h"

namespace {

// The writer's pending bytes before it writes them out.
const size_t write_limit = 1 << 20;

// A file for the references that buffers and writes as the log's writer
// does; the caller flushes when its batch of lines ends.
FILE* open_like_writer(const std::filesystem::path& path) {
    FILE* f = fopen(path.c_str(), "ab");
    if (f)
        setvbuf(f, nullptr, _IOFBF, write_limit);
    return f;
}

using clock_type = std::chrono::steady_clock;

const int threads = 8;
const int lines_per_thread = 50000;

const velmora_test::temp_dir& bench_dir() {
    static const velmora_test::temp_dir dir("velmora-logbench");
    return dir;
}

struct latency {
    double median_ns = 0, p99_ns = 0;
};

// Runs `call(thread, i)` lines_per_thread times on each of 8 threads and
// returns the per-call median and 99th percentile.
template <typename Call>
latency measure(Call call) {
    std::vector<std::vector<int64_t>> per_thread(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<int64_t>& out = per_thread[t];
            out.reserve(lines_per_thread);
            for (int i = 0; i < lines_per_thread; ++i) {
                auto start = clock_type::now();
                call(t, i);
                out.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  clock_type::now() - start)
                                  .count());
            }
        });
    }
    for (auto& w : workers)
        w.join();
    std::vector<int64_t> all;
    for (auto& v : per_thread)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    latency l;
    l.median_ns = double(all[all.size() / 2]);
    l.p99_ns = double(all[all.size() * 99 / 100]);
    return l;
}

latency g_ours, g_reference, g_fwrite_reference;
double g_writer_lines_per_s = 0, g_reference_lines_per_s = 0;

void BM_LogCaller8Threads(benchmark::State& state) {
    tovu::errlog::enable_errlog_stderr(false);
    tovu::errlog::set_log_file(bench_dir() / "caller.out");
    for (auto _ : state) {
        g_ours = measure([](int t, int i) {
            static thread_local tovu::errlog log("bench", true);
            char text[96];
            int n = snprintf(text, sizeof text, "thread %d line %d of the caller benchmark", t, i);
            log.log(0, text, size_t(n));
        });
        tovu::errlog::wait_for_flush();
    }
    state.counters["median_ns"] = g_ours.median_ns;
    state.counters["p99_ns"] = g_ours.p99_ns;
    std::filesystem::remove(bench_dir() / "caller.out");
}
BENCHMARK(BM_LogCaller8Threads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Lines of at most 128 bytes ("bench: " and the text) into a ring of 64 Ki
// slots that is never drained: no allocation, no file, one lock.
void BM_ReferenceRing8Threads(benchmark::State& state) {
    static char ring[1 << 16][128];
    size_t next = 0;
    std::mutex m;
    for (auto _ : state) {
        g_reference = measure([&](int t, int i) {
            char text[96];
            int n = snprintf(text, sizeof text, "thread %d line %d of the caller benchmark", t, i);
            std::lock_guard<std::mutex> l(m);
            char* slot = ring[next++ & ((1 << 16) - 1)];
            std::memcpy(slot, "bench: ", 7);
            std::memcpy(slot + 7, text, std::min<size_t>(size_t(n), 120));
            benchmark::DoNotOptimize(slot);
        });
    }
    state.counters["median_ns"] = g_reference.median_ns;
    state.counters["p99_ns"] = g_reference.p99_ns;
}
BENCHMARK(BM_ReferenceRing8Threads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceFwrite8Threads(benchmark::State& state) {
    FILE* f = open_like_writer(bench_dir() / "reference.out");
    std::mutex m;
    for (auto _ : state) {
        g_fwrite_reference = measure([&](int t, int i) {
            char text[128];
            int n = snprintf(text, sizeof text,
                             "2024-01-01T00:00:00Z bench: thread %d line %d of the caller benchmark\n",
                             t, i);
            std::lock_guard<std::mutex> l(m);
            fwrite(text, 1, size_t(n), f);
        });
        fflush(f);
    }
    fclose(f);
    state.counters["median_ns"] = g_fwrite_reference.median_ns;
    state.counters["p99_ns"] = g_fwrite_reference.p99_ns;
    std::filesystem::remove(bench_dir() / "reference.out");
}
BENCHMARK(BM_ReferenceFwrite8Threads)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// From the first queued line until wait_for_flush returns: the writer's pace.
void BM_WriterLinesPerSecond(benchmark::State& state) {
    const int lines = 400000;
    tovu::errlog::enable_errlog_stderr(false);
    tovu::errlog::set_log_file(bench_dir() / "writer.out");
    tovu::errlog log("bench", true);
    for (auto _ : state) {
        auto start = clock_type::now();
        char text[96];
        for (int i = 0; i < lines; ++i) {
            int n = snprintf(text, sizeof text, "line %d of the writer benchmark", i);
            log.log(0, text, size_t(n));
        }
        tovu::errlog::wait_for_flush();
        double s = std::chrono::duration<double>(clock_type::now() - start).count();
        g_writer_lines_per_s = lines / s;
        state.SetIterationTime(s);
    }
    state.counters["lines_per_s"] = g_writer_lines_per_s;
    std::filesystem::remove(bench_dir() / "writer.out");
}
BENCHMARK(BM_WriterLinesPerSecond)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ReferenceWriterLinesPerSecond(benchmark::State& state) {
    const int lines = 400000;
    for (auto _ : state) {
        FILE* f = open_like_writer(bench_dir() / "refwriter.out");
        auto start = clock_type::now();
        char text[128];
        for (int i = 0; i < lines; ++i) {
            int n = snprintf(text, sizeof text,
                             "2024-01-01T00:00:00Z bench: line %d of the writer benchmark\n", i);
            fwrite(text, 1, size_t(n), f);
        }
        fflush(f);
        fclose(f);
        double s = std::chrono::duration<double>(clock_type::now() - start).count();
        g_reference_lines_per_s = lines / s;
        state.SetIterationTime(s);
    }
    state.counters["lines_per_s"] = g_reference_lines_per_s;
    std::filesystem::remove(bench_dir() / "refwriter.out");
}
BENCHMARK(BM_ReferenceWriterLinesPerSecond)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    if (int status = velmora_bench::run_benchmarks(argc, argv))
        return status;
    if (g_ours.median_ns > 0 && g_reference.median_ns > 0)
        printf("log caller, 8 threads: median %.0f ns, p99 %.0f ns; formatting into a ring under a mutex: "
               "median %.0f ns, p99 %.0f ns (ours/reference: median %.2f, p99 %.2f)\n",
               g_ours.median_ns, g_ours.p99_ns, g_reference.median_ns, g_reference.p99_ns,
               g_ours.median_ns / g_reference.median_ns, g_ours.p99_ns / g_reference.p99_ns);
    if (g_writer_lines_per_s > 0 && g_reference_lines_per_s > 0)
        printf("log writer: %.0f lines/s; fwrite per line, 1 MiB writes, one flush: %.0f lines/s (ratio %.2f)\n",
               g_writer_lines_per_s, g_reference_lines_per_s,
               g_writer_lines_per_s / g_reference_lines_per_s);
    return 0;
}
