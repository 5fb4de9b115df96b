// The GUI-thread executor: work from many threads runs once on the GUI
// thread and is released once, also when it throws or when the application
// object goes first; and the watchdog that ends a stuck GUI thread.
#include "qml_velmora/gui_executor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tovu-rpt/tests/test_support.h"

namespace {

// Counts rather than flags, so a second run or release of the same work shows up as 2 in the
// checks.
struct item {
    std::atomic<int> runs{0};
    std::atomic<int> releases{0};
    std::atomic<bool> off_gui{false};
};

struct batch {
    // The atomics make an item neither copyable nor movable, so the vector gets its full size in
    // the constructor and is never grown.
    std::vector<item> items;
    std::atomic<int> released{0};
    int total;
    QThread* gui = nullptr;
    explicit batch(int n) : items(n), total(n) {}
};

// One is allocated per piece of work and passed as its data pointer. The batch must outlive it,
// because both callbacks reach the counters through b.
struct ticket {
    batch* b;
    int index;
};

// Leaves the ticket alive on both ways out, since release_item still needs it. Index 0 is a
// multiple of 997 too, so the first item of a batch throws whenever it runs.
void run_item(void* data) {
    ticket* t = static_cast<ticket*>(data);
    item& i = t->b->items[t->index];
    i.runs.fetch_add(1);
    if (QThread::currentThread() != t->b->gui) i.off_gui = true;
    // Some throw: their release still comes and later work still runs.
    if (t->index % 997 == 0) throw std::runtime_error("thrown by the work");
}

void release_item(void* data) {
    ticket* t = static_cast<ticket*>(data);
    t->b->items[t->index].releases.fetch_add(1);
    // fetch_add returns the old count, so just one release sees the total: with 80000 items, the
    // one that reads 79999. Its quit() is what makes app.exec() return in the tests.
    if (t->b->released.fetch_add(1) + 1 == t->b->total) QCoreApplication::quit();
    delete t;
}

void post_all(batch& b, int threads) {
    // The total must divide evenly by threads, or the remainder is never posted and the count that
    // ends the loop is not reached. With 80000 and 8, thread 3 posts indices 30000 to 39999.
    const int per = b.total / threads;
    std::vector<std::thread> posters;
    for (int n = 0; n < threads; ++n)
        posters.emplace_back([&b, n, per] {
            const tovu::executor ex = qt_gui_executor(false);
            for (int k = 0; k < per; ++k) ex.function(ex.context, &run_item, &release_item, new ticket{&b, n * per + k});
        });
    for (std::thread& t : posters) t.join();
}

// QCoreApplication keeps references to argc and argv, so these must outlive each application
// object.
int g_argc = 1;
char g_name[] = "gui_executor_test";
char* g_argv[] = {g_name, nullptr};

TEST(GuiExecutor, EightThreadsPostingEachRunOnceOnTheGuiThread) {
    velmora_test::scoped_time_scale fast(100);
    QCoreApplication app(g_argc, g_argv);
    init_executor();
    batch b(8 * 10000);
    b.gui = app.thread();
    // post_all blocks until its posters are joined, so it gets a thread of its own and the GUI
    // thread can run work while more is still being posted.
    std::thread posting([&b] { post_all(b, 8); });
    app.exec();
    posting.join();
    for (int k = 0; k < b.total; ++k) {
        ASSERT_EQ(b.items[k].runs.load(), 1) << k;
        ASSERT_EQ(b.items[k].releases.load(), 1) << k;
        ASSERT_FALSE(b.items[k].off_gui.load()) << k;
    }
}

TEST(GuiExecutor, WorkLeftWhenTheApplicationGoesIsReleasedNotRun) {
    auto app = std::make_unique<QCoreApplication>(g_argc, g_argv);
    init_executor();
    batch b(800);
    b.gui = app->thread();
    post_all(b, 8);
    // The event loop has not run yet, so all 800 items are still pending when the application is
    // destroyed.
    app.reset();
    // Posted after the receiver went: released at once.
    const tovu::executor ex = qt_gui_executor(false);
    batch late(1);
    ex.function(ex.context, &run_item, &release_item, new ticket{&late, 0});
    for (const batch* each : {&b, &late})
        for (const item& i : each->items) {
            EXPECT_EQ(i.runs.load(), 0);
            EXPECT_EQ(i.releases.load(), 1);
        }
}

TEST(GuiExecutor, InlineFormRunsAtOnceOnTheGuiThreadOnly) {
    QCoreApplication app(g_argc, g_argv);
    init_executor();
    batch b(2);
    b.gui = app.thread();
    const tovu::executor ex = qt_gui_executor(true);
    // Item 1 goes first because item 0 throws when run. Its release makes the count 1 of 2, so
    // quit() is not called before the loop starts.
    ex.function(ex.context, &run_item, &release_item, new ticket{&b, 1});
    EXPECT_EQ(b.items[1].runs.load(), 1);
    EXPECT_EQ(b.items[1].releases.load(), 1);
    std::thread([&] { ex.function(ex.context, &run_item, &release_item, new ticket{&b, 0}); }).join();
    // From another thread it is posted: it waits for the loop.
    EXPECT_EQ(b.items[0].runs.load(), 0);
    // Returns once item 0 is released as the second of two, which also shows that a throw in
    // posted work does not skip the release.
    app.exec();
    EXPECT_EQ(b.items[0].runs.load(), 1);
    EXPECT_EQ(b.items[0].releases.load(), 1);
}

// At a time scale of 100 a watchdog period (120 s) is 1.2 s.
TEST(GuiExecutor, WatchdogEndsAStuckGuiThreadAsACrashAndSparesAShortStop) {
    velmora_test::temp_dir dir("watchdog");
    {
        // 60 % of a period.
        velmora_test::child probe({WATCHDOG_PROBE, "100", dir / "short.out", "72000"});
        ASSERT_TRUE(probe.heard("ready"));
        ASSERT_TRUE(probe.heard("unblocked"));
        EXPECT_TRUE(probe.heard("alive"));
        const int status = probe.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(velmora_test::read_file(dir / "short.out").find("killed your process"), std::string::npos);
    }
    velmora_test::child probe({WATCHDOG_PROBE, "100", dir / "stuck.out", "-1"});
    ASSERT_TRUE(probe.heard("ready"));
    ASSERT_TRUE(probe.wait_end(60000));
    const int status = probe.finish();
    // Accepts death by a signal as well as a non-zero exit code; only a normal exit with 0 fails.
    // The log text below ties the end to the watchdog.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(velmora_test::read_file(dir / "stuck.out").find("watchdog: killed your process"), std::string::npos);
}

}  // namespace
