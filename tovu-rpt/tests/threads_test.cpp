/*
 * Exercises the locks, the semaphore, the thread base class and the identity and start-up helpers
 * with real threads. Blocking is shown either by asking the kernel whether a thread sleeps on the
 * lock, or by semaphores and time bounds. Lock functions, the start hook, the creation function
 * and the time scale are process-wide, so a test that swaps one puts it back before it ends. Tests
 * that need untouched global state run in a death-test child and report through its exit code.
 */
#include "tovu-rpt/threads.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/tests/test_support.h"

using velmora_test::error_of;

namespace {

using namespace std::chrono_literals;

// A framework thread running a given body.
class body_thread : public tovu::thread {
public:
    body_thread(std::function<void()> body, bool self_delete = false,
                const std::string& name = "test", int id = 1)
        : tovu::thread(self_delete, name, id), m_body(std::move(body)) {}
    // Members are destroyed before the base class destructor runs, so a wait placed there would
    // come too late for m_body.
    ~body_thread() override { synchronize(); }  // m_body must outlive run()
    void run() override { m_body(); }

private:
    std::function<void()> m_body;
};

// Whether thread tid sleeps in a futex wait on a word of the object (its
// system call as the kernel shows it): the thread is blocked on it.
bool sleeps_on(pid_t tid, const void* object, size_t size) {
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    // The first field is the system call number. For a thread that is not blocked the kernel
    // writes a word there instead, the read into a long fails, and the answer is false.
    long number = -1;
    std::string word;
    if (!(call >> number >> word) || number != SYS_futex)
        return false;
    // The second field is the call's first argument in hex, which for futex is the address waited
    // on. The word may lie anywhere inside the object, hence the range check.
    const uintptr_t at = std::stoull(word, nullptr, 16);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(object);
    return at >= begin && at < begin + size;
}

// Starts a thread that takes m through lock(), and returns once it either
// holds it (got is set) or sleeps on m.
template <class Lock>
std::thread contender(tovu::rec_mutex& m, std::atomic<bool>& got, Lock lock) {
    // The thread refers to this local, so contender must not return before it is written. Both
    // ways of meeting the condition below imply that: tid is stored before lock() runs, and got is
    // set inside lock().
    std::atomic<pid_t> tid{0};
    std::thread t([&m, &got, &tid, lock] {
        tid = pid_t(syscall(SYS_gettid));
        lock(m, got);
    });
    // Watching for the sleep is what gives the callers' check of got its meaning: a false value
    // then says the thread is blocked, not merely slow to start.
    EXPECT_TRUE(velmora_test::eventually(
        [&] { return got || (tid != 0 && sleeps_on(tid, &m, sizeof m)); }, 60000));
    return t;
}

TEST(RecMutex, RecursiveLockIsReleasedAfterAsManyUnlocks) {
    tovu::rec_mutex m;
    m.lock();
    m.lock();
    // Two locks less one unlock leave the mutex held once, so the contender has to block until the
    // second unlock.
    m.unlock();
    std::atomic<bool> other_got_it{false};
    std::thread other = contender(m, other_got_it, [](tovu::rec_mutex& mutex, std::atomic<bool>& got) {
        mutex.lock();
        got = true;
        mutex.unlock();
    });
    EXPECT_FALSE(other_got_it) << "still held once";
    m.unlock();
    other.join();
    EXPECT_TRUE(other_got_it);
}

TEST(RecMutex, ScopedLockEarlyUnlock) {
    tovu::rec_mutex m;
    std::atomic<bool> other_got_it{false};
    {
        tovu::rec_lock l(m);
        {
            tovu::rec_lock inner(&m);
            // The count goes from 2 to 1 here. A second unlock in the destructor would take it to
            // 0 and let the contender in while l still counts on the lock.
            inner.unlock();
        }  // released early: the destructor must not unlock again
        std::thread other = contender(m, other_got_it, [](tovu::rec_mutex& mutex, std::atomic<bool>& got) {
            tovu::rec_lock o(mutex);
            got = true;
        });
        EXPECT_FALSE(other_got_it) << "outer lock still held";
        // Has to come before the join, since the other thread waits for this lock and the join
        // waits for that thread.
        l.unlock();
        other.join();
    }
    EXPECT_TRUE(other_got_it);
}

TEST(GlobalLock, ExcludesOtherThreadsAndIsRecursive) {
    tovu::init_tovulock();
    // Deliberately a plain long: the global lock alone protects it, so lost updates would leave
    // the sum below 4 * 5000. The double lock in the loop would hang if the lock were not
    // recursive.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                tovu::tovu_lock();
                tovu::tovu_lock();
                ++counter;
                tovu::tovu_unlock();
                tovu::tovu_unlock();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 20000);
}

// A host's lock installed before start-up is kept, and no lock of our own is
// made. Runs in a fresh process so nothing has touched the global lock yet.
int g_host_locks = 0;
void host_lock() { ++g_host_locks; }
void host_unlock() { --g_host_locks; }

TEST(GlobalLockDeathTest, InitKeepsAHostLock) {
    // In this style the child runs the test program anew up to this test, so it does not inherit a
    // global lock set up by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tovu::tovu_lock = host_lock;
            tovu::tovu_unlock = host_unlock;
            tovu::init_tovulock();
            tovu::tovu_lock();
            const bool ok = tovu::tovu_lock == host_lock && tovu::tovu_unlock == host_unlock &&
                            tovu::g_global_mutex == nullptr && g_host_locks == 1;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(GlobalLockDeathTest, InitCreatesOwnLock) {
    // With no host functions installed, the same call has to make the library's own mutex. This
    // too needs a process where that has not happened yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tovu::init_tovulock();
            std::_Exit(tovu::g_global_mutex != nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

std::vector<uint64_t> g_forbidden_calls;
void host_forbidden(uint64_t id) { g_forbidden_calls.push_back(id); }
int g_counted_locks = 0;
// Holds the replaced function so that counting_lock can pass the call on. The real lock must still
// be taken, because tovu_unlock is not replaced and will release it.
void (*g_real_lock)() = nullptr;
void counting_lock() {
    ++g_counted_locks;
    g_real_lock();
}

TEST(GlobalLock, ForbiddenThreadRegister) {
    tovu::init_tovulock();
    // Our own register is changed under the global lock.
    g_real_lock = tovu::tovu_lock;
    tovu::tovu_lock = counting_lock;
    tovu::tovu_lock_forbidden(tovu::get_current_thread_id());
    // Put back before the check, so that later locking is neither counted nor sent through the
    // test's function.
    tovu::tovu_lock = g_real_lock;
    EXPECT_EQ(g_counted_locks, 1);

    // A host's function takes the call instead.
    tovu::x_tovu_lock_forbidden = host_forbidden;
    tovu::tovu_lock_forbidden(77);
    tovu::x_tovu_lock_forbidden = nullptr;
    EXPECT_EQ(g_forbidden_calls, std::vector<uint64_t>{77});
}

TEST(Semaphore, ImmediateWaits) {
    // The second argument is the starting count. Two waits use it up, and from then on zero and
    // negative times fail at once instead of blocking.
    tovu::semaphore s(2147483647, 2);
    EXPECT_TRUE(s.wait_ms(0));
    EXPECT_TRUE(s.wait_ms(-5));  // a positive count is taken whatever the time
    EXPECT_FALSE(s.wait_ms(0));
    EXPECT_FALSE(s.wait_ms(-1));
    EXPECT_FALSE(s.wait(0));
    EXPECT_FALSE(s.wait(-3));
}

TEST(Semaphore, MaximumIsNotEnforced) {
    // Five posts on a semaphore with a stated maximum of 3 can all be taken again, and the sixth
    // wait finds nothing.
    tovu::semaphore s(3, 0);
    for (int i = 0; i < 5; ++i)
        s.post();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(s.wait_ms(0)) << i;
    EXPECT_FALSE(s.wait_ms(0));
}

TEST(Semaphore, TimedWaitRunsOutAfterItsTime) {
    tovu::semaphore s(2147483647, 0);
    // Read before the wait begins, so the measured span covers the whole wait and can be checked
    // against the full 60 ms.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.wait_ms(60));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

TEST(Semaphore, PostWakesWaiters) {
    tovu::semaphore s(2147483647, 0);
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&, i] {
            // One waiter uses the untimed wait and two the timed one, so a post must wake both
            // kinds. A timed wait that runs out skips the count and leaves taken below 3.
            if (i == 0)
                s.wait();
            else if (!s.wait_ms(60000))  // huge times must not overflow
                return;
            ++taken;
        });
    for (int i = 0; i < 3; ++i)
        s.post();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(taken, 3);
    // Three posts and three takes must leave nothing over.
    EXPECT_FALSE(s.wait_ms(0));

    // A wait of "forever" in seconds or milliseconds still wakes on a post.
    std::thread late([&] {
        // The pause makes it likely that the main thread is already waiting when the post comes.
        // There is one post for each of the two waits below.
        std::this_thread::sleep_for(10ms);
        s.post();
        s.post();
    });
    EXPECT_TRUE(s.wait_ms(INT64_MAX));
    EXPECT_TRUE(s.wait(INT64_MAX));
    late.join();
}

TEST(Semaphore, TimedWaitFollowsTheTestTimeScale) {
    velmora_test::scoped_time_scale time_scale(100);
    tovu::semaphore s(2147483647, 0);
    const int64_t start = tovu::relative_time();
    const auto real_start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.wait_ms(3000));
    const auto real = std::chrono::steady_clock::now() - real_start;
    // Has to be read while the scale is still 100, as relative_time() follows it: 3000 scaled
    // milliseconds are about 30 real ones. The real-time bounds leave a little slack below and
    // stay under the 3 s an unscaled wait would take.
    const int64_t scaled = tovu::relative_time() - start;
    time_scale.set(1);
    EXPECT_GE(scaled, 3000);
    EXPECT_GE(real, 25ms);
    EXPECT_LT(real, 2500ms) << "3 s on the scaled clock must take about 30 ms";
}

// The waits below begin before the scale changes; should a loaded machine
// start one only after, it runs on the new scale from the outset, which
// passes the same checks.

TEST(Semaphore, ARaisedScaleShortensTheRestOfAWaitUnderWay) {
    tovu::semaphore s(2147483647, 0);
    // If the waiter has not stored its start when the main thread reads it, the difference is
    // hugely negative, max() turns it into 0, and the full minute counts as the rest.
    std::atomic<int64_t> start{INT64_MAX};
    // Starts as the opposite of the expected result, so the false checked below must come from the
    // wait itself.
    bool taken = true;
    int64_t end = 0;
    std::thread waiter([&] {
        start = tovu::relative_time();
        taken = s.wait_ms(60000);
        end = tovu::relative_time();
    });
    std::this_thread::sleep_for(100ms);
    // Taken before the scale is raised, so that real cannot come out shorter than the fast part of
    // the wait.
    const auto raised = std::chrono::steady_clock::now();
    velmora_test::scoped_time_scale time_scale(100);
    // After 100 ms at scale 1 about 59900 ms are left, which take 599 ms at scale 100. The lower
    // bound below allows one millisecond less, 598.
    const int64_t rest = 60000 - std::max<int64_t>(0, tovu::relative_time() - start);
    waiter.join();
    const auto real = std::chrono::steady_clock::now() - raised;
    time_scale.set(1);
    EXPECT_FALSE(taken);
    EXPECT_GE(end - start, 60000);
    EXPECT_GE(real, std::chrono::milliseconds(rest / 100 - 1));
    EXPECT_LT(real, 20s) << "the rest of the minute at scale 100 takes about 0.6 s, not a minute";
}

TEST(Semaphore, ALoweredScaleLengthensTheRestOfAWaitUnderWay) {
    velmora_test::scoped_time_scale time_scale(100);
    tovu::semaphore s(2147483647, 0);
    std::atomic<bool> returned{false};
    bool taken = false;
    const auto begun = std::chrono::steady_clock::now();
    std::thread waiter([&] {
        taken = s.wait_ms(300000);  // 3 s at scale 100
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    // The first 50 ms used up about 5000 of the 300000, so some 295 s remain at scale 1.
    time_scale.set(1);  // the rest takes minutes now
    // The old deadline was 3 s after the start. Looking at 4 s shows whether the wait still ended
    // by it.
    std::this_thread::sleep_until(begun + 4s);
    EXPECT_FALSE(returned) << "a wait under way kept the deadline of the old scale";
    // Ends the wait by a post, so the test does not sit out the remaining minutes.
    s.post();
    waiter.join();
    EXPECT_TRUE(taken);
}

// A wake round must not reach a semaphore whose wait has ended: each one
// here is freed as soon as its wait returns (ThreadSanitizer sees a late
// touch).
TEST(Semaphore, RescalesRacingWaitsThatEndAndFreeTheirSemaphores) {
    std::atomic<int> running{4};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; ++t)
        waiters.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Every seventh semaphore starts with a count of 1 and its wait returns at once,
                // while the others run out after 1 to 3 ms. That mixes both endings with the
                // rescaling, and the pointer frees the semaphore at the end of each round.
                std::unique_ptr<tovu::semaphore> s(new tovu::semaphore(2147483647, (i + t) % 7 == 0 ? 1 : 0));
                s->wait_ms(1 + i % 3);
            }
            --running;
        });
    velmora_test::scoped_time_scale time_scale(1);
    // Keeps switching the scale until the last waiter has counted itself out, so the changes
    // overlap with the waits throughout.
    for (int n = 0; running.load() > 0; ++n)
        time_scale.set(n % 2 ? 50 : 1);
    for (std::thread& w : waiters) w.join();
    time_scale.set(1);
}

TEST(Thread, Names) {
    // The id is joined on with a colon, even when zero or negative. An empty name stays empty and
    // the id is dropped.
    const std::tuple<std::string, int, std::string> cases[] = {
        {"worker", 7, "worker:7"}, {"", 7, ""}, {"pool", -1, "pool:-1"}, {"x", 0, "x:0"}};
    for (const auto& c : cases) {
        body_thread t([] {}, false, std::get<0>(c), std::get<1>(c));
        EXPECT_EQ(t.name(), std::get<2>(c));
    }
}

TEST(Thread, DestructorWaitsForRun) {
    tovu::semaphore gate(2147483647, 0);
    std::atomic<bool> run_done{false};
    std::atomic<bool> destroyed{false};
    // On the heap, so that another thread can run the destructor while this one watches it block.
    auto* t = new body_thread([&] {
        gate.wait();
        run_done = true;
    });
    t->detach(tovu::thread::normal);
    std::thread destroyer([&] {
        delete t;
        destroyed = true;
    });
    // Gives a destructor that does not wait the time to finish and set the flag. A slow machine
    // cannot make this check fail wrongly, because run() stays blocked until the post.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(destroyed) << "destroyed while run() was still running";
    gate.post();
    destroyer.join();
    EXPECT_TRUE(run_done);

    // A never-started one goes at once.
    { body_thread idle([] {}); }
}

std::atomic<pid_t> g_hook_thread{0};

TEST(Thread, StartHookRunsOnTheNewThreadBeforeItsWork) {
    // The hook notes the thread it runs on, and the body copies that note as its first step. The
    // two ids match only if the hook ran earlier and on the same thread.
    tovu::set_thread_start_hook([] { g_hook_thread = gettid(); });
    std::atomic<pid_t> hook_seen_by_run{-1}, run_thread{0};
    body_thread t([&] {
        hook_seen_by_run = g_hook_thread.load();
        run_thread = gettid();
    });
    t.detach();
    t.synchronize();
    // The hook applies to threads started anywhere in the process, so it is removed before
    // anything else starts one.
    tovu::set_thread_start_hook(nullptr);
    EXPECT_EQ(hook_seen_by_run, run_thread);
    EXPECT_NE(run_thread, gettid());

    // Cleared so that a hook still in place would show up as a nonzero id.
    g_hook_thread = 0;
    body_thread after([] {});
    after.detach();
    after.synchronize();
    EXPECT_EQ(g_hook_thread, 0);  // removed again
}

TEST(Thread, SynchronizeDoesNotConsumeTheEnd) {
    std::atomic<int> runs{0};
    body_thread t([&] { ++runs; });
    t.detach();
    t.synchronize();
    EXPECT_EQ(runs, 1);
    t.synchronize();  // would block if the first call had consumed the end
}

TEST(Thread, SelfDeleting) {
    tovu::semaphore deleted(2147483647, 0);
    // The destructor posts a semaphore that outlives the object, which lets the test learn of the
    // deletion without touching the object. Once detached, the object may vanish at any moment, so
    // no pointer to it is kept.
    struct self : tovu::thread {
        tovu::semaphore& deleted;
        explicit self(tovu::semaphore& d) : tovu::thread(true, "self", 1), deleted(d) {}
        ~self() override { deleted.post(); }
        void run() override {}
    };
    (new self(deleted))->detach();
    EXPECT_TRUE(deleted.wait_ms(10000));
}

// In a fresh process: glibc hands a new thread a cached larger stack of an
// earlier thread, whatever the attribute asks.
int stack_check_in_fresh_process() {
    // These starting values fail the final check, so a thread that cannot read its own attributes
    // does not pass.
    size_t stack = 0;
    int detach_state = -1;
    body_thread t([&] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0)
            return;
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_getdetachstate(&attr, &detach_state);
        pthread_attr_destroy(&attr);
    });
    t.detach();
    t.synchronize();
    fprintf(stderr, "stack %zu, detach state %d\n", stack, detach_state);
    // The value becomes the child's exit code, where 0 means success.
    return stack > 0 && stack <= 2097152 && detach_state == PTHREAD_CREATE_DETACHED ? 0 : 1;
}

TEST(ThreadDeathTest, RunsDetachedWithAtMostTwoMebibytesOfStack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pthread_attr_t attr;
    size_t default_stack = 0;
    pthread_attr_init(&attr);
    pthread_attr_getstacksize(&attr, &default_stack);
    pthread_attr_destroy(&attr);
    // With a default this small the limit would hold even if the thread class asked for no size,
    // and the test would prove nothing.
    if (default_stack <= 2097152)
        GTEST_SKIP() << "platform default stack is not above 2 MiB";
    EXPECT_EXIT(std::_Exit(stack_check_in_fresh_process()), testing::ExitedWithCode(0), "");
}

TEST(Thread, SecondDetachThrowsAndIsNotCounted) {
    tovu::init_thread();
    // The counter belongs to the whole process and earlier tests may have raised it, so the tests
    // here compare with its value beforehand. init_thread() comes first because the counter is
    // reached through a pointer.
    const int before = *tovu::thread_startup_error;
    body_thread t([] {});
    t.detach();
    EXPECT_EQ(error_of([&] { t.detach(); }), ":Error in 'detach'");
    EXPECT_EQ(*tovu::thread_startup_error, before);
}

// Refuses only the thread object under test, so other threads (such as the
// log writer) still start.
void* g_refused_object = nullptr;
// Stands in for pthread_create and tells threads apart by the argument passed to the start
// routine, which is the thread object. EAGAIN is the error pthread_create gives when resources run
// short.
int refusing_create(pthread_t* h, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
    if (arg == g_refused_object)
        return EAGAIN;
    return pthread_create(h, a, f, arg);
}

TEST(Thread, RefusedStartIsCountedAndRetryable) {
    tovu::init_thread();
    const int before = *tovu::thread_startup_error;
    std::atomic<int> runs{0};
    body_thread t([&] { ++runs; });
    // The cast comes before the turn into void*, because the comparison needs the address of the
    // tovu::thread part, which need not equal that of the derived object.
    g_refused_object = static_cast<tovu::thread*>(&t);
    tovu::set_thread_create_for_test(refusing_create);
    EXPECT_EQ(error_of([&] { t.detach(); }), ":Error in 'detach'");
    // Back to the real function, so that the second detach() below can succeed on the same object.
    tovu::set_thread_create_for_test(nullptr);
    EXPECT_EQ(*tovu::thread_startup_error, before + 1);
    t.detach();  // the object is still unstarted
    t.synchronize();
    EXPECT_EQ(runs, 1);
}

// Guards the captured lines, as the sink may be called from the log writer's thread while the test
// reads them.
std::mutex g_sink_mutex;
std::vector<std::string> g_sink_lines;
void capture_line(const char* text, size_t length) {
    std::lock_guard<std::mutex> l(g_sink_mutex);
    g_sink_lines.emplace_back(text, length);
}

// In a fresh process the refusal's log lines are the first ones, so logging
// them also starts the log writer, a framework thread itself.
int refused_start_in_fresh_process() {
    alarm(20);  // a deadlock fails instead of hanging
    tovu::init_thread();
    // Installed before the refused start, so that its lines reach the vector.
    tovu::errlog::set_log_sink(capture_line);
    body_thread t([] {});
    g_refused_object = static_cast<tovu::thread*>(&t);
    tovu::set_thread_create_for_test(refusing_create);
    const std::string text = error_of([&] { t.detach(); });
    tovu::set_thread_create_for_test(nullptr);
    // The lines are written by another thread, so they must be flushed before they can be
    // compared.
    tovu::errlog::wait_for_flush();
    std::lock_guard<std::mutex> l(g_sink_mutex);
    // The comparison is exact: both lines, in this order and no others. The count is 1 because in
    // a new process this is the first refusal.
    const std::vector<std::string> expected = {
        "thread startup: pthread_create failed: " + tovu::safe_strerror(EAGAIN),
        "thread startup: error count: 1"};
    for (const std::string& line : g_sink_lines)
        fprintf(stderr, "line: %s\n", line.c_str());
    fprintf(stderr, "text: %s, count %d\n", text.c_str(), *tovu::thread_startup_error);
    return text == ":Error in 'detach'" && g_sink_lines == expected &&
                   *tovu::thread_startup_error == 1
               ? 0
               : 1;
}

TEST(ThreadDeathTest, RefusedStartLogsTwoLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(refused_start_in_fresh_process()), testing::ExitedWithCode(0), "");
}

TEST(Thread, IdsDifferPerThread) {
    const uint64_t mine = tovu::get_current_thread_id();
    EXPECT_EQ(mine, static_cast<uint64_t>(pthread_self()));
    // Starts equal to mine, so the check fails unless the other thread really stores its own id.
    // The main thread is alive throughout, so its id cannot be handed to the new one.
    uint64_t other = mine;
    std::thread([&] { other = tovu::get_current_thread_id(); }).join();
    EXPECT_NE(other, mine);
}

TEST(RwMutex, ReadersShareWritersExclude) {
    tovu::rw_mutex m;
    {
        // Held while the second reader enters. If readers excluded each other, the post would not
        // come and the timed wait would fail instead of hanging.
        tovu::rw_lock_r first(m);
        tovu::semaphore second_in(2147483647, 0);
        std::thread reader([&] {
            tovu::rw_lock_r second(m);
            second_in.post();
        });
        EXPECT_TRUE(second_in.wait_ms(10000)) << "a second reader must not wait";
        reader.join();
    }
    // A plain long that just the rw_mutex protects. Threads 1 and 3 write and the other two read,
    // so the sum is 2 * 2000 = 4000, and a lost update would lower it.
    long value = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (t % 2) {
                    tovu::rw_lock_w w(m);
                    ++value;
                } else {
                    tovu::rw_lock_r r(m);
                    EXPECT_GE(value, 0);
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(value, 4000);
}

TEST(Slock, LocksAPlainMutex) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    {
        tovu::slock l(mutex);
        // A mutex initialised this way is not recursive, so even the thread that holds it gets
        // EBUSY from trylock.
        EXPECT_EQ(pthread_mutex_trylock(&mutex), EBUSY);
    }
    // Success means this call has taken the mutex, which is why an unlock follows.
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    pthread_mutex_unlock(&mutex);
}

}  // namespace
