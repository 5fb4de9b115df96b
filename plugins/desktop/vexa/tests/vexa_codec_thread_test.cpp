/*
 * Tests the codec worker thread, the shared codec pool, the debug mask and the desktop driver
 * names. Each piece of work is a task whose destructor raises a counter, so a test can tell work
 * that ran from work that was merely released. Gates hold the worker still while a queue builds
 * up, and the counter is polled until the worker has caught up. The fixture captures the log,
 * since exceptions, refusals and the end of the thread show there.
 */
#include "plugins/desktop/vexa/codec_thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/tests/test_support.h"

using namespace vexa;

namespace {

class CodecLog : public ::testing::Test {
protected:
    // The mask is a global, so a value left behind would reach the next test.
    void TearDown() override { g_debug_mask = 0; }
    bool logged(const std::string& part) { return log.wait_for(part); }
    // Keeps the log's order and drops everything up to and including the context and its colon.
    std::vector<std::string> lines_of(const std::string& context) {
        std::vector<std::string> out;
        for (const auto& s : log.lines())
            if (s.find(context + ": ") != std::string::npos)
                out.push_back(s.substr(s.find(context + ": ") + context.size() + 2));
        return out;
    }
    velmora_test::log_capture log;
};

// The destructor, not run(), raises the counter, so released must outlive every task that points
// to it.
struct task {
    std::function<void()> f;
    std::atomic<int>* released;
    void run() { f(); }
    ~task() { ++*released; }
};

// Unlike runnable_f, lets the task's exceptions reach the executor.
tovu::runnable make_task(std::function<void()> f, std::atomic<int>& released) {
    return tovu::runnable{[](void* p) { static_cast<task*>(p)->run(); },
                          [](void* p) { delete static_cast<task*>(p); },
                          new task{std::move(f), &released}};
}

}  // namespace

TEST_F(CodecLog, MaskFromTheEnvironment) {
    // 5 is binary 101: after the line with the value comes one line per set bit, three lines in
    // all.
    vexa_log_set("5");
    EXPECT_EQ(g_debug_mask, 5u);
    EXPECT_TRUE(debug_on(debug_decoder));
    EXPECT_FALSE(debug_on(debug_decoder_cursor));
    auto lines = lines_of("vexa_log");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "log: 5");
    EXPECT_EQ(lines[1], "encoder");
    EXPECT_EQ(lines[2], "decoder");
    // A flag's name is not a number and yields 0, as null does.
    vexa_log_set("encoder");
    EXPECT_EQ(g_debug_mask, 0u);
    vexa_log_set(nullptr);
    EXPECT_EQ(g_debug_mask, 0u);
}

TEST_F(CodecLog, WorkerRunsInOrderSurvivesThrowsAndStops) {
    tovu::executor e = create_codec_executor();
    auto* worker = static_cast<thread_executor*>(e.context);
    std::atomic<int> released{0};
    std::vector<int> order;
    std::mutex m;
    velmora_test::gate hold;
    // Blocks the worker until all five numbered tasks are queued, so they run in the queue's order
    // and not as they happen to arrive.
    worker->execute(make_task([&] { hold.wait(); }, released));
    for (int i = 0; i < 5; ++i)
        worker->execute(make_task(
            [&, i] {
                if (i == 2)
                    throw tovu::exception("boom");
                if (i == 3)
                    throw 42;
                std::lock_guard<std::mutex> l(m);
                order.push_back(i);
            },
            released));
    hold.open();
    // Six is the gate task and the five numbered ones; the two that throw are released as well.
    EXPECT_TRUE(velmora_test::eventually([&] { return released == 6; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 4}));
    EXPECT_TRUE(logged("vexa_executor: exc: boom"));
    EXPECT_TRUE(logged("vexa_executor: exc: na"));

    // Work queued before stop still runs; later work is refused and released.
    velmora_test::gate hold2;
    std::atomic<bool> ran_late{false};
    worker->execute(make_task([&] { hold2.wait(); }, released));
    worker->execute(make_task([&] { ran_late = true; }, released));
    stop(e);
    std::atomic<bool> refused_ran{false};
    // The gate task still blocks the worker, so the seventh release, checked below, can only be
    // that of the refused task.
    EXPECT_EQ(velmora_test::error_of([&] { worker->execute(make_task([&] { refused_ran = true; }, released)); }),
              ":Error in 'execute'");
    EXPECT_EQ(released, 7);
    hold2.open();
    EXPECT_TRUE(velmora_test::eventually([&] { return released == 9; }));
    EXPECT_TRUE(ran_late);
    EXPECT_FALSE(refused_ran);
    EXPECT_TRUE(logged("vexa_executor: not running any more"));
    EXPECT_TRUE(logged("vexa_executor: exiting"));
    worker->synchronize();
}

TEST_F(CodecLog, TimedWorkRunsInTimeOrderAndIsReleasedWhenTheThreadEnds) {
    tovu::executor e = create_codec_executor();
    auto* worker = static_cast<thread_executor*>(e.context);
    std::atomic<int> released{0};
    std::mutex m;
    std::vector<int> order;
    velmora_test::gate done;
    // One base time for the three delays keeps them exactly 10 ms apart, however long the queueing
    // takes.
    const int64_t now = tovu::relative_time();
    for (int delay : {30, 10, 20})
        ASSERT_TRUE(execute_at(e, now + delay, make_task(
                                                   [&, delay] {
                                                       std::lock_guard<std::mutex> l(m);
                                                       order.push_back(delay);
                                                       if (order.size() == 3)
                                                           done.open();
                                                   },
                                                   released)));
    done.wait();
    {
        // The third task opens the gate while it still holds m, so this lock waits for it to
        // leave.
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
    }

    // Work due long after the stop is released as the thread ends, not run.
    std::atomic<bool> late_ran{false};
    worker->execute_at(now + 3600 * 1000, make_task([&] { late_ran = true; }, released));
    stop(e);
    EXPECT_TRUE(logged("vexa_executor: exiting"));
    // The count below is read once, not polled, so it relies on the thread having released its
    // pending work when this returns.
    worker->synchronize();
    EXPECT_EQ(released, 4);
    EXPECT_FALSE(late_ran);
    EXPECT_EQ(velmora_test::error_of([&] { worker->execute_at(now, make_task([] {}, released)); }),
              ":Error in 'execute'");
    EXPECT_EQ(released, 5);
}

TEST(CodecThread, OtherExecutorsAreLeftToTheFrameworkTimer) {
    std::atomic<int> released{0};
    tovu::runnable r = make_task([] {}, released);
    // A false result leaves the runnable with the caller, hence the release by hand that follows.
    EXPECT_FALSE(execute_at(codec_pool(), tovu::relative_time(), r));
    tovu::release_runnable(r);
}

TEST(CodecPool, OneProcessWidePool) {
    tovu::executor a = codec_pool(), b = codec_pool();
    EXPECT_EQ(a.context, b.context);
    std::atomic<int> released{0};
    std::atomic<bool> ran{false};
    a.execute(make_task([&] { ran = true; }, released));
    EXPECT_TRUE(velmora_test::eventually([&] { return released == 1; }));
    EXPECT_TRUE(ran);
}

TEST(DesktopDriver, NamesAndParsing) {
    // Digits count up to the first other character, so "3x" gives 3. Names must match in case, and
    // numbers above 7 give 0.
    struct {
        const char* text;
        uint32_t kind;
    } cases[] = {{"7", 7}, {"8", 0}, {"0", 0}, {"stream", 6}, {"Stream", 0}, {"", 0},
                 {"auto", 0}, {"poll", 1}, {"snapshot", 7}, {"3x", 3}, {"-1", 0}};
    for (auto& c : cases)
        EXPECT_EQ(desktop_driver_from_name(c.text), c.kind) << c.text;
    EXPECT_EQ(desktop_driver_name(5), "duplication");
    EXPECT_EQ(desktop_driver_name(8), "");
}
