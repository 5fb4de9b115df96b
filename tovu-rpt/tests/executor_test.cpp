/*
 * Drives the immediate executor, the thread pool, the queued executor and the piggyback executor
 * with runnables that count how often they run and are released. The counts sit in a tally on the
 * test's stack, and changes wakes the test when one moves, so a test waits for a release count and
 * then reads what the bodies wrote. Gates hold a worker inside a body to fix the order of posts.
 * The rule checked throughout is that a runnable is released exactly once, whether it ran, threw,
 * was refused or was still queued at destruction.
 */
#include "tovu-rpt/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/tests/test_support.h"

using velmora_test::eventually;
using velmora_test::gate;

namespace {

using namespace tovu;

// Woken by every run and release counted in a tally, and each start a body
// reports.
// Never destroyed: a worker may still notify it while the process ends.
velmora_test::waiter& changes = *new velmora_test::waiter;

// Counts runs and releases of the runnables made from it.
struct tally {
    // Atomic because workers count while the test thread reads.
    std::atomic<int> runs{0};
    std::atomic<int> releases{0};
};

// The run is counted before the body and the release on destruction, so runs == 1 may be seen
// while the body is still going, but a release means it has ended. Tests therefore wait on
// releases before reading a body's results.
struct work {
    tally* t;
    std::function<void()> body;
    void run() {
        t->runs++;
        changes.notify();
        // Calling an empty std::function throws, and work made without a body only counts.
        if (body)
            body();
    }
    ~work() {
        // This is the last use of t: a waiting test may return and destroy its tally as soon as it
        // sees the count, while changes lives on.
        t->releases++;
        changes.notify();
    }
};

// The runnable owns the new work object, and its release deletes it, which is what ~work counts.
// The tally is only pointed to and has to outlive the runnable.
runnable make_work(tally& t, std::function<void()> body = {}) {
    return runnable_f<work>::make(new work{&t, std::move(body)});
}

using velmora_test::journal;

// Waking only counts, so nothing runs until the test itself drives the queue.
class test_piggyback : public piggyback_executor {
public:
    void wake() override { wakes++; }
    std::atomic<int> wakes{0};
};

// A runnable whose run function itself throws (not through runnable_f, which
// would swallow it first).
void throwing_run(void*) { throw std::string("boom"); }
// Here the data pointer is the tally itself, which lives on the test's stack, so release counts
// and frees nothing.
void counting_release(void* p) {
    static_cast<tally*>(p)->releases++;
    changes.notify();
}

TEST(Executor, ImmediateRunsThenReleasesOnTheCallingThread) {
    tally t;
    std::thread::id ran_on;
    executor::immediate.execute(make_work(t, [&] {
        ran_on = std::this_thread::get_id();
        EXPECT_EQ(t.releases.load(), 0);
    }));
    // No wait is needed: the run and the release are both over when execute returns.
    EXPECT_EQ(t.runs.load(), 1);
    EXPECT_EQ(t.releases.load(), 1);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(executor::immediate.context, nullptr);
}

TEST(Executor, WithoutFunctionReleasesAlone) {
    tally t;
    executor none;
    EXPECT_TRUE(none.is_null());
    none.execute(make_work(t));
    // A context without a function is not null, yet there is nothing to call, so the runnable must
    // still be released without a run.
    executor context_only{nullptr, &t};
    EXPECT_FALSE(context_only.is_null());
    context_only.execute(make_work(t));
    EXPECT_EQ(t.runs.load(), 0);
    EXPECT_EQ(t.releases.load(), 2);
}

TEST(Executor, ThrowingRunIsReleasedAndTheNextRunnableStillRuns) {
    // Declared before the queued executor that posts to it, so it is destroyed after it.
    thread_pool pool(1, 1000);
    queued_executor queued(pool.get_executor());
    test_piggyback piggy;
    struct named {
        const char* name;
        executor ex;
        bool needs_drive;
    };
    const std::vector<named> executors = {
        {"immediate", executor::immediate, false},
        {"pool", pool.get_executor(), false},
        {"queued", queued.get_executor(), false},
        {"piggyback", piggy.get_executor(), true},
    };
    for (const named& n : executors) {
        SCOPED_TRACE(n.name);
        tally thrower, next;
        // Built by hand from run function, release function and data, so the string reaches the
        // executor's own handling.
        n.ex.execute(runnable{&throwing_run, &counting_release, &thrower});
        n.ex.execute(make_work(next));
        if (n.needs_drive)
            piggy.execute_tasks();
        // These executors take the two runnables in order, one at a time, so once the second is
        // released the first has been as well and needs no wait of its own.
        EXPECT_TRUE(changes.wait([&] { return next.releases.load() == 1; }));
        EXPECT_EQ(thrower.releases.load(), 1);
        EXPECT_EQ(next.runs.load(), 1);
    }
}

TEST(ThreadPool, OneWorkerRunsInAcceptedOrderOneAtATime) {
    thread_pool pool(1, 1000);
    gate blocker;
    tally t;
    journal order;
    // fetch_add returns the value before the addition: anything but 0 means another body was
    // inside at that moment.
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    // Keeps the only worker busy, so the three posts below pile up in the queue.
    pool.execute(make_work(t, [&] { blocker.wait(); }));
    // Three threads post one after the other while the worker is busy.
    for (int i = 0; i < 3; ++i) {
        std::thread poster([&, i] {
            pool.execute(make_work(t, [&, i] {
                if (inside.fetch_add(1) != 0)
                    overlap++;
                order.add(std::to_string(i));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                inside--;
            }));
        });
        // Joining before the next thread starts fixes the arrival order as 0, 1, 2.
        poster.join();
    }
    EXPECT_EQ(pool.live_workers(), 1);
    blocker.open();
    // Four releases: the blocking runnable and the three posted ones.
    ASSERT_TRUE(changes.wait([&] { return t.releases.load() == 4; }));
    EXPECT_EQ(order.get(), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(overlap.load(), 0);
}

// Work the worker posts to its own pool keeps its place among work queued
// from outside, whether that came before or after it.
TEST(ThreadPool, OneWorkerKeepsOrderOfItsOwnPostsAndOutsidePosts) {
    struct scenario {
        const char* name;
        // Tells whether "x" arrives before "b" or between "b" and "c".
        bool outside_first;
        std::vector<std::string> order;
    };
    const std::vector<scenario> scenarios = {
        {"own post, then outside, then own", false, {"a", "b", "x", "c"}},
        {"outside, then own posts", true, {"a", "x", "b", "c"}},
    };
    for (const scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        thread_pool pool(1, 1000);
        tally t;
        journal order;
        gate outside_posted, own_posted;
        auto step = [&](const char* name) {
            return make_work(t, [&order, name] { order.add(name); });
        };
        // The two gates make the interleaving certain. With outside_first false, the body posts
        // "b" and opens own_posted, the test posts "x" and opens outside_posted, and then the body
        // posts "c": a, b, x, c. With it true, the body waits for "x" before posting anything: a,
        // x, b, c.
        pool.execute(make_work(t, [&] {
            order.add("a");
            if (sc.outside_first)
                outside_posted.wait();
            pool.execute(step("b"));
            own_posted.open();
            if (!sc.outside_first)
                outside_posted.wait();
            pool.execute(step("c"));
        }));
        if (!sc.outside_first)
            own_posted.wait();
        pool.execute(step("x"));
        outside_posted.open();
        ASSERT_TRUE(changes.wait([&] { return t.releases.load() == 4; }));
        EXPECT_EQ(order.get(), sc.order);
        EXPECT_EQ(pool.live_workers(), 1);
    }
}

// A worker posting to another pool hands the work to that pool's worker.
TEST(ThreadPool, WorkerPostingToAnotherPoolRunsThere) {
    thread_pool first(1, 1000), second(1, 1000);
    tally t;
    std::thread::id poster, runner;
    first.execute(make_work(t, [&] {
        poster = std::this_thread::get_id();
        second.execute(make_work(t, [&] { runner = std::this_thread::get_id(); }));
    }));
    // Both ids are written before the releases counted here, so they can be read below without a
    // lock.
    ASSERT_TRUE(changes.wait([&] { return t.releases.load() == 2; }));
    EXPECT_NE(runner, poster);
    EXPECT_EQ(second.live_workers(), 1);
}

TEST(ThreadPool, GrowsOnDemandUpToTheMaximum) {
    thread_pool pool(3, 10000);
    // Creating a pool starts no thread; the first execute does.
    EXPECT_EQ(pool.live_workers(), 0);
    gate blocker;
    tally t;
    std::atomic<int> started{0};
    // Five blocking bodies against a maximum of three: three start and two stay queued until the
    // gate opens.
    for (int i = 0; i < 5; ++i) {
        pool.execute(make_work(t, [&] {
            started++;
            changes.notify();
            blocker.wait();
        }));
    }
    ASSERT_TRUE(changes.wait([&] { return started.load() == 3; }));
    EXPECT_EQ(pool.live_workers(), 3);
    // Gives a fourth worker, were one started, time to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(started.load(), 3);  // the other two wait in the queue
    blocker.open();
    ASSERT_TRUE(changes.wait([&] { return t.releases.load() == 5; }));
    EXPECT_EQ(t.runs.load(), 5);
    EXPECT_EQ(pool.live_workers(), 3);
}

TEST(ThreadPool, IdleTimeZeroEndsWorkersAndTheNextExecuteStartsOne) {
    thread_pool pool(4, 0);
    for (int round = 0; round < 3; ++round) {
        tally t;
        pool.execute(make_work(t));
        ASSERT_TRUE(changes.wait([&] { return t.releases.load() == 1; }));
        // Polled rather than waited for, because a worker's end, unlike a release, does not notify
        // changes.
        ASSERT_TRUE(eventually([&] { return pool.live_workers() == 0; }));
    }
}

TEST(ThreadPool, IdleWorkerIsReusedAndEndsAfterItsIdleTime) {
    // Idle long enough that a loaded machine still finds the worker waiting.
    thread_pool pool(4, 2000);
    for (int i = 0; i < 5; ++i) {
        tally t;
        pool.execute(make_work(t));
        ASSERT_TRUE(eventually([&] { return t.releases.load() == 1; }));
        // The same worker comes back idle and takes the next runnable.
        ASSERT_TRUE(eventually([&] { return pool.live_workers() == 1; }));
    }
    EXPECT_TRUE(eventually([&] { return pool.live_workers() == 0; }));
}

// Work given to a worker just as its idle wait runs out is run, not lost
// with the leaving worker: every runnable runs once, and the workers still
// end. With no idle time every wait runs out at once, so each runnable,
// given as the last one's worker comes back idle, meets that moment.
TEST(ThreadPool, WorkGivenAsTheIdleTimeEndsRunsOnceAndWorkersStillEnd) {
    thread_pool pool(2, 0);
    tally t;
    constexpr int n = 2000;
    for (int i = 0; i < n; ++i) {
        pool.execute(make_work(t));
        ASSERT_TRUE(changes.wait([&] { return t.releases.load() == i + 1; }));
    }
    // A lost runnable would have stalled the loop, and one run twice would take the count above
    // 2000.
    EXPECT_EQ(t.runs.load(), n);
    EXPECT_TRUE(eventually([&] { return pool.live_workers() == 0; }));
}

TEST(ThreadPool, MinimumIdleTimeIsAFloor) {
    const int64_t saved = thread_pool::g_min_alive;
    thread_pool::g_min_alive = 60000;
    // The floor is taken when the pool is created: it is put back on the next line, yet this pool
    // goes on keeping its worker for 60000 instead of the 0 asked for.
    thread_pool pool(1, 0);
    thread_pool::g_min_alive = saved;
    tally t;
    pool.execute(make_work(t));
    ASSERT_TRUE(changes.wait([&] { return t.releases.load() == 1; }));
    // With an idle time of 0 in force the worker would be gone well within this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pool.live_workers(), 1);
}

TEST(ThreadPool, MaximumZeroNeverRunsAndReleasesWhenDestroyed) {
    // Outside the block, because the pool's destructor still counts releases in it.
    tally t;
    {
        thread_pool pool(0, 1000);
        for (int i = 0; i < 3; ++i)
            pool.execute(make_work(t));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(pool.live_workers(), 0);
        // Queued work is held, not refused: the releases come when the pool goes.
        EXPECT_EQ(t.releases.load(), 0);
    }
    EXPECT_EQ(t.runs.load(), 0);
    EXPECT_EQ(t.releases.load(), 3);
}

// Makes every thread start fail while it lives.
struct failing_starts {
    failing_starts() {
        // Stands in for pthread_create, which reports failure through its return value and not
        // through errno.
        set_thread_create_for_test([](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
            return EAGAIN;
        });
    }
    // Done in the destructor so that a failed assertion, which returns early from the test, still
    // restores normal starts.
    ~failing_starts() { set_thread_create_for_test(nullptr); }
};

TEST(ThreadPool, WorkerThatCannotStartReleasesTheRunnable) {
    thread_pool pool(2, 1000);
    tally t;
    {
        failing_starts fail;
        try {
            // With no worker alive nobody could ever take the runnable, so execute throws, but
            // only after releasing it.
            pool.execute(make_work(t));
            FAIL() << "no throw";
        } catch (const exception& e) {
            EXPECT_STREQ(e.what(), ":Error in 'detach'");
        }
        EXPECT_EQ(t.releases.load(), 1);
        // Through the executor value the failure is swallowed, the runnable
        // still released.
        pool.get_executor().execute(make_work(t));
        EXPECT_EQ(t.releases.load(), 2);
    }
    EXPECT_EQ(t.runs.load(), 0);
    EXPECT_EQ(pool.live_workers(), 0);
    // The failures leave the pool usable: this one starts a worker and brings the counts to one
    // run and three releases, two of them from the failed attempts.
    pool.execute(make_work(t));
    EXPECT_TRUE(changes.wait([&] { return t.runs.load() == 1 && t.releases.load() == 3; }));
}

TEST(ThreadPool, WorkerThatCannotStartLeavesTheRunnableToALiveWorker) {
    thread_pool pool(2, 1000);
    gate blocker;
    tally t;
    std::atomic<bool> started{false};
    pool.execute(make_work(t, [&] {
        started = true;
        changes.notify();
        blocker.wait();
    }));
    ASSERT_TRUE(changes.wait([&] { return started.load(); }));
    {
        failing_starts fail;
        // Must not throw, unlike with an empty pool: one worker is alive and takes the runnable
        // once its gate opens.
        pool.execute(make_work(t));
    }
    EXPECT_EQ(pool.live_workers(), 1);
    blocker.open();
    EXPECT_TRUE(changes.wait([&] { return t.releases.load() == 2; }));
    EXPECT_EQ(t.runs.load(), 2);
}

TEST(QueuedExecutor, OverImmediateRunsInsideExecuteAndNestedPostsFormTheNextBatch) {
    queued_executor queued(executor::immediate);
    journal order;
    tally t;
    queued.execute(make_work(t, [&] {
        order.add("outer start");
        // Posted from inside a running body, so it is queued instead of run on the spot: "inner"
        // comes after "outer end", yet still before the outer execute returns.
        queued.execute(make_work(t, [&] { order.add("inner"); }));
        order.add("outer end");
    }));
    order.add("returned");
    EXPECT_EQ(order.get(),
              (std::vector<std::string>{"outer start", "outer end", "inner", "returned"}));
    EXPECT_EQ(t.releases.load(), 2);
}

TEST(QueuedExecutor, KeepsArrivalOrderAndNeverRunsTwoAtOnceOverAPool) {
    thread_pool pool(4, 1000);
    queued_executor queued(pool.get_executor());
    constexpr int kThreads = 4, kEach = 500;
    std::atomic<int> inside{0}, overlap{0};
    std::mutex mutex;
    // One list per posting thread. The order between posters is open, so only the order within
    // each list is checked.
    std::vector<std::vector<int>> seen(kThreads);
    tally t;
    std::vector<std::thread> posters;
    for (int p = 0; p < kThreads; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                queued.execute(make_work(t, [&, p, i] {
                    if (inside.fetch_add(1) != 0)
                        overlap++;
                    {
                        // The lists are locked although bodies should not overlap, so that an
                        // overlap shows up in the counter and not as a data race on the vectors.
                        std::lock_guard<std::mutex> l(mutex);
                        seen[p].push_back(i);
                    }
                    inside--;
                }));
            }
        });
    }
    for (std::thread& th : posters)
        th.join();
    // 4 threads with 500 posts each make 2000 releases.
    ASSERT_TRUE(changes.wait([&] { return t.releases.load() == kThreads * kEach; }));
    EXPECT_EQ(overlap.load(), 0);
    for (int p = 0; p < kThreads; ++p) {
        ASSERT_EQ(seen[p].size(), size_t(kEach));
        for (int i = 0; i < kEach; ++i)
            ASSERT_EQ(seen[p][i], i);
    }
}

TEST(QueuedExecutor, RefusedRunnerReleasesThePendingWork) {
    tally t;
    queued_executor refused(executor{});
    refused.execute(make_work(t));
    // The second post shows that a refused runner does not leave the queue believing one is still
    // on its way.
    refused.execute(make_work(t));
    EXPECT_EQ(t.runs.load(), 0);
    EXPECT_EQ(t.releases.load(), 2);

    // A base that holds the runner until it is destroyed.
    tally held;
    {
        thread_pool stopped(0, 1000);
        // Destroyed before the pool that still holds its runner, and the three runnables must be
        // released once both are gone.
        queued_executor queued(stopped.get_executor());
        for (int i = 0; i < 3; ++i)
            queued.execute(make_work(held));
        EXPECT_EQ(held.releases.load(), 0);
    }
    EXPECT_EQ(held.runs.load(), 0);
    EXPECT_EQ(held.releases.load(), 3);
}

TEST(PiggybackExecutor, RunsOnTheOwningThreadWhenDriven) {
    test_piggyback piggy;
    piggy.execute_tasks();  // empty: returns at once
    tally t;
    journal order;
    std::thread::id ran_on;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i)
            piggy.execute(make_work(t, [&, i] {
                order.add(std::to_string(i));
                ran_on = std::this_thread::get_id();
            }));
    });
    poster.join();
    // Each post woke the owner once, and nothing has run yet.
    EXPECT_EQ(piggy.wakes.load(), 3);
    EXPECT_EQ(t.runs.load(), 0);
    piggy.execute_tasks();
    EXPECT_EQ(order.get(), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(t.releases.load(), 3);
}

TEST(PiggybackExecutor, QueuedTasksLeaveWorkPostedMeanwhileForTheNextCall) {
    test_piggyback piggy;
    EXPECT_FALSE(piggy.execute_queued_tasks());
    tally t;
    journal order;
    // The first call takes "a" and "b". While running, "a" posts "c", which waits for the second
    // call. The result tells whether work is left: true after the first call because of "c", false
    // after the second and on an empty queue.
    piggy.execute(make_work(t, [&] {
        order.add("a");
        piggy.execute(make_work(t, [&] { order.add("c"); }));
    }));
    piggy.execute(make_work(t, [&] { order.add("b"); }));
    EXPECT_TRUE(piggy.execute_queued_tasks());
    EXPECT_EQ(order.get(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(piggy.execute_queued_tasks());
    EXPECT_EQ(order.get(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(t.releases.load(), 3);
    // execute_tasks runs what is posted meanwhile too.
    piggy.execute(make_work(t, [&] { piggy.execute(make_work(t, [&] { order.add("e"); })); }));
    piggy.execute_tasks();
    // "e" was posted by a body during the call, so the call went on until the queue was empty.
    EXPECT_EQ(order.get().back(), "e");
}

TEST(PiggybackExecutor, DestructionReleasesQueuedWork) {
    // Has to outlive the executor, whose destruction counts the releases.
    tally t;
    {
        test_piggyback piggy;
        piggy.execute(make_work(t));
        piggy.execute(make_work(t));
    }
    EXPECT_EQ(t.runs.load(), 0);
    EXPECT_EQ(t.releases.load(), 2);
}

}  // namespace
