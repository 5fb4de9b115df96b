// netbuf against the plain operations it stands in for. Every "netbuf/X"
// benchmark has a "reference/X" twin measured in the same run; the table at
// the end prints netbuf's time as a ratio to it.

#include "tovu-rpt/netbuf.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tovu-rpt/bench/bench_support.h"

namespace {

// Constructed ahead of g_registrar and main. Function-local statics such as huge() are built
// later, so they are destroyed before it.
const velmora_test::netbuf_start g_start;

// Static storage keeps these bytes valid for the views that netbuf_compact_129 makes into them.
// That benchmark also reads furthest, to 127 * 256 + 1024 = 33,536 of the 65,536 bytes.
char g_src[1 << 16];

// Small appends in place; a fresh buffer every 1 MiB on both sides.
void netbuf_append_small(benchmark::State& state) {
    const int n = int(state.range(0));
    netbuf b;
    for (auto _ : state) {
        b.append(g_src, n);
        if (b.size() >= (1 << 20)) {
            netbuf fresh;
            // The swap leaves the full buffer in fresh, whose destructor runs at the closing
            // brace, so the release counts towards the measured time. With n = 8 that is once in
            // 131,072 rounds, with n = 64 once in 16,384.
            b.swap(fresh);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

void string_append_small(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    std::string s;
    for (auto _ : state) {
        s.append(g_src, n);
        if (s.size() >= (1 << 20)) {
            std::string fresh;
            // Swapping with an empty string drops the capacity too, which clear() would keep, so
            // the following appends pay for growth again.
            s.swap(fresh);
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// 1 KiB pieces building 64 MiB buffers, against memcpy into ready memory.
constexpr int kBig = 64 << 20;

void netbuf_append_1k(benchmark::State& state) {
    netbuf b;
    for (auto _ : state) {
        b.append(g_src, 1024);
        if (b.size() >= kBig) {
            netbuf fresh;
            b.swap(fresh);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}

void memcpy_1k(benchmark::State& state) {
    // The constructor zeroes all 64 MiB, so the memory has been written once before timing starts
    // and the loop pays for little but memcpy.
    std::vector<char> area(kBig);
    size_t at = 0;
    for (auto _ : state) {
        std::memcpy(area.data() + at, g_src, 1024);
        benchmark::DoNotOptimize(area.data());
        at += 1024;
        // kBig is a multiple of 1024, so the last piece ends exactly at the end of the area, and
        // the offset wraps after 65,536 rounds.
        if (at >= size_t(kBig))
            at = 0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}

// A 100 MB buffer of 1 MiB views: copies, sub-ranges and prepends touch the
// views only. The reference shares its bytes the same way: a list of
// reference-counted 1 MiB pieces, each with its own start and length.
constexpr int kHuge = 100 * 1000 * 1000;

const netbuf& huge() {
    // Built once, on the first call. The benchmarks fetch it ahead of their loops, so the fill is
    // not timed.
    static netbuf b = [] {
        netbuf r;
        std::string piece(1 << 20, 'h');
        // 95 pieces of 1,048,576 bytes make 99,614,720; the min cuts the 96th to the remaining
        // 385,280, so the size lands exactly on kHuge.
        while (r.size() < kHuge)
            r.append(netbuf::from_string(piece.substr(0, size_t(std::min(1 << 20, kHuge - r.size())))));
        return r;
    }();
    return b;
}

void netbuf_copy_100mb(benchmark::State& state) {
    const netbuf& src = huge();
    for (auto _ : state) {
        netbuf c(src);
        benchmark::DoNotOptimize(c.get_ptr());
    }
    state.counters["views"] = netbuf_imp::view_count(src.get_ptr());
}

void netbuf_sub_range_100mb(benchmark::State& state) {
    const netbuf& src = huge();
    for (auto _ : state) {
        netbuf c(src, 12345, 50 * 1000 * 1000);
        benchmark::DoNotOptimize(c.get_ptr());
    }
}

void netbuf_prepend_100mb(benchmark::State& state) {
    const netbuf& src = huge();
    netbuf header = netbuf::from_string("header");
    for (auto _ : state) {
        netbuf c(header);
        c.append(src);
        benchmark::DoNotOptimize(c.get_ptr());
    }
}

struct shared_piece {
    // Copies of a piece share this string, which lives until the last of them is gone. The range
    // must stay inside it: at + size never exceeds bytes->size().
    std::shared_ptr<const std::string> bytes;
    size_t at, size;
};
using shared_pieces = std::vector<shared_piece>;

const shared_pieces& huge_pieces() {
    static shared_pieces b = [] {
        shared_pieces r;
        for (size_t have = 0; have < size_t(kHuge);) {
            const size_t n = std::min(size_t(1) << 20, size_t(kHuge) - have);
            r.push_back({std::make_shared<const std::string>(n, 'h'), 0, n});
            have += n;
        }
        return r;
    }();
    return b;
}

void pieces_copy_100mb(benchmark::State& state) {
    const shared_pieces& src = huge_pieces();
    for (auto _ : state) {
        // Costs one allocation and 96 count increments, then 96 decrements when c is destroyed at
        // the end of the round.
        shared_pieces c(src);
        benchmark::DoNotOptimize(c.data());
    }
}

void pieces_sub_range_100mb(benchmark::State& state) {
    const shared_pieces& src = huge_pieces();
    for (auto _ : state) {
        // The first piece gives 1,048,576 - 12,345 = 1,036,231 bytes, 46 whole pieces follow, and
        // the last gives 729,273, so c ends with 48 entries.
        size_t skip = 12345, left = 50 * 1000 * 1000;
        shared_pieces c;
        for (const shared_piece& p : src) {
            if (left == 0)
                break;
            // Passes over a piece that lies wholly before the start. The >= also covers a start
            // exactly on a piece's end, which would otherwise add an entry of zero length.
            if (skip >= p.size) {
                skip -= p.size;
                continue;
            }
            const size_t n = std::min(p.size - skip, left);
            c.push_back({p.bytes, p.at + skip, n});
            left -= n;
            // Only the first piece taken starts part-way in; those after it start at their own
            // beginning.
            skip = 0;
        }
        benchmark::DoNotOptimize(c.data());
    }
}

void pieces_prepend_100mb(benchmark::State& state) {
    const shared_pieces& src = huge_pieces();
    const auto header = std::make_shared<const std::string>("header");
    for (auto _ : state) {
        // The header's string is shared, not copied, so a round builds a list of 97 entries
        // without touching the 100 MB.
        shared_pieces c{{header, 0, header->size()}};
        c.insert(c.end(), src.begin(), src.end());
        benchmark::DoNotOptimize(c.data());
    }
}

// 129 views of 1 KiB merged into one, against one memcpy of 129 KiB.
void netbuf_compact_129(benchmark::State& state) {
    for (auto _ : state) {
        netbuf b;
        // Starts are 256 bytes apart but pieces are 1024 long, so none begins where the one before
        // it ended, and appending cannot simply lengthen the previous view.
        for (int i = 0; i < 128; ++i)
            b.append_raw_static(g_src + i * 256, 1024, false);
        // The 129th piece and the only one passed with true; the total is 129 * 1024 = 132,096
        // bytes, the amount memcpy_129k copies.
        b.append_raw_static(g_src, 1024, true);
        benchmark::DoNotOptimize(b.get_ptr());
    }
}

void memcpy_129k(benchmark::State& state) {
    static std::vector<char> from(129 * 1024), to(129 * 1024);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
    }
}

// A size-class block taken and given back, against array new and delete.
void netbuf_cache_block(benchmark::State& state) {
    auto* cache = netbuf_imp::size_classes[2].cache;  // 2048 bytes
    for (auto _ : state) {
        auto* p = cache->pop();
        benchmark::DoNotOptimize(p);
        cache->push(p);
    }
}

void new_delete_block(benchmark::State& state) {
    for (auto _ : state) {
        char* p = new char[2048];
        // Letting the pointer escape keeps the compiler from removing the new and delete as an
        // unused pair.
        benchmark::DoNotOptimize(p);
        delete[] p;
    }
}

// Runs of blocks taken, then given back. Runs of 48 and 300 (600 KiB) stay
// within a thread's stash once warm; one of 1,000 (2 MiB) passes blocks
// through the shared list, where other threads take them up cold.
template <int kRun>
void netbuf_cache_run(benchmark::State& state) {
    auto* cache = netbuf_imp::size_classes[2].cache;
    netbuf_imp::cache_mem* held[kRun];
    for (auto _ : state) {
        // The loop variable is a reference to the pointer, so each pop is stored in held for the
        // second loop to give back.
        for (auto*& p : held)
            p = cache->pop();
        benchmark::DoNotOptimize(held[0]);
        // Blocks go back in the order they were taken, and a null from pop is left out. A round is
        // kRun blocks, so the reported time is per run, not per block.
        for (auto* p : held)
            if (p)
                cache->push(p);
    }
}

template <int kRun>
void new_delete_run(benchmark::State& state) {
    char* held[kRun];
    for (auto _ : state) {
        for (char*& p : held)
            p = new char[2048];
        benchmark::DoNotOptimize(held[0]);
        for (char* p : held)
            delete[] p;
    }
}

// The constructor registers everything during static initialisation, so the list is complete
// before main runs it. A new benchmark needs a twin with the same name after the prefix, thread
// count and argument included.
struct registrar {
    registrar() {
        for (int n : {8, 64}) {
            std::string arg = "/" + std::to_string(n);
            benchmark::RegisterBenchmark(("netbuf/append_small" + arg).c_str(), netbuf_append_small)->Arg(n);
            benchmark::RegisterBenchmark(("reference/append_small" + arg).c_str(), string_append_small)->Arg(n);
        }
        benchmark::RegisterBenchmark("netbuf/append_1k", netbuf_append_1k);
        benchmark::RegisterBenchmark("reference/append_1k", memcpy_1k);
        benchmark::RegisterBenchmark("reference/copy_100mb", pieces_copy_100mb);
        benchmark::RegisterBenchmark("reference/sub_range_100mb", pieces_sub_range_100mb);
        benchmark::RegisterBenchmark("reference/prepend_100mb", pieces_prepend_100mb);
        benchmark::RegisterBenchmark("netbuf/copy_100mb", netbuf_copy_100mb);
        benchmark::RegisterBenchmark("netbuf/sub_range_100mb", netbuf_sub_range_100mb);
        benchmark::RegisterBenchmark("netbuf/prepend_100mb", netbuf_prepend_100mb);
        benchmark::RegisterBenchmark("netbuf/compact_129", netbuf_compact_129);
        benchmark::RegisterBenchmark("reference/compact_129", memcpy_129k);
        benchmark::RegisterBenchmark("netbuf/cache_block", netbuf_cache_block);
        benchmark::RegisterBenchmark("reference/cache_block", new_delete_block);
        // Eight threads run the function at once, each with its own loop and local pointers, while
        // the cache pointer they read is the same.
        benchmark::RegisterBenchmark("netbuf/cache_block_8_threads", netbuf_cache_block)->Threads(8);
        benchmark::RegisterBenchmark("reference/cache_block_8_threads", new_delete_block)->Threads(8);
        benchmark::RegisterBenchmark("netbuf/cache_run_48", netbuf_cache_run<48>);
        benchmark::RegisterBenchmark("reference/cache_run_48", new_delete_run<48>);
        benchmark::RegisterBenchmark("netbuf/cache_run_48_8_threads", netbuf_cache_run<48>)->Threads(8);
        benchmark::RegisterBenchmark("reference/cache_run_48_8_threads", new_delete_run<48>)->Threads(8);
        benchmark::RegisterBenchmark("netbuf/cache_run_1000_8_threads", netbuf_cache_run<1000>)->Threads(8);
        benchmark::RegisterBenchmark("reference/cache_run_1000_8_threads", new_delete_run<1000>)->Threads(8);
        benchmark::RegisterBenchmark("netbuf/cache_run_300_8_threads", netbuf_cache_run<300>)->Threads(8);
        benchmark::RegisterBenchmark("reference/cache_run_300_8_threads", new_delete_run<300>)->Threads(8);
    }
} g_registrar;

}  // namespace

int main(int argc, char** argv) {
    // Comes before the first benchmark, so both halves of each pair run under the same memory
    // setting.
    velmora_bench::keep_freed_memory_mapped();
    velmora_bench::twin_reporter reporter("netbuf", false);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
