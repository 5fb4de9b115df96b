#include "tovu-rpt/timer.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/tests/test_support.h"

using velmora_test::eventually;
using velmora_test::gate;

namespace {

using namespace tovu;

// Woken by every run and release of a probe.
// Never destroyed: a worker may still notify it while the process ends.
velmora_test::waiter& changes = *new velmora_test::waiter;

// Waits ms on relative_time (so it follows the test time scale).
void clock_sleep(int64_t ms) {
    semaphore never(2147483647, 0);
    never.wait_ms(ms);
}

// Whether thread tid sleeps in a futex wait with a time-out (a timed
// semaphore wait; a lock's wait has none), as the kernel shows its call.
bool in_timed_wait(pid_t tid) {
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string word, op, value, timeout;
    return call >> number >> word >> op >> value >> timeout && number == SYS_futex &&
           std::stoull(timeout, nullptr, 16) != 0;
}

// A task that records what happened to it.
struct probe {
    std::mutex mutex;
    std::vector<int64_t> starts;  // relative_time at each run
    std::vector<std::thread::id> threads;
    std::function<void()> body;
    std::atomic<int> runs{0};
    std::atomic<int> releases{0};
    std::atomic<bool> released_during_run{false};
    std::atomic<bool> in_run{false};

    static void run_fn(void* p) {
        auto* self = static_cast<probe*>(p);
        self->in_run = true;
        changes.notify();
        {
            std::lock_guard<std::mutex> l(self->mutex);
            self->starts.push_back(relative_time());
            self->threads.push_back(std::this_thread::get_id());
        }
        if (self->body)
            self->body();
        self->runs++;
        self->in_run = false;
        changes.notify();
    }
    static void release_fn(void* p) {
        auto* self = static_cast<probe*>(p);
        if (self->in_run)
            self->released_during_run = true;
        self->releases++;
        changes.notify();
    }
    runnable work() { return runnable{&run_fn, &release_fn, this}; }
    std::vector<int64_t> get_starts() {
        std::lock_guard<std::mutex> l(mutex);
        return starts;
    }
};

// Every test leaves no task behind, and restores the real time scale.
class Timers : public ::testing::Test {
protected:
    void TearDown() override {
        time_scale.set(1);
        EXPECT_TRUE(changes.wait([] { return scheduled_task_count() == 0; }));
    }
    velmora_test::scoped_time_scale time_scale{1};
};

// The first ids of a process, and each written before its task runs: 0
// when they are right, else a message on the standard error stream.
int first_ids_of_this_process() {
    int64_t id = -1;
    std::atomic<int64_t> seen_by_run{-2};
    probe p;
    p.body = [&] { seen_by_run = id; };
    // Due at once, on the pool: the run may start before schedule returns.
    schedule_task(&id, 0, at_time, true, p.work());
    if (!changes.wait([&] { return p.releases.load() == 1; }))
        return fprintf(stderr, "the first task never ran\n"), 1;
    if (id != 1 || seen_by_run != 1)
        return fprintf(stderr, "first id %lld, seen by its run %lld\n", (long long)id,
                       (long long)seen_by_run.load()), 1;
    std::vector<int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        int64_t next = 0;
        schedule_task(&next, relative_time() + 600000, at_time, false, p.work());
        ids.push_back(next);
    }
    for (int64_t i : ids)
        cancel_task(i);
    if (ids != std::vector<int64_t>{2, 3, 4} || p.releases.load() != 4 || p.runs.load() != 1)
        return fprintf(stderr, "later ids %lld %lld %lld\n", (long long)ids[0], (long long)ids[1],
                       (long long)ids[2]), 1;
    return 0;
}

TEST_F(Timers, IdsStartAtOneAndAreWrittenBeforeTheTaskRuns) {
    // Ids count per process, so the check runs in a fresh one of its own
    // (re-executed, not forked: a fork would inherit this one's counter),
    // whatever ran before it here.
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(_exit(first_ids_of_this_process()), testing::ExitedWithCode(0), "");
}

TEST_F(Timers, SameDueTimeRunsInIdOrderOneAfterTheOther) {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0}, overlap{0};
    std::vector<std::unique_ptr<probe>> probes;
    const int64_t due = relative_time() + 50;
    for (int i = 0; i < 5; ++i) {
        probes.emplace_back(new probe);
        probes.back()->body = [&, i] {
            if (inside.fetch_add(1) != 0)
                overlap++;
            {
                std::lock_guard<std::mutex> l(mutex);
                order.push_back(i);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            inside--;
        };
        schedule_task(due, at_time, false, probes.back()->work());
    }
    ASSERT_TRUE(changes.wait([&] { return probes.back()->releases.load() == 1; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(overlap.load(), 0);
    for (auto& p : probes) {
        EXPECT_GE(p->get_starts().at(0), due);
        EXPECT_EQ(p->threads.at(0), probes[0]->threads.at(0));  // the scheduled-task thread
    }
    EXPECT_NE(probes[0]->threads.at(0), std::this_thread::get_id());
}

// Periods are long on the task's clock and short in real time.
TEST_F(Timers, PeriodicRunsOnePeriodAfterTheEndOfEachRun) {
    time_scale.set(10);
    probe p;
    p.body = [] { clock_sleep(300); };
    int64_t id = 0;
    const int64_t scheduled = relative_time();
    schedule_task(&id, 1000, periodic, true, p.work());
    ASSERT_TRUE(changes.wait([&] { return p.runs.load() >= 4; }, 30000));
    cancel_task(id);
    ASSERT_TRUE(changes.wait([&] { return p.releases.load() == 1; }));
    const std::vector<int64_t> starts = p.get_starts();
    EXPECT_GE(starts[0] - scheduled, 1000);
    for (size_t i = 1; i < starts.size(); ++i) {
        const int64_t gap = starts[i] - starts[i - 1];
        EXPECT_GE(gap, 1300) << "run " << i;
        EXPECT_LT(gap, 1300 + 1500) << "run " << i;  // loaded machines: generous
    }
}

TEST_F(Timers, PeriodicNowRunsAtOnceThenEveryPeriod) {
    time_scale.set(10);
    probe p;
    int64_t id = 0;
    const int64_t scheduled = relative_time();
    schedule_task(&id, 3000, periodic_now, false, p.work());
    ASSERT_TRUE(changes.wait([&] { return p.runs.load() >= 3; }, 30000));
    cancel_task(id);
    const std::vector<int64_t> starts = p.get_starts();
    EXPECT_LT(starts[0] - scheduled, 1500);
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - starts[i - 1], 3000);
    // Cancelled during a run, it is released once that run is over.
    EXPECT_TRUE(changes.wait([&] { return p.releases.load() == 1; }));
}

// The task thread already sleeps towards the task's time when the scale
// rises; nothing else wakes it.
TEST_F(Timers, ARaisedScaleBringsForwardATaskAlreadyWaitedFor) {
    probe p, first;
    std::atomic<pid_t> task_thread{0};
    first.body = [&] { task_thread = pid_t(syscall(SYS_gettid)); };
    const int64_t scheduled = relative_time();
    schedule_task(scheduled + 600000, at_time, false, p.work());
    // A task due now runs on the task thread, which then waits for the other.
    schedule_task(scheduled, at_time, false, first.work());
    ASSERT_TRUE(changes.wait([&] { return first.releases.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return in_timed_wait(task_thread); }, 60000));
    time_scale.set(1000);  // ten minutes ahead become 0.6 s
    // Released too, before the probe goes: the run's end is not the task's.
    ASSERT_TRUE(changes.wait([&] { return p.runs.load() == 1 && p.releases.load() == 1; }, 60000));
    EXPECT_GE(p.get_starts().at(0) - scheduled, 600000);
}

TEST_F(Timers, CancelIgnoresZeroUnknownAndRepeatedIds) {
    probe p;
    int64_t id = 0;
    schedule_task(&id, relative_time() + 600000, at_time, false, p.work());
    cancel_task(0);
    cancel_task(-5);
    cancel_task(id + 1000);
    EXPECT_EQ(p.releases.load(), 0);
    EXPECT_EQ(scheduled_task_count(), 1u);
    cancel_task(id);
    cancel_task(id);
    EXPECT_EQ(p.releases.load(), 1);
    EXPECT_EQ(p.runs.load(), 0);
}

TEST_F(Timers, CancellingARunningPeriodicTaskLetsTheRunFinishThenReleasesOnce) {
    struct where {
        const char* name;
        bool on_pool;
    };
    for (const where& w : {where{"thread", false}, where{"pool", true}}) {
        SCOPED_TRACE(w.name);
        probe p;
        gate running, finish;
        p.body = [&] {
            running.open();
            finish.wait();
        };
        int64_t id = 0;
        schedule_task(&id, 1, periodic_now, w.on_pool, p.work());
        running.wait();
        cancel_task(id);
        cancel_task(id);
        EXPECT_EQ(p.releases.load(), 0);
        finish.open();
        ASSERT_TRUE(changes.wait([&] { return p.releases.load() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(p.runs.load(), 1);
        EXPECT_EQ(p.releases.load(), 1);
        EXPECT_FALSE(p.released_during_run.load());
    }
}

TEST_F(Timers, TaskMayCancelItselfAndScheduleOthers) {
    probe self, other;
    int64_t self_id = 0;
    self.body = [&] {
        schedule_task(relative_time(), at_time, false, other.work());
        cancel_task(self_id);
    };
    schedule_task(&self_id, 5, periodic, false, self.work());
    ASSERT_TRUE(changes.wait([&] { return self.releases.load() == 1 && other.releases.load() == 1; }));
    EXPECT_EQ(self.runs.load(), 1);
    EXPECT_EQ(other.runs.load(), 1);
}

TEST_F(Timers, UnknownKindGetsAnIdNeverRunsAndIsReleasedByCancel) {
    probe p;
    int64_t id = 0;
    schedule_task(&id, 0, static_cast<schedule_task_time>(3), false, p.work());
    EXPECT_GT(id, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(p.runs.load(), 0);
    EXPECT_EQ(scheduled_task_count(), 1u);
    cancel_task(id);
    EXPECT_EQ(p.releases.load(), 1);
    EXPECT_EQ(p.runs.load(), 0);
}

TEST_F(Timers, SchedulerThreadExistsOnlyWhileTasksAreDue) {
    for (int round = 0; round < 3; ++round) {
        probe p;
        int64_t id = 0;
        schedule_task(&id, relative_time() + 600000, at_time, false, p.work());
        EXPECT_TRUE(stask_thread_exists());
        cancel_task(id);
        EXPECT_TRUE(eventually([] { return !stask_thread_exists(); }));
    }
    // A task out on an executor does not hold the thread.
    probe slow;
    gate finish;
    slow.body = [&] { finish.wait(); };
    schedule_task(0, at_time, true, slow.work());
    ASSERT_TRUE(changes.wait([&] { return slow.in_run.load(); }));
    EXPECT_TRUE(eventually([] { return !stask_thread_exists(); }));
    finish.open();
    EXPECT_TRUE(changes.wait([&] { return slow.releases.load() == 1; }));
}

TEST_F(Timers, RunsOnTheGivenExecutor) {
    thread_pool pool(1, 1000);
    queued_executor queued(pool.get_executor());
    probe p;
    schedule_task_executor(relative_time() + 10, at_time, queued.get_executor(), p.work());
    ASSERT_TRUE(changes.wait([&] { return p.releases.load() == 1; }));
    EXPECT_EQ(p.runs.load(), 1);

    // The scheduler pool is a pool, not the scheduled-task thread.
    probe on_pool, on_thread;
    schedule_task(0, at_time, true, on_pool.work());
    schedule_task(0, at_time, false, on_thread.work());
    ASSERT_TRUE(changes.wait([&] {
        return on_pool.releases.load() == 1 && on_thread.releases.load() == 1;
    }));
    EXPECT_NE(on_pool.threads.at(0), on_thread.threads.at(0));
}

TEST_F(Timers, TaskDiscardedByItsExecutorIsReleased) {
    probe p;
    int64_t id = 0;
    schedule_task_executor(&id, 1, periodic_now, executor{nullptr, &p}, p.work());
    ASSERT_TRUE(changes.wait([&] { return p.releases.load() == 1; }));
    EXPECT_EQ(p.runs.load(), 0);
    EXPECT_EQ(scheduled_task_count(), 0u);
}

TEST_F(Timers, PtimerResolvesAtItsTimeAndFailsWhenCancelled) {
    const int64_t start = relative_time();
    fut<int> f = ptimer(start + 200);
    EXPECT_EQ(f.sync(10000, false), 1);
    const int64_t took = relative_time() - start;
    EXPECT_GE(took, 200);
    EXPECT_LT(took, 2000);
    // The timer leaves the table only after its run settled the future; a
    // later task on the same scheduler thread ends after that.
    probe after;
    schedule_task(nullptr, 0, at_time, false, after.work());
    ASSERT_TRUE(changes.wait([&] { return after.releases.load() == 1; }));

    int64_t id = 0;
    fut<int> cancelled = ptimer(relative_time() + 200, &id);
    cancel_task(id);
    try {
        cancelled.get();
        ADD_FAILURE() << "no failure";
    } catch (const exception& e) {
        EXPECT_STREQ(e.what(), ":");
    }
}

// The host seam: with the hooks set, nothing runs locally.
struct host_calls {
    int schedule2 = 0, schedule = 0, executor2 = 0, executor1 = 0, cancel = 0, pool = 0;
    int64_t last_time = 0;
    int last_kind = -1, last_on_pool = -1;
    void* last_data = nullptr;
    void* last_context = nullptr;
};
host_calls g_host;

void host_pool_execute(void*, void (*)(void*), void (*)(void*), void*) {}

TEST_F(Timers, ForwardsToTheHostWhenItsEntriesAreSet) {
    g_host = host_calls();
    probe p;
    int64_t id = 0;
    x_schedule_task2 = [](int64_t* out, int64_t time, int kind, int on_pool, void (*)(void*),
                          void (*)(void*), void* data) -> int64_t {
        g_host.schedule2++;
        g_host.last_time = time;
        g_host.last_kind = kind;
        g_host.last_on_pool = on_pool;
        g_host.last_data = data;
        if (out)
            *out = 77;
        return 77;
    };
    schedule_task(&id, 1234, periodic, true, p.work());
    EXPECT_EQ(id, 77);
    EXPECT_EQ(g_host.last_time, 1234);
    EXPECT_EQ(g_host.last_kind, 1);
    EXPECT_EQ(g_host.last_on_pool, 1);
    EXPECT_EQ(g_host.last_data, &p);
    x_schedule_task2 = nullptr;

    x_schedule_task = [](int64_t, int, int, void (*)(void*), void (*)(void*), void*) -> int64_t {
        g_host.schedule++;
        return 78;
    };
    schedule_task(&id, 1, at_time, false, p.work());
    EXPECT_EQ(id, 78);
    x_schedule_task = nullptr;

    x_schedule_task_executor2 = [](int64_t* out, int64_t, int, executor::execute_fn, void* context,
                                   void (*)(void*), void (*)(void*), void*) -> int64_t {
        g_host.executor2++;
        g_host.last_context = context;
        *out = 79;
        return 79;
    };
    schedule_task_executor(&id, 1, at_time, executor{&host_pool_execute, &g_host}, p.work());
    EXPECT_EQ(id, 79);
    EXPECT_EQ(g_host.last_context, &g_host);
    x_schedule_task_executor2 = nullptr;

    x_schedule_task_executor = [](int64_t, int, executor::execute_fn, void*, void (*)(void*),
                                  void (*)(void*), void*) -> int64_t {
        g_host.executor1++;
        return 80;
    };
    schedule_task_executor(&id, 1, at_time, executor{}, p.work());
    EXPECT_EQ(id, 80);
    x_schedule_task_executor = nullptr;

    x_cancel_task = [](int64_t) { g_host.cancel++; };
    cancel_task(5);
    x_cancel_task = nullptr;

    x_scheduler_pool = [](executor::execute_fn* fn, void** context) {
        g_host.pool++;
        *fn = &host_pool_execute;
        *context = &g_host;
    };
    const executor pool = scheduler_pool();
    EXPECT_EQ(pool.function, &host_pool_execute);
    EXPECT_EQ(pool.context, &g_host);
    x_scheduler_pool = nullptr;

    EXPECT_EQ(g_host.schedule2 + g_host.schedule + g_host.executor2 + g_host.executor1 +
                  g_host.cancel + g_host.pool,
              6);
    EXPECT_EQ(scheduled_task_count(), 0u);
    EXPECT_EQ(p.runs.load() + p.releases.load(), 0);
}

}  // namespace
