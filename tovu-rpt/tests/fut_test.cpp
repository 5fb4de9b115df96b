#include "tovu-rpt/fut.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/vorqjson.h"

using velmora_test::eventually;
using velmora_test::failure_text;

namespace {

using namespace tovu;

int32_t live_tasks() { return counter_value(&g_ptask_counter); }

// Tasks of a test are all gone by its end.
class Futures : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return live_tasks() == 0; }, 20000)) << live_tasks() << " tasks left";
    }
};

// Notification records that log their calls.
struct listener {
    std::vector<std::string>* log;
    std::string name;
    static void on_value(void* owner) {
        auto* l = static_cast<listener*>(owner);
        l->log->push_back(l->name + "=value");
    }
    static void on_exception(void* owner, const char* text) {
        auto* l = static_cast<listener*>(owner);
        l->log->push_back(l->name + "=" + text);
    }
    xapi_fut_notify record() { return xapi_fut_notify{this, &on_value, &on_exception}; }
};

void count_up(void* p) { ++*static_cast<int*>(p); }

TEST_F(Futures, OutcomeOnceAndGetNeverWaits) {
    fut<int> f;
    EXPECT_EQ(failure_text(f), ":Error in 'get'");
    EXPECT_EQ(f.try_exception(), nullptr);
    fut<int> same = f;
    f.set(7);
    EXPECT_EQ(same.get(), 7);

    struct late {
        const char* what;
        std::function<void(const fut<int>&)> act;
        const char* text;
    };
    const late cases[] = {
        {"set", [](const fut<int>& g) { g.set(8); }, ":Error in 'set'"},
        {"set_exception", [](const fut<int>& g) { g.set_exception(exception("x")); },
         ":Error in 'set_exception'"},
    };
    fut<int> failed;
    failed.set_exception(exception("bad thing"));
    for (const late& c : cases) {
        SCOPED_TRACE(c.what);
        for (const fut<int>* g : {&f, &failed}) {
            try {
                c.act(*g);
                ADD_FAILURE() << "no throw";
            } catch (const exception& e) {
                EXPECT_STREQ(e.what(), c.text);
            }
        }
    }
    EXPECT_EQ(f.get(), 7);
    EXPECT_EQ(failure_text(failed), "bad thing");
    ASSERT_NE(failed.try_exception(), nullptr);
    EXPECT_STREQ(failed.try_exception()->what(), "bad thing");
    EXPECT_EQ(fut<std::string>(std::string("ready")).get(), "ready");
}

TEST_F(Futures, RecordsAreCalledOnceInRecordOrderWithTheFullText) {
    std::vector<std::string> log;
    listener ls[3] = {{&log, "a"}, {&log, "b"}, {&log, "c"}};
    fut<int> f;
    int counted = 0;
    // Added out of order, and one twice: ordered by owner address, once each.
    for (int i : {2, 0, 1, 2})
        f.add_notify(ls[i].record(), &count_up, &counted, nullptr);
    EXPECT_EQ(counted, 3);
    exception e("first");
    e.stream() << " detail";
    f.set_exception(e);
    EXPECT_EQ(log, (std::vector<std::string>{"a=first detail", "b=first detail", "c=first detail"}));

    log.clear();
    fut<int> g;
    for (int i : {1, 0, 2})
        g.add_notify(ls[i].record(), nullptr, nullptr, nullptr);
    EXPECT_TRUE(g.remove_notify(ls[1].record()));
    EXPECT_FALSE(g.remove_notify(ls[1].record()));
    g.set(1);
    EXPECT_EQ(log, (std::vector<std::string>{"a=value", "c=value"}));
    EXPECT_FALSE(g.remove_notify(ls[0].record()));  // no longer pending
}

TEST_F(Futures, AddNotifyOnAnOutcomeAddsNothing) {
    std::vector<std::string> log;
    listener l{&log, "l"};
    int counted = 0;
    bool failed = false;
    fut<int> resolved(3);
    resolved.add_notify(l.record(), &count_up, &counted, &failed);
    EXPECT_FALSE(failed);
    fut<int> broken;
    broken.set_exception(exception("x"));
    broken.add_notify(l.record(), &count_up, &counted, &failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(counted, 0);
    EXPECT_TRUE(log.empty());
}

TEST_F(Futures, CallbackMayUseTheFutureItHears) {
    fut<int> f;
    struct reader {
        fut<int> f;
        int seen = 0;
        static void on_value(void* o) {
            auto* r = static_cast<reader*>(o);
            r->seen = r->f.get();
            r->f.add_notify(xapi_fut_notify{o, nullptr, nullptr}, nullptr, nullptr, nullptr);
        }
    } r{f};
    f.add_notify(xapi_fut_notify{&r, &reader::on_value, nullptr}, nullptr, nullptr, nullptr);
    f.set(5);
    EXPECT_EQ(r.seen, 5);
}

TEST_F(Futures, SyncTimeOutRules) {
    fut<int> keeps;
    try {
        keeps.sync(0, false);
        ADD_FAILURE() << "no throw";
    } catch (const exception& e) {
        EXPECT_STREQ(e.what(), "/timeout");
    }
    keeps.set(4);  // still pending after the time-out
    EXPECT_EQ(keeps.sync(0, false), 4);

    fut<int> fails;
    try {
        fails.sync(0, true);
        ADD_FAILURE() << "no throw";
    } catch (const exception& e) {
        EXPECT_STREQ(e.what(), "/timeout");
    }
    EXPECT_EQ(failure_text(fails), "/timeout");

    fut<int> later;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        later.set(9);
    });
    EXPECT_EQ(later.sync(-1, false), 9);
    setter.join();

    fut<int> failing;
    std::thread failer([&] { failing.set_exception(exception("late failure")); });
    try {
        failing.sync(10000, false);
        ADD_FAILURE() << "no throw";
    } catch (const exception& e) {
        EXPECT_STREQ(e.what(), "late failure");
    }
    failer.join();
}

// The framework clock for the test below: it stands still, so sync cannot
// time out before the resolver holds its record, until the first record
// moves it past the time-out. Reads by the syncing thread are counted, those
// that see the moved clock apart: after one of them its wait has timed out.
struct held_clock {
    static constexpr int64_t moved_by = 1000000;
    std::atomic<int64_t> start{0}, now{0};
    std::atomic<pid_t> reader{0};
    std::atomic<int> reads{0}, late_reads{0};

    static int64_t read() {
        held_clock& c = instance();
        const int64_t t = c.now.load();
        if (gettid() == c.reader.load())
            ++(t >= c.start.load() + moved_by ? c.late_reads : c.reads);
        return t;
    }
    static held_clock& instance() {
        static held_clock c;
        return c;
    }
};

// Whether the thread sleeps (state "S").
bool sleeping(pid_t tid) {
    const std::string stat = velmora_test::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 4, ") S ") == 0;
}

// The record that sorts first (owner null): it holds the resolver up while
// the record of the waiting sync is taken out but not yet called, lets the
// wait time out, and returns once sync waits again (or has returned).
std::atomic<bool> g_slow_done{false}, g_sync_returned{false};
void slow_value(void*) {
    held_clock& c = held_clock::instance();
    c.now += held_clock::moved_by;
    EXPECT_TRUE(velmora_test::eventually([&] { return c.late_reads > 0; }, 60000));
    // Past its time-out the syncing thread sleeps only in the wait for this
    // record's call.
    EXPECT_TRUE(velmora_test::eventually([&] { return g_sync_returned || sleeping(c.reader); }, 60000));
    g_slow_done = true;
}

// sync must not return while the resolver still holds its record: the
// record points at a semaphore on sync's stack. The future is set once
// sync's record is in, and sync times out while the first record runs.
TEST_F(Futures, SyncTimingOutDuringNotificationWaitsForItsRecord) {
    held_clock& c = held_clock::instance();
    struct restore {
        ~restore() { tovu::x_relative_time = nullptr; }
    } restore_clock;
    for (const bool fail_flag : {false, true}) {
        SCOPED_TRACE(fail_flag);
        g_slow_done = false;
        g_sync_returned = false;
        c.start = c.now = relative_time();
        c.reads = c.late_reads = 0;
        c.reader = gettid();
        tovu::x_relative_time = &held_clock::read;
        fut<int> f;
        f.add_notify(xapi_fut_notify{nullptr, &slow_value, nullptr}, nullptr, nullptr, nullptr);
        std::thread setter([&] {
            // sync reads the clock first when its wait begins, after its
            // record is in.
            EXPECT_TRUE(velmora_test::eventually([&] { return c.reads > 0; }, 60000));
            f.set(21);
        });
        int value = 0;
        try {
            value = f.sync(100, fail_flag);
        } catch (const exception& e) {
            ADD_FAILURE() << e.what();
        }
        g_sync_returned = true;
        EXPECT_EQ(value, 21);
        EXPECT_TRUE(g_slow_done.load());
        EXPECT_GT(c.late_reads.load(), 0);   // it did time out
        setter.join();
        tovu::x_relative_time = nullptr;
    }
}

TEST_F(Futures, BoundCallsResolveFailOrReturnOne) {
    thread_pool pool(2, 1000);
    const executor ex = pool.get_executor();
    fut<int> a, b;
    fut<int> sum = pcall_(ex, [](int x, int y, int z) { return x + y + z; }, a, b, 100);
    fut<int> nothing = pcall_(ex, [](const int&) {}, a);
    fut<std::string> text = pcall_(ex, [] { return std::string("no arguments"); });
    fut<int> framework_error = pcall_(ex, [](int) -> int { throw exception("thrown"); }, a);
    fut<int> other_error = pcall_(ex, [](int) -> int { throw std::runtime_error("std"); }, a);
    a.set(1);
    b.set(2);
    EXPECT_EQ(sum.sync(10000, false), 103);
    EXPECT_EQ(nothing.sync(10000, false), 1);
    EXPECT_EQ(text.sync(10000, false), "no arguments");
    EXPECT_THROW(framework_error.sync(10000, false), exception);
    EXPECT_EQ(failure_text(framework_error), "thrown");
    EXPECT_THROW(other_error.sync(10000, false), exception);
    EXPECT_EQ(failure_text(other_error), ":");
}

// Dependencies resolved at the same moment on several threads start each
// task once, on the last of them.
TEST_F(Futures, DependenciesResolvedTogetherRunTheTaskOnce) {
    thread_pool pool(2, 1000);
    const executor ex = pool.get_executor();
    constexpr int kTasks = 2000;
    std::vector<fut<int>> deps[3];
    std::vector<fut<int>> sums;
    std::atomic<int> calls{0};
    for (int i = 0; i < kTasks; ++i) {
        for (auto& d : deps)
            d.emplace_back();
        sums.push_back(pcall_(
            ex,
            [&calls](int x, int y, int z) {
                calls++;
                return x + y + z;
            },
            deps[0][i], deps[1][i], deps[2][i]));
    }
    velmora_test::gate go;
    std::vector<std::thread> setters;
    for (int j = 0; j < 3; ++j)
        setters.emplace_back([&, j] {
            go.wait();
            for (int i = 0; i < kTasks; ++i)
                deps[j][i].set(i << (8 * j));
        });
    go.open();
    for (auto& t : setters)
        t.join();
    for (int i = 0; i < kTasks; ++i)
        ASSERT_EQ(sums[i].sync(10000, false), i + (i << 8) + (i << 16));
    EXPECT_EQ(calls.load(), kTasks);
}

// Settles racing on several threads, by value and by failure: exactly one
// wins each future, its outcome is the one kept, and each record hears it once.
TEST_F(Futures, RacingTrySettlesHaveExactlyOneWinner) {
    constexpr int kFutures = 2000;
    constexpr int kThreads = 4;
    std::vector<fut<int>> futs(kFutures);
    std::vector<std::atomic<int>> winner(kFutures);
    std::vector<std::atomic<int>> heard(kFutures);
    struct ear {
        std::atomic<int>* count;
        static void on_value(void* o) { ++*static_cast<ear*>(o)->count; }
        static void on_exception(void* o, const char*) { ++*static_cast<ear*>(o)->count; }
    };
    std::vector<ear> ears(kFutures);
    for (int i = 0; i < kFutures; ++i) {
        winner[i] = -1;
        ears[i].count = &heard[i];
        futs[i].add_notify(xapi_fut_notify{&ears[i], &ear::on_value, &ear::on_exception}, nullptr,
                           nullptr, nullptr);
    }
    std::atomic<int> wins{0};
    velmora_test::gate go;
    std::vector<std::thread> settlers;
    for (int j = 0; j < kThreads; ++j)
        settlers.emplace_back([&, j] {
            go.wait();
            for (int i = 0; i < kFutures; ++i) {
                // Odd threads fail the future, even ones resolve it.
                const bool won = j % 2 ? futs[i].try_set_exception(exception(std::to_string(j)))
                                       : futs[i].try_set(j);
                if (won) {
                    ++wins;
                    int none = -1;
                    EXPECT_TRUE(winner[i].compare_exchange_strong(none, j)) << i;
                }
            }
        });
    go.open();
    for (auto& t : settlers)
        t.join();
    EXPECT_EQ(wins.load(), kFutures);
    for (int i = 0; i < kFutures; ++i) {
        const int j = winner[i].load();
        ASSERT_GE(j, 0) << i;
        EXPECT_EQ(heard[i].load(), 1) << i;
        if (j % 2)
            EXPECT_EQ(failure_text(futs[i]), std::to_string(j)) << i;
        else
            EXPECT_EQ(futs[i].get(), j) << i;
    }
}

// A late try settle changes nothing and throws nothing; the throwing forms
// still throw after it.
TEST_F(Futures, LateTrySettleKeepsTheOutcome) {
    fut<int> resolved;
    EXPECT_TRUE(resolved.try_set(1));
    EXPECT_FALSE(resolved.try_set(2));
    EXPECT_FALSE(resolved.try_set_exception(exception("late")));
    EXPECT_EQ(resolved.get(), 1);
    fut<int> failed;
    EXPECT_TRUE(failed.try_set_exception(exception("first")));
    EXPECT_FALSE(failed.try_set(3));
    EXPECT_FALSE(failed.try_set_exception(exception("second")));
    EXPECT_EQ(failure_text(failed), "first");
    EXPECT_THROW(failed.set(4), exception);
}

// A dependency failing on another thread while a task is still being built
// must not reach into the half-built task; the failure still passes on.
TEST_F(Futures, DependencyFailingDuringConstructionPassesOn) {
    thread_pool pool(2, 1000);
    const executor ex = pool.get_executor();
    for (int i = 0; i < 300; ++i) {
        fut<int> first, later;
        std::atomic<bool> go{false};
        std::thread failer([&] {
            while (!go.load()) {
            }
            first.set_exception(exception("raced"));
        });
        go = true;
        fut<int> r = pcall_(ex, [](int x, int y) { return x + y; }, first, later);
        failer.join();
        EXPECT_THROW(r.sync(10000, false), exception);
        EXPECT_EQ(failure_text(r), "raced");
    }
}

TEST_F(Futures, FailingSecondArgumentRunsTheTaskAtOnce) {
    fut<int> first, second;
    std::atomic<int> calls{0};
    fut<int> r = pcall_(executor::immediate, [&](int, int) { return ++calls; }, first, second);
    second.set_exception(exception("second failed"));
    // first is still pending, yet the task has already run and passed on
    // the failure without calling the function.
    EXPECT_EQ(failure_text(r), "second failed");
    EXPECT_EQ(calls.load(), 0);
    first.set(1);
    EXPECT_EQ(failure_text(r), "second failed");

    // A dependency already failed when the task is made.
    fut<int> broken;
    broken.set_exception(exception("early"));
    fut<int> pending;
    fut<int> r2 = pcall_(executor::immediate, [](int, int) { return 0; }, pending, broken);
    EXPECT_EQ(failure_text(r2), "early");
    pending.set(0);
}

TEST_F(Futures, TaskRunsOnItsExecutorNotOnTheResolvingThread) {
    thread_pool pool(1, 1000);
    fut<int> in;
    std::thread::id ran_on;
    fut<int> out = pcall_(pool.get_executor(), [&](int x) {
        ran_on = std::this_thread::get_id();
        return x;
    }, in);
    in.set(3);
    EXPECT_EQ(out.sync(10000, false), 3);
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

// Woken by each counter_object that ends.
// Never destroyed: a worker may still notify it while the process ends.
velmora_test::waiter& g_deletions = *new velmora_test::waiter;

class counter_object : public refc_obj_class {
public:
    explicit counter_object(std::atomic<int>* deleted) : m_deleted(deleted) {}
    ~counter_object() override {
        ++*m_deleted;
        g_deletions.notify();
    }
    int add(int x, const std::string& s) { return x + int(s.size()); }
    void touch() { touched++; }
    int touched = 0;

private:
    std::atomic<int>* m_deleted;
};

TEST_F(Futures, MemberCallsKeepTheirObjectAliveUntilTheTaskIsGone) {
    std::atomic<int> deleted{0};
    fut<int> in;
    fut<int> r, touched;
    {
        refc_obj<counter_object> obj(new counter_object(&deleted));
        r = pcallm_(executor::immediate, obj, &counter_object::add, in, std::string("four"));
        touched = pcallm_(executor::immediate, obj, &counter_object::touch);
    }
    EXPECT_EQ(touched.get(), 1);
    EXPECT_EQ(deleted.load(), 0);  // the waiting task holds the object
    in.set(10);
    EXPECT_EQ(r.get(), 14);
    EXPECT_EQ(deleted.load(), 1);
}

// A bound call's captures go with its task while its result is still held,
// the result stays readable after the task is gone, and a call whose result
// nobody holds still runs.
TEST_F(Futures, BoundCallTaskAndResultEndApart) {
    thread_pool pool(1, 1000);
    const executor ex = pool.get_executor();
    std::atomic<int> deleted{0};
    fut<int> in;
    fut<int> kept;
    {
        refc_obj<counter_object> obj(new counter_object(&deleted));
        kept = pcall_(ex, [obj](int x) { return x + 1; }, in);
    }
    velmora_test::gate ran;
    pcall_(ex, [&ran](int) { ran.open(); return 0; }, in);
    in.set(1);
    ran.wait();
    EXPECT_TRUE(g_deletions.wait([&] { return deleted.load() == 1; }, 20000));
    EXPECT_TRUE(eventually([] { return live_tasks() == 0; }, 20000));
    EXPECT_EQ(kept.get(), 2);
    EXPECT_TRUE(kept.sole());
}

// A call that cannot be built (copying an argument throws) throws and
// leaves no task, record or registration behind.
TEST_F(Futures, BoundCallThatCannotBeBuiltLeavesNothing) {
    struct refuses_copy {
        refuses_copy() = default;
        refuses_copy(const refuses_copy&) { throw exception("copy"); }
    };
    fut<int> in;
    const refuses_copy arg;
    EXPECT_THROW(pcall_(executor::immediate, [](int x, const refuses_copy&) { return x; }, in, arg),
                 exception);
    EXPECT_EQ(live_tasks(), 0);
    EXPECT_TRUE(in.sole());
    in.set(3);
    EXPECT_EQ(in.get(), 3);
}

TEST_F(Futures, PcatchTurnsTheOutcomeIntoAValue) {
    fut<int> ok(5);
    fut<int> bad;
    bad.set_exception(exception("caught"));
    fut<pcatch_t<int>> c_ok = pcatch(executor::immediate, ok);
    fut<pcatch_t<int>> c_bad = pcatch(executor::immediate, bad);
    ASSERT_EQ(c_ok.get().tag(), 1);
    EXPECT_EQ(c_ok.get().get1(), 5);
    ASSERT_EQ(c_bad.get().tag(), 2);
    EXPECT_STREQ(c_bad.get().get2().what(), "caught");
    // A step that takes the outcome runs even after a failure.
    fut<std::string> step = pcall_(executor::immediate, [](const pcatch_t<int>& v) {
        return v.is2() ? std::string("recovered: ") + v.get2().what() : std::string("value");
    }, c_bad);
    EXPECT_EQ(step.get(), "recovered: caught");
}

TEST_F(Futures, PunwrapTakesTheInnerOutcome) {
    fut<fut<int>> outer;
    fut<int> r = punwrap(executor::immediate, outer);
    fut<int> inner;
    outer.set(inner);
    EXPECT_EQ(failure_text(r), ":Error in 'get'");  // still pending
    inner.set(12);
    EXPECT_EQ(r.get(), 12);

    fut<int> failed_inner;
    failed_inner.set_exception(exception("inner failed"));
    EXPECT_EQ(failure_text(punwrap(executor::immediate, fut<fut<int>>(failed_inner))), "inner failed");

    fut<fut<int>> failed_outer;
    failed_outer.set_exception(exception("outer failed"));
    EXPECT_EQ(failure_text(punwrap(executor::immediate, failed_outer)), "outer failed");
}

TEST_F(Futures, DiscardedTaskFailsItsResult) {
    fut<int> in;
    fut<int> r = pcall_(executor{}, [](int x) { return x; }, in);
    fut<pcatch_t<int>> c = pcatch(executor{}, in);
    in.set(1);
    EXPECT_EQ(failure_text(r), ":");
    ASSERT_EQ(c.get().tag(), 2);  // a pcatch result still never fails

    fut<int> held;
    {
        thread_pool stopped(0, 1000);
        held = pcall_(stopped.get_executor(), [] { return 1; });
        EXPECT_EQ(failure_text(held), ":Error in 'get'");
    }
    EXPECT_EQ(failure_text(held), ":");
}

// 100,000 steps across four workers, with member calls, a recovered failure
// through pcatch and a future of a future through punwrap.
TEST_F(Futures, LongChainAcrossAPool) {
    thread_pool pool(4, 1000);
    const executor ex = pool.get_executor();
    std::atomic<int> deleted{0};
    refc_obj<counter_object> obj(new counter_object(&deleted));
    constexpr int kSteps = 100000;
    fut<int> root;
    fut<int> f = root;
    for (int i = 0; i < kSteps; ++i) {
        switch (i % 1000) {
            case 250:
                f = pcall_(ex, [](int x) -> int { throw exception(std::to_string(x)); }, f);
                f = pcall_(ex, [](const pcatch_t<int>& v) { return std::stoi(v.get2().what()) + 1; },
                           pcatch(ex, f));
                break;
            case 500:
                f = punwrap(ex, pcall_(ex, [](int x) { return fut<int>(x + 1); }, f));
                break;
            case 750:
                f = pcallm_(ex, obj, &counter_object::add, f, std::string("x"));
                break;
            default:
                f = pcall_(ex, [](int x) { return x + 1; }, f);
        }
    }
    EXPECT_GT(live_tasks(), kSteps);
    root.set(0);
    EXPECT_EQ(f.sync(120000, false), kSteps);
    obj.reset();
    EXPECT_TRUE(g_deletions.wait([&] { return deleted.load() == 1; }, 20000));
}

// Moving a handle in trades it for the old one, which the source then
// drops: both stay usable and no count is lost or left over.
TEST_F(Futures, MovingAHandleInTradesIt) {
    fut<int> old;
    fut<int> target = old;
    {
        fut<int> source(5);
        target = std::move(source);
        EXPECT_EQ(target.get(), 5);
        EXPECT_FALSE(old.sole());
        source.set_exception(exception("still a future"));
    }
    EXPECT_TRUE(old.sole());
    EXPECT_TRUE(target.sole());
    EXPECT_EQ(failure_text(old), "still a future");
}

TEST_F(Futures, InstancesOfTheSystem) {
    fut<netbuf> reply;
    fut<pcatch_t<netbuf>> caught = pcatch(executor::immediate, reply);
    reply.set(netbuf::from_string("reply"));
    EXPECT_EQ(caught.get().get1().to_string(), "reply");

    fut<vorqjson::element> result;
    fut<pcatch_t<vorqjson::element>> outcome = pcatch(executor::immediate, result);
    result.set_exception(exception("no handler"));
    EXPECT_STREQ(outcome.get().get2().what(), "no handler");

    fut<bool> yes = pcall_(executor::immediate, [](long long n) { return n > 2; },
                           fut<long long>(3));
    EXPECT_TRUE(yes.get());
    fut<long long> big;
    std::thread setter([&] { big.set(1LL << 40); });
    EXPECT_EQ(big.sync(10000, false), 1LL << 40);
    setter.join();
}

TEST(Svar, AssignsInPlaceOrReplaces) {
    struct tracked {
        std::vector<std::string>* log;
        std::string v;
        tracked(std::vector<std::string>* l, std::string s) : log(l), v(std::move(s)) {}
        tracked(const tracked& o) : log(o.log), v(o.v) { log->push_back("copy " + v); }
        tracked& operator=(const tracked& o) {
            v = o.v;
            log->push_back("assign " + v);
            return *this;
        }
        ~tracked() { log->push_back("destroy " + v); }
    };
    std::vector<std::string> log;
    {
        svar3<tracked, int, std::string> s;
        EXPECT_EQ(s.tag(), 0);
        s.set1(tracked(&log, "a"));
        s.set1(tracked(&log, "b"));
        s.set2(7);
        EXPECT_EQ(s.tag(), 2);
        EXPECT_EQ(s.get2(), 7);
        EXPECT_THROW(s.get3(), exception);
        s.set3(std::string("text"));
        auto copy = s;
        EXPECT_EQ(copy.get3(), "text");
    }
    EXPECT_EQ(log, (std::vector<std::string>{"copy a", "destroy a", "assign b", "destroy b",
                                              "destroy b"}));
}

}  // namespace
