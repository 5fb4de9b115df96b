// Region algebra on 1,000 scattered rectangles beside pixman's region code
// doing the same steps, and the tracker's simplify of 5,000 scattered
// changes beside building that region alone.
#include <pixman.h>

#include <random>
#include <vector>

#include "plugins/desktop/vexa/change_tracker.h"
#include "plugins/desktop/vexa/region.h"
#include "tovu-rpt/bench/bench_support.h"

namespace {

// The same seed gives the same rectangles on each run. Braces evaluate from left to right, so the
// four draws go to x, y, width and height in that order. Widths are 1 to 40 and heights 1 to 20,
// so none is empty.
std::vector<tovu_abi::Rect> scattered(int n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<tovu_abi::Rect> v;
    for (int i = 0; i < n; ++i)
        v.push_back(tovu_abi::Rect{int(gen() % 1900), int(gen() % 1060), 1 + int(gen() % 40), 1 + int(gen() % 20)});
    return v;
}

const std::vector<tovu_abi::Rect> A = scattered(1000, 1), B = scattered(1000, 2);

// Builds both regions one rectangle at a time, then takes (a + b) - a, which leaves the parts of b
// outside a. Building is part of the timed work, and the 2000 items are the input rectangles of A
// and B.
void BM_union_subtract_ours(benchmark::State& state) {
    for (auto _ : state) {
        vexa::Region a, b;
        for (const auto& r : A)
            a.add_rect(r);
        for (const auto& r : B)
            b.add_rect(r);
        vexa::Region u(a);
        u.assign_union(b);
        u.assign_subtract(a);
        benchmark::DoNotOptimize(u.num_rects());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 2000);
}

void BM_union_subtract_pixman(benchmark::State& state) {
    for (auto _ : state) {
        pixman_region32_t a, b, u;
        pixman_region32_init(&a);
        pixman_region32_init(&b);
        pixman_region32_init(&u);
        for (const auto& r : A)
            pixman_region32_union_rect(&a, &a, r.x, r.y, uint32_t(r.width), uint32_t(r.height));
        for (const auto& r : B)
            pixman_region32_union_rect(&b, &b, r.x, r.y, uint32_t(r.width), uint32_t(r.height));
        // pixman allows the target to be one of the sources, so u can be reduced in place.
        pixman_region32_union(&u, &a, &b);
        pixman_region32_subtract(&u, &u, &a);
        benchmark::DoNotOptimize(pixman_region32_n_rects(&u));
        // Frees what the regions allocated; they are set up anew on each iteration.
        pixman_region32_fini(&a);
        pixman_region32_fini(&b);
        pixman_region32_fini(&u);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 2000);
}

const std::vector<tovu_abi::Rect> changes = scattered(5000, 3);

// Keeps the positions but shrinks each side to 1 to 3 pixels: a width of 40 becomes 1 + 40 % 3 =
// 2. That leaves many small separate spots, which simplify then has to merge.
vexa::Region build() {
    vexa::Region r;
    for (const auto& c : changes)
        r.add_rect(tovu_abi::Rect{c.x, c.y, 1 + c.width % 3, 1 + c.height % 3});
    return r;
}

void BM_simplify_5000(benchmark::State& state) {
    for (auto _ : state) {
        // simplify alters its argument, so each round needs a fresh region. The build is therefore
        // timed as well, and the difference from BM_build_5000 is the cost of simplify.
        vexa::Region r = build();
        vexa::change_tracker::simplify(r);
        benchmark::DoNotOptimize(r.num_rects());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 5000);
}

void BM_build_5000(benchmark::State& state) {
    for (auto _ : state) {
        vexa::Region r = build();
        benchmark::DoNotOptimize(r.num_rects());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 5000);
}

}  // namespace

BENCHMARK(BM_union_subtract_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_union_subtract_pixman)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_simplify_5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_build_5000)->Unit(benchmark::kMicrosecond);

// Rates are rectangles (or changes) per second.
int main(int argc, char** argv) {
    return velmora_bench::run_with_rate_ratios(
        argc, argv, {{"BM_union_subtract_ours", "BM_union_subtract_pixman"}, {"BM_simplify_5000", "BM_build_5000"}});
}
