// Weak references and signals, each beside the primitive it is measured
// against in the same run ("reference/" twins): a queued emission against a
// bare post of a counted member task, a weak lock against an uncontended
// mutex lock and unlock, a strong copy against one atomic add.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/signals.h"

namespace {

using namespace tovu;

struct payload : refc_obj_class {};

struct sink : slotable_class {
    void on(refc_obj<payload> p) { benchmark::DoNotOptimize(p.bool_test()); }
    int64_t n = 0;
};

}  // namespace

namespace {

// The frame handle travels in both: one task allocation, no copy of data.
void queued(benchmark::State& state, bool through_signal) {
    refc_obj_ex<sink> listener(new sink);
    signal1<refc_obj<payload>> sig;
    sig.connect(listener, &sink::on, executor::immediate);
    refc_obj<payload> frame(new payload);
    for (auto _ : state) {
        if (through_signal)
            sig(frame);
        else
            pcallm_(executor::immediate, listener, &sink::on, frame);
    }
}
void ours_queued_emission(benchmark::State& s) { queued(s, true); }
void reference_queued_emission(benchmark::State& s) { queued(s, false); }
BENCHMARK(ours_queued_emission)->Name("signals/queued_emission");
BENCHMARK(reference_queued_emission)->Name("reference/queued_emission");

void ours_weak_lock(benchmark::State& state) {
    refc_obj_ex<sink> object(new sink);
    refc_obj_ex_weak<sink> weak(object);
    for (auto _ : state) {
        refc_obj_ex<sink> got = weak.lock();
        benchmark::DoNotOptimize(got.get_or_null());
        got.take();
    }
    // Each round above kept its reference; hand them back in one go.
    object->m_refc.add(-int32_t(state.iterations()));
}
void reference_weak_lock(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        benchmark::ClobberMemory();
        m.unlock();
    }
}
BENCHMARK(ours_weak_lock)->Name("signals/weak_lock");
BENCHMARK(reference_weak_lock)->Name("reference/weak_lock");

constexpr int batch = 1024;

void ours_strong_copy(benchmark::State& state) {
    refc_obj_ex<sink> object(new sink);
    std::vector<refc_obj_ex<sink>> copies(batch);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) new (&copies[i]) refc_obj_ex<sink>(object);
        benchmark::ClobberMemory();
        state.PauseTiming();
        for (int i = 0; i < batch; ++i) copies[i].reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
void reference_strong_copy(benchmark::State& state) {
    std::atomic<int32_t> count{1};
    std::vector<sink*> copies(batch);
    sink object;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            count.fetch_add(1, std::memory_order_seq_cst);
            copies[i] = &object;
        }
        benchmark::ClobberMemory();
        state.PauseTiming();
        count.store(1);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(ours_strong_copy)->Name("signals/strong_copy");
BENCHMARK(reference_strong_copy)->Name("reference/strong_copy");

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    velmora_bench::twin_reporter reporter("signals", false);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
