// Bursts of requests into few emissions, and tasks run in a QThread's loop.
#include "QtUtils/throttled_signal.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

int g_argc = 1;
char g_name[] = "throttled_signal_test";
char* g_argv[] = {g_name, nullptr};

struct recorder {
    QElapsedTimer clock;
    std::vector<qint64> at;
};

// Requests at the given times (ms from the start); the loop ends at end_ms.
std::vector<qint64> emissions(QtUtils::ThrottledSignal& s, const std::vector<int>& requests, int end_ms) {
    recorder r;
    r.clock.start();
    QObject::connect(&s, &QtUtils::ThrottledSignal::signal, [&r] { r.at.push_back(r.clock.elapsed()); });
    for (int t : requests) QTimer::singleShot(t, &s, [&s] { s.emitSignal(); });
    QTimer::singleShot(end_ms, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    return r.at;
}

TEST(ThrottledSignal, DelayedAndUndelayedForms) {
    QCoreApplication app(g_argc, g_argv);
    {
        // Ten requests in 50 ms: one emission 200 ms after the first; a
        // request at 300 ms: another 200 ms later.
        QtUtils::ThrottledSignal delayed(200, true, false);
        const auto at = emissions(delayed, {0, 5, 10, 15, 20, 25, 30, 35, 40, 50, 300}, 800);
        ASSERT_EQ(at.size(), 2u);
        EXPECT_GE(at[0], 200);
        EXPECT_GE(at[1], 500);
    }
    {
        // At once, and one more at the window's end for the requests inside.
        QtUtils::ThrottledSignal undelayed(200, false, false);
        const auto at = emissions(undelayed, {0, 50, 100}, 600);
        ASSERT_EQ(at.size(), 2u);
        EXPECT_LT(at[0], 150);
        EXPECT_GE(at[1], 200);
    }
    {
        QtUtils::ThrottledSignal dropping(200, false, true);
        EXPECT_EQ(emissions(dropping, {0, 50, 100}, 600).size(), 1u);
    }
}

struct task_count {
    std::atomic<int> runs{0}, releases{0};
    QThread* ran_on = nullptr;
};

TEST(ExecuteInThread, RunsInTheThreadsLoopAndReleasesOnceAlsoWhenThrowing) {
    QCoreApplication app(g_argc, g_argv);
    QThread worker;
    worker.start();
    task_count ok, throwing;
    const tovu::executor ex = QtUtils::exe_in_thread(&worker);
    ex.function(
        ex.context,
        [](void* d) {
            static_cast<task_count*>(d)->runs++;
            static_cast<task_count*>(d)->ran_on = QThread::currentThread();
        },
        [](void* d) { static_cast<task_count*>(d)->releases++; }, &ok);
    ex.function(
        ex.context,
        [](void* d) {
            static_cast<task_count*>(d)->runs++;
            throw std::runtime_error("thrown");
        },
        [](void* d) { static_cast<task_count*>(d)->releases++; }, &throwing);
    // Tasks run in order: this one ends the loop after the others.
    ex.function(
        ex.context, [](void*) { QThread::currentThread()->quit(); }, [](void*) {}, nullptr);
    worker.wait();
    EXPECT_EQ(ok.runs.load(), 1);
    EXPECT_EQ(ok.releases.load(), 1);
    EXPECT_EQ(ok.ran_on, &worker);
    EXPECT_EQ(throwing.runs.load(), 1);
    EXPECT_EQ(throwing.releases.load(), 1);

    // Destroyed before it ran: released, never run.
    task_count never;
    delete new QtUtils::ExecuteInThread([](void* d) { static_cast<task_count*>(d)->runs++; },
                                        [](void* d) { static_cast<task_count*>(d)->releases++; }, &never);
    EXPECT_EQ(never.runs.load(), 0);
    EXPECT_EQ(never.releases.load(), 1);
}

}  // namespace
