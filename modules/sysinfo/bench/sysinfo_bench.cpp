// What system information costs the computer it describes.
//
// Tracking: the three groups running for 60 s, the processor time this
// process spent (getrusage) as a share of one core, beside `cat` of the
// same sources on the same periods (the time of those children). Goal: at
// most 0.01 of a core.
//
// Report: one detailed report as the socket makes it (system_profiler's
// stand-in, then gzip), beside the tool run alone. Goal: within 1.2 times.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/process.h"
#include "modules/sysinfo/sysinfo.h"
#include "modules/sysinfo/system_report.h"
#include "tovu-rpt/zstream.h"

namespace {

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class counting_listener : public vorq_sysinfo::track_func {
public:
    void on_data(const vorqjson::element&, int32_t) override {
        std::lock_guard<std::mutex> l(m);
        ++samples;
    }
    std::mutex m;
    int samples = 0;
};

constexpr int k_seconds = 60;

// The sources each group reads, as files.
const char* const k_sources[3] = {
    "/proc/stat /proc/meminfo /proc/net/dev /sys/class/net/*/operstate",
    "/sys/class/power_supply/*/* /sys/class/net/*/operstate /sys/class/net/*/address",
    "/proc/uptime /proc/self/mountinfo",
};

void tracking_share_of_a_core(benchmark::State& state) {
    for (auto _ : state) {
        tovu::refc_obj<vorq_sysinfo::sysinfo_i> s = vorq_sysinfo::get_sysinfo();
        tovu::refc_obj<counting_listener> listener(new counting_listener);
        const double before = cpu_seconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        s.get()->start_tracking(tovu::refc_obj<vorq_sysinfo::track_func>(listener));
        std::this_thread::sleep_for(std::chrono::seconds(k_seconds));
        s.get()->stop_tracking();
        const double ours = cpu_seconds(RUSAGE_SELF) - before;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        // The reference: cat of the same sources on the same periods.
        const double children_before = cpu_seconds(RUSAGE_CHILDREN);
        const int64_t periods[3] = {2000, 5000, 10000};
        for (int64_t t = 0; t < k_seconds * 1000; t += 1000)
            for (int g = 0; g < 3; ++g)
                if (t % periods[g] == 0) {
                    int64_t status = 0;
                    tovu::process::system_immediate("/bin/sh", {"-c", std::string("cat ") + k_sources[g] +
                                                                          " >/dev/null 2>&1"},
                                                    &status, 10);
                }
        const double reference = cpu_seconds(RUSAGE_CHILDREN) - children_before;
        state.counters["ours_core_share"] = ours / wall;
        state.counters["cat_core_share"] = reference / wall;
        state.counters["goal_core_share"] = 0.01;
        std::lock_guard<std::mutex> l(listener.get()->m);
        state.counters["samples"] = listener.get()->samples;
    }
}
BENCHMARK(tracking_share_of_a_core)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The stand-in on the search path, as the tests put it.
void profiler_on_path() {
    static const bool done = [] {
        const char* old = getenv("PATH");
        const std::string path = std::string(VELMORA_SOURCE_DIR) + "/platform/system_profiler:" + (old ? old : "");
        setenv("PATH", path.c_str(), 1);
        return true;
    }();
    (void)done;
}

void report_as_the_socket_makes_it(benchmark::State& state) {
    profiler_on_path();
    size_t bytes = 0;
    for (auto _ : state) {
        tovu::refc_obj<vorq_system_report::sys_report_i> r = vorq_system_report::get_system_report("mac");
        const netbuf data = r.get()->generate();
        netbuf out;
        tovu::zlib_compress z(true);
        z.push(out, data);
        z.finish(out);
        bytes = size_t(data.size());
        benchmark::DoNotOptimize(out);
    }
    state.counters["report_bytes"] = double(bytes);
}
BENCHMARK(report_as_the_socket_makes_it)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void reference_the_tool_alone(benchmark::State& state) {
    profiler_on_path();
    for (auto _ : state) {
        int64_t status = 0;
        benchmark::DoNotOptimize(tovu::process::system_immediate(
            "system_profiler", {"-detailLevel", "mini", "-xml"}, &status, 60));
    }
}
BENCHMARK(reference_the_tool_alone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
BENCHMARK_MAIN();
