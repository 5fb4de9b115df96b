// Executors, futures and timers, each beside a plain mutex-and-condition-
// variable equivalent measured in the same run ("ref_" benchmarks).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/timer.h"

namespace {

using namespace tovu;
using clk = std::chrono::steady_clock;

// The reference: a queue of closures under one mutex and condition variable,
// served by a fixed set of threads.
class ref_queue {
public:
    // The threads start in the body, after every member is initialised; m_stop is declared after
    // m_threads, so starting them from an initialiser would be too early.
    explicit ref_queue(int threads) {
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { serve(); });
    }
    // Closures still queued are run first: serve returns only on an empty queue, and the joins
    // wait for that before the members go.
    ~ref_queue() {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            // Set under the mutex, or a worker that has just seen m_stop false but is not yet
            // asleep would miss the notify_all and never be joined.
            m_stop = true;
        }
        m_cond.notify_all();
        for (std::thread& t : m_threads)
            t.join();
    }
    void post(std::function<void()> f) {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_queue.push_back(std::move(f));
        }
        m_cond.notify_one();
    }

private:
    void serve() {
        for (;;) {
            std::function<void()> f;
            {
                std::unique_lock<std::mutex> l(m_mutex);
                m_cond.wait(l, [&] { return m_stop || !m_queue.empty(); });
                // An empty queue after the wait means m_stop is set; while closures remain, a
                // stopped worker keeps taking them.
                if (m_queue.empty())
                    return;
                f = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // Called with the mutex released, so a closure may itself post, as BM_ref_chain_step
            // does; under the lock that post would deadlock.
            f();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::thread> m_threads;
    bool m_stop = false;
};

// The acquire load pairs with the release stores in stamp::run and countdown::run: on return, what
// the worker wrote before raising the flag is visible here.
void spin_until(const std::atomic<bool>& flag) {
    while (!flag.load(std::memory_order_acquire))
        std::this_thread::yield();
}

// --- post to run on an idle worker ---

struct stamp {
    clk::time_point ran;
    std::atomic<bool> done{false};
    static void run(void* p) {
        auto* s = static_cast<stamp*>(p);
        s->ran = clk::now();
        s->done.store(true, std::memory_order_release);
    }
    // Leaves its argument alone: the stamp is a local of the benchmark, so there is nothing to
    // free.
    static void release(void*) {}
};

void BM_pool_post_to_run_idle(benchmark::State& state) {
    thread_pool pool(1, 60000);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the worker idle
        stamp s;
        const clk::time_point posted = clk::now();
        pool.execute(runnable{&stamp::run, &stamp::release, &s});
        spin_until(s.done);
        // Runs from just before the post to the worker's own time stamp, which leaves out the 200
        // us sleep and the caller's delay in noticing done.
        state.SetIterationTime(std::chrono::duration<double>(s.ran - posted).count());
    }
}
// The sleeps do not count towards the manual time, so the count is fixed: 2000 passes sleep for
// about 0.4 s in total.
BENCHMARK(BM_pool_post_to_run_idle)->UseManualTime()->Iterations(2000);

void BM_ref_post_to_run_idle(benchmark::State& state) {
    ref_queue queue(1);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        stamp s;
        const clk::time_point posted = clk::now();
        queue.post([&s] { stamp::run(&s); });
        spin_until(s.done);
        state.SetIterationTime(std::chrono::duration<double>(s.ran - posted).count());
    }
}
BENCHMARK(BM_ref_post_to_run_idle)->UseManualTime()->Iterations(2000);

// --- trivial runnables through four workers ---

constexpr int kBatch = 100000;

struct countdown {
    std::atomic<int> left{0};
    std::atomic<bool> done{false};
    static void run(void* p) {
        auto* c = static_cast<countdown*>(p);
        // fetch_sub returns the value before the decrement, so just one run sees 1, the last of
        // the 100000, and raises the flag.
        if (c->left.fetch_sub(1, std::memory_order_acq_rel) == 1)
            c->done.store(true, std::memory_order_release);
    }
    static void release(void*) {}
};

void BM_pool_trivial_4_workers(benchmark::State& state) {
    thread_pool pool(4, 60000);
    for (auto _ : state) {
        countdown c;
        c.left = kBatch;
        for (int i = 0; i < kBatch; ++i)
            pool.execute(runnable{&countdown::run, &countdown::release, &c});
        spin_until(c.done);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
// Real time, since the runnables execute on the pool's threads, which the CPU time of the
// benchmark thread does not cover.
BENCHMARK(BM_pool_trivial_4_workers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ref_trivial_4_workers(benchmark::State& state) {
    ref_queue queue(4);
    for (auto _ : state) {
        countdown c;
        c.left = kBatch;
        for (int i = 0; i < kBatch; ++i)
            queue.post([&c] { countdown::run(&c); });
        spin_until(c.done);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ref_trivial_4_workers)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- one pcall_ step ---

constexpr int kChain = 10000;

void BM_pcall_step(benchmark::State& state) {
    thread_pool pool(1, 60000);
    const executor ex = pool.get_executor();
    for (auto _ : state) {
        fut<int> root;
        // f starts as a copy of root and moves on to each new result. Root is unset until the
        // chain is complete, so every step is attached to a future without a value; the last
        // yields 10000.
        fut<int> f = root;
        for (int i = 0; i < kChain; ++i)
            f = pcall_(ex, [](int x) { return x + 1; }, f);
        root.set(0);
        benchmark::DoNotOptimize(f.sync(-1, false));
    }
    state.SetItemsProcessed(state.iterations() * kChain);
}
BENCHMARK(BM_pcall_step)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same chain as closures that post their successor to the queue. The
// caller blocks for the end as sync does: a caller spinning beside the
// worker (and reading a line the worker writes) slows it by where the two
// threads land.
void BM_ref_chain_step(benchmark::State& state) {
    ref_queue queue(1);
    for (auto _ : state) {
        velmora_test::gate done;
        int value = 0;
        // step(10000) counts one and posts step(9999), down to step(1), which opens the gate with
        // value at 10000. Only one step runs at a time, so value needs no lock. left is captured
        // by value because the parameter is gone when the closure runs.
        std::function<void(int)> step = [&](int left) {
            ++value;
            if (left == 1)
                done.open();
            else
                queue.post([&step, left] { step(left - 1); });
        };
        queue.post([&] { step(kChain); });
        // The pass must not end before this: the posted closures refer to step, value and done in
        // this scope.
        done.wait();
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations() * kChain);
}
BENCHMARK(BM_ref_chain_step)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- future set and notify ---

void count_value(void* p) { ++*static_cast<int*>(p); }

void BM_fut_set_and_notify(benchmark::State& state) {
    int heard = 0;
    for (auto _ : state) {
        fut<int> f;
        f.add_notify(xapi_fut_notify{&heard, &count_value, nullptr}, nullptr, nullptr, nullptr);
        f.set(1);
    }
    benchmark::DoNotOptimize(heard);
}
BENCHMARK(BM_fut_set_and_notify);

// A promise of the reference kind: a value under a mutex with one callback.
void BM_ref_set_and_notify(benchmark::State& state) {
    int heard = 0;
    for (auto _ : state) {
        struct promise {
            std::mutex mutex;
            std::condition_variable cond;
            bool ready = false;
            int value = 0;
            std::vector<std::function<void()>> callbacks;
        };
        auto p = std::make_shared<promise>();
        p->callbacks.push_back([&heard] { ++heard; });
        std::vector<std::function<void()>> cbs;
        {
            std::lock_guard<std::mutex> l(p->mutex);
            p->value = 1;
            p->ready = true;
            // The callbacks are taken out under the lock but called after its release, so one that
            // locked the promise again would not deadlock.
            cbs.swap(p->callbacks);
        }
        p->cond.notify_all();
        for (auto& cb : cbs)
            cb();
    }
    benchmark::DoNotOptimize(heard);
}
BENCHMARK(BM_ref_set_and_notify);

// --- schedule and cancel with 10,000 pending timers ---

constexpr int kPending = 10000;

void no_op(void*) {}

void BM_timer_schedule_cancel_10k_pending(benchmark::State& state) {
    std::vector<int64_t> ids(kPending);
    // An hour ahead in milliseconds, so no task comes due during the run and the pending set stays
    // at 10000.
    const int64_t far = relative_time() + 3600 * 1000;
    for (int i = 0; i < kPending; ++i)
        schedule_task(&ids[i], far + i, at_time, false, runnable{&no_op, &no_op, nullptr});
    int64_t k = 0;
    for (auto _ : state) {
        int64_t id = 0;
        // The due time walks over the range of the pending tasks: k = 0 gives far, 9999 gives far
        // + 9999, and 10000 is back at far. The cancel restores the count.
        schedule_task(&id, far + (k++ % kPending), at_time, false, runnable{&no_op, &no_op, nullptr});
        cancel_task(id);
    }
    // Tasks left behind would still be scheduled when BM_timer_periodic_lateness waits for
    // scheduled_task_count to reach zero.
    for (int64_t id : ids)
        cancel_task(id);
}
BENCHMARK(BM_timer_schedule_cancel_10k_pending);

// A reference timer queue: an ordered map under a mutex, a condition
// variable to wake its thread.
void BM_ref_timer_schedule_cancel_10k_pending(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cond;
    // Two indexes over the same timers, changed together under the mutex: by_id finds the closure,
    // by_due keeps the order of expiry and allows equal times.
    std::map<int64_t, std::function<void()>> by_id;
    std::multimap<int64_t, int64_t> by_due;
    int64_t next_id = 0;
    auto schedule = [&](int64_t due) {
        std::lock_guard<std::mutex> l(mutex);
        const int64_t id = ++next_id;
        by_id.emplace(id, [] {});
        by_due.emplace(due, id);
        cond.notify_one();
        return std::make_pair(id, due);
    };
    auto cancel = [&](std::pair<int64_t, int64_t> t) {
        std::lock_guard<std::mutex> l(mutex);
        by_id.erase(t.first);
        auto range = by_due.equal_range(t.second);
        // Equal due times do occur: the first measured timer, id 10001, lands on far beside the
        // pending id 1. Only the entry with the matching id is removed, and the loop must stop
        // there because erase invalidates the iterator.
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == t.first) {
                by_due.erase(it);
                break;
            }
        }
        cond.notify_one();
    };
    const int64_t far = relative_time() + 3600 * 1000;
    for (int i = 0; i < kPending; ++i)
        schedule(far + i);
    int64_t k = 0;
    for (auto _ : state)
        cancel(schedule(far + (k++ % kPending)));
}
BENCHMARK(BM_ref_timer_schedule_cancel_10k_pending);

// --- timer accuracy: lateness of one-shot and periodic runs ---

struct lateness {
    std::vector<double> ms;
    void report(benchmark::State& state) {
        // With no samples, ms.size() - 1 would wrap around and both lookups would be out of range.
        if (ms.empty())
            return;
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
        // For 100 samples the index is 99, the largest value; for 200 it is 198. The median above
        // takes the upper of the two middle values when the count is even.
        state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
};

void BM_timer_one_shot_lateness(benchmark::State& state) {
    lateness late;
    for (auto _ : state) {
        stamp s;
        const int64_t at = relative_time() + 20;
        // relative_time is whole milliseconds: the due point in real time is
        // where the clock reaches at.
        const clk::time_point due = clk::now() + std::chrono::milliseconds(20);
        schedule_task(at, at_time, false, runnable{&stamp::run, &stamp::release, &s});
        spin_until(s.done);
        late.ms.push_back(std::chrono::duration<double, std::milli>(s.ran - due).count());
    }
    late.report(state);
}
BENCHMARK(BM_timer_one_shot_lateness)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ref_cv_one_shot_lateness(benchmark::State& state) {
    lateness late;
    std::mutex mutex;
    std::condition_variable cond;
    for (auto _ : state) {
        const clk::time_point due = clk::now() + std::chrono::milliseconds(20);
        clk::time_point ran;
        std::thread waiter([&] {
            std::unique_lock<std::mutex> l(mutex);
            // The predicate is never true, so a spurious wake-up goes back to waiting and only the
            // deadline ends it. The thread starts after due is fixed, so its start-up falls within
            // the 20 ms.
            cond.wait_until(l, due, [] { return false; });
            ran = clk::now();
        });
        waiter.join();
        late.ms.push_back(std::chrono::duration<double, std::milli>(ran - due).count());
    }
    late.report(state);
}
BENCHMARK(BM_ref_cv_one_shot_lateness)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

struct periodic_probe {
    std::mutex mutex;
    std::vector<clk::time_point> runs;
    static void run(void* p) {
        auto* s = static_cast<periodic_probe*>(p);
        std::lock_guard<std::mutex> l(s->mutex);
        s->runs.push_back(clk::now());
    }
};

// Each run should follow the previous one by the period (the run itself
// takes no time): the lateness is the gap minus the period.
void BM_timer_periodic_lateness(benchmark::State& state) {
    lateness late;
    for (auto _ : state) {
        periodic_probe p;
        int64_t id = 0;
        schedule_task(&id, 10, periodic, false, runnable{&periodic_probe::run, &no_op, &p});
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard<std::mutex> l(p.mutex);
            // 51 runs give 50 gaps, about half a second per pass; two passes give at least 100
            // samples.
            if (p.runs.size() >= 51)
                break;
        }
        cancel_task(id);
        // p lives in this scope and is read below without its mutex, so the wait for no scheduled
        // tasks has to come first.
        while (scheduled_task_count() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Starts at 1, as a gap needs two runs. A 12 ms gap counts as 2; if the next run is back
        // on schedule, its 8 ms gap counts as -2.
        for (size_t i = 1; i < p.runs.size(); ++i)
            late.ms.push_back(
                std::chrono::duration<double, std::milli>(p.runs[i] - p.runs[i - 1]).count() - 10);
    }
    late.report(state);
}
BENCHMARK(BM_timer_periodic_lateness)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
