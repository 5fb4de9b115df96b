// What the benchmarks share: the allocator set-up, timing a whole external
// process, running the registered benchmarks, and the closing tables that put
// our figure beside the reference measured in the same run. Temporary
// folders, files and the buffer start-up come from the test helpers.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tovu-rpt/tests/test_support.h"

namespace velmora_bench {

// Keeps freed memory mapped: the figures are the code's, not the kernel's
// page faults on memory the allocator gave back and takes again.
inline void keep_freed_memory_mapped() {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
}

// Runs args (stdout to /dev/null); wall seconds, or -1 when it could not run
// or failed.
inline double process_seconds(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    const int e = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (e != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the benchmarks the command line selects, through reporter when one is
// given; 1 for an argument the library does not know.
inline int run_benchmarks(int argc, char** argv, benchmark::BenchmarkReporter* reporter = nullptr) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (reporter)
        benchmark::RunSpecifiedBenchmarks(reporter);
    else
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The middle value, or the mean of the two middle ones; values is not empty.
inline double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Console output that keeps each run's bytes per second (rates) or, for a
// run that counts items instead, its items per second (item_rates): with
// repetitions, the median of them, which one slow or fast round does not
// move.
class rate_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            auto it = r.counters.find("bytes_per_second");
            const bool items = it == r.counters.end();
            if (items && (it = r.counters.find("items_per_second")) == r.counters.end())
                continue;
            std::vector<double>& all = m_all[r.benchmark_name()];
            all.push_back(it->second.value);
            (items ? item_rates : rates)[r.benchmark_name()] = median_of(all);
            runs_of[r.benchmark_name()] = int(all.size());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
    std::map<std::string, double> item_rates;
    std::map<std::string, int> runs_of;

private:
    std::map<std::string, std::vector<double>> m_all;
};

// The arguments with defaults put in front, where the command line does not
// set the same flag: a later flag wins, so the caller's own still hold.
class default_arguments {
public:
    default_arguments(int argc, char** argv, std::initializer_list<const char*> defaults) {
        m_args.push_back(argv[0]);
        for (const char* d : defaults) {
            const std::string flag = std::string(d).substr(0, std::string(d).find('='));
            bool given = false;
            for (int i = 1; i < argc; ++i)
                given = given || std::string(argv[i]).rfind(flag + "=", 0) == 0;
            if (!given)
                m_args.push_back(const_cast<char*>(d));
        }
        for (int i = 1; i < argc; ++i)
            m_args.push_back(argv[i]);
        m_args.push_back(nullptr);
    }
    int argc() const { return int(m_args.size()) - 1; }
    char** argv() { return m_args.data(); }

private:
    std::vector<char*> m_args;
};

// Runs the benchmarks, then prints one line per pair of benchmark names
// (ours, reference) that both ran: the two rates and ours / reference, in
// MB/s, and below them the pairs that count items, in items/s. A name given
// again names its reference on its line.
inline int run_with_rate_ratios(int argc, char** argv,
                                std::initializer_list<std::pair<const char*, const char*>> pairs) {
    rate_reporter reporter;
    if (int status = run_benchmarks(argc, argv, &reporter))
        return status;
    std::map<std::string, int> uses;
    for (const auto& p : pairs)
        ++uses[p.first];
    const auto bare = [](const char* name) { return std::string(name).rfind("BM_", 0) == 0 ? name + 3 : name; };
    for (const bool items : {false, true}) {
        const std::map<std::string, double>& rates = items ? reporter.item_rates : reporter.rates;
        bool header = false;
        for (const auto& p : pairs) {
            auto a = rates.find(p.first), b = rates.find(p.second);
            if (a == rates.end() || b == rates.end() || b->second <= 0)
                continue;
            if (!header) {
                if (items)
                    std::printf("\n%-16s %14s %14s %8s\n", "what", "ours items/s", "ref items/s", "ratio");
                else
                    std::printf("\n%-16s %12s %12s %8s\n", "what", "ours MB/s", "ref MB/s", "ratio");
                header = true;
            }
            if (items)
                std::printf("%-16s %14.0f %14.0f %8.2f", bare(p.first), a->second, b->second, a->second / b->second);
            else
                std::printf("%-16s %12.0f %12.0f %8.2f", bare(p.first), a->second / 1e6, b->second / 1e6,
                            a->second / b->second);
            const int runs = std::min(reporter.runs_of[p.first], reporter.runs_of[p.second]);
            if (runs > 1)
                std::printf("   (medians of %d runs each)", runs);
            if (uses[p.first] > 1)
                std::printf("   (ref %s)", bare(p.second));
            std::printf("\n");
        }
    }
    return 0;
}

// Console output, then a table of each "<ours>/X" run's time beside its
// "reference/X" twin, in ns or us; with repetitions, the medians.
class twin_reporter : public benchmark::ConsoleReporter {
public:
    twin_reporter(const std::string& ours, bool microseconds)
        : m_prefix(ours + "/"), m_ours(ours), m_unit(microseconds ? "us" : "ns"),
          m_scale(microseconds ? 1e6 : 1e9) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration)
                continue;
            std::vector<double>& all = m_all[r.benchmark_name()];
            all.push_back(r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit));
            m_seconds[r.benchmark_name()] = median_of(all);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-44s %14s %14s %10s\n", (m_ours + " vs reference").c_str(), m_ours.c_str(),
                    "reference", "ratio");
        for (const auto& [name, ours] : m_seconds) {
            if (name.rfind(m_prefix, 0) != 0)
                continue;
            const std::string what = name.substr(m_prefix.size());
            auto ref = m_seconds.find("reference/" + what);
            if (ref == m_seconds.end())
                continue;
            std::printf("%-44s %11.1f %s %11.1f %s %10.4g\n", what.c_str(), ours * m_scale, m_unit,
                        ref->second * m_scale, m_unit, ours / ref->second);
        }
    }

private:
    std::string m_prefix;
    std::string m_ours;
    const char* m_unit;
    double m_scale;
    std::map<std::string, double> m_seconds;
    std::map<std::string, std::vector<double>> m_all;
};

}  // namespace velmora_bench
