// Bursts of requests into few emissions, and tasks run in a QThread's loop.
#include "QtUtils/throttled_signal.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

int g_argc = 1;
char g_name[] = "throttled_signal_test";
char* g_argv[] = {g_name, nullptr};

// What the loop saw, in order: "signal" for each emission and the test's
// own marks. Qt fires timers in the order they fall due, so a mark started
// before a request, for less than the interval, comes before the end of the
// window that request opens, however late the loop runs.
struct timeline {
    explicit timeline(QtUtils::ThrottledSignal& s) {
        QObject::connect(&s, &QtUtils::ThrottledSignal::signal, &context, [this] { note("signal"); });
    }
    void mark(int ms, const std::string& name) {
        QTimer::singleShot(ms, &context, [this, name] { note(name); });
    }
    // Runs the loop until n events were seen.
    const std::vector<std::string>& until(size_t n) {
        m_until = n;
        if (seen.size() < n)
            m_loop.exec();
        return seen;
    }

    std::vector<std::string> seen;

private:
    void note(const std::string& what) {
        seen.push_back(what);
        if (seen.size() == m_until)
            m_loop.quit();
    }

    QEventLoop m_loop;
    size_t m_until = 0;
    QObject context;
};

using events = std::vector<std::string>;

TEST(ThrottledSignal, DelayedAndUndelayedForms) {
    QCoreApplication app(g_argc, g_argv);
    {
        // Ten requests: one emission once the window is over; a request
        // after it: another one a window later.
        QtUtils::ThrottledSignal delayed(1000, true, false);
        timeline t(delayed);
        t.mark(999, "window");
        for (int i = 0; i < 10; ++i)
            delayed.emitSignal();
        EXPECT_EQ(t.until(2), (events{"window", "signal"}));
        t.mark(999, "second window");
        delayed.emitSignal();
        EXPECT_EQ(t.until(4), (events{"window", "signal", "second window", "signal"}));
    }
    {
        // At once, and one more at the window's end for the requests inside.
        QtUtils::ThrottledSignal undelayed(1000, false, false);
        timeline t(undelayed);
        t.mark(999, "window");
        for (int i = 0; i < 3; ++i)
            undelayed.emitSignal();
        EXPECT_EQ(t.until(3), (events{"signal", "window", "signal"}));
    }
    {
        // The requests inside the window are dropped; one after it opens
        // another window at once.
        QtUtils::ThrottledSignal dropping(1000, false, true);
        timeline t(dropping);
        for (int i = 0; i < 3; ++i)
            dropping.emitSignal();
        t.mark(2000, "after the window");
        EXPECT_EQ(t.until(2), (events{"signal", "after the window"}));
        dropping.emitSignal();
        EXPECT_EQ(t.until(3), (events{"signal", "after the window", "signal"}));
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
