#include "qml_velmora/gui_executor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tovu-rpt/crash.h"
#include "tovu-rpt/log.h"
#include "QtUtils/queued_handoff.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/timer.h"

namespace {

using QtUtils::handed_over;
using QtUtils::taken_over;

const QEvent::Type k_exec_type = QEvent::Type(1102);

class QtExec : public QEvent {
public:
    QtExec(void (*run)(void*), void (*release)(void*), void* data)
        : QEvent(k_exec_type), m_run(run), m_release(release), m_data(data) {}
    ~QtExec() override {
        // Never delivered (the receiver went first): the work is released,
        // on whichever thread Qt drops the event.
        taken_over(this);
        if (m_release) tovu::release_runnable(tovu::runnable{nullptr, m_release, m_data});
    }
    void exec() {
        tovu::run_runnable(tovu::runnable{m_run, m_release, m_data});
        m_release = nullptr;
    }

private:
    void (*m_run)(void*);
    void (*m_release)(void*);
    void* m_data;
};

class QtGuiThreadExecutor;
// Cleared when the receiver goes with the application object: later posts
// are released at once.
std::atomic<QtGuiThreadExecutor*> g_receiver{nullptr};

class QtGuiThreadExecutor : public QObject {
public:
    using QObject::QObject;
    ~QtGuiThreadExecutor() override {
        QtGuiThreadExecutor* self = this;
        g_receiver.compare_exchange_strong(self, nullptr);
    }
    bool event(QEvent* e) override {
        taken_over(e);
        if (e->type() != k_exec_type) return QObject::event(e);
        static_cast<QtExec*>(e)->exec();
        return true;
    }
};

void post(void*, void (*run)(void*), void (*release)(void*), void* data) {
    QtExec* e = new QtExec(run, release, data);
    QtGuiThreadExecutor* receiver = g_receiver.load();
    if (!receiver) {
        delete e;
        return;
    }
    handed_over(e);
    QCoreApplication::postEvent(receiver, e, Qt::NormalEventPriority);
}

void inline_or_post(void* context, void (*run)(void*), void (*release)(void*), void* data) {
    QCoreApplication* app = QCoreApplication::instance();
    QtGuiThreadExecutor* receiver = g_receiver.load();
    if (!app || !receiver || QThread::currentThread() != app->thread()) {
        post(context, run, release, data);
        return;
    }
    QtExec e(run, release, data);
    QCoreApplication::sendEvent(receiver, &e);
}

// Ends the process as a crash when the GUI thread has not run a heartbeat
// for a whole period.
class watchdog_thread : public tovu::thread {
public:
    watchdog_thread() : tovu::thread(false, std::string(), 0) {}
    void run() override;
    std::atomic<uint32_t> m_counter{0};
};

// The last word is written by a thread of its own, so a log lock held by
// the stuck thread cannot keep the process alive; the watchdog waits for it
// up to a real second (not the test time scale's), then ends the process.
struct last_word {
    std::mutex m;
    std::condition_variable cv;
    bool written = false;
};

class watchdog_notify : public tovu::thread {
public:
    explicit watchdog_notify(last_word* word) : tovu::thread(true, std::string(), 0), m_word(word) {}
    void run() override {
        tovu::errlog("watchdog").fmt_verbose("killed your process");
        tovu::errlog::wait_for_flush();
        std::lock_guard<std::mutex> l(m_word->m);
        m_word->written = true;
        m_word->cv.notify_all();
    }

private:
    last_word* m_word;
};

const int64_t k_watchdog_period_ms = 120000;
const int64_t k_heartbeat_ms = 15000;

void watchdog_thread::run() {
    tovu::semaphore never(1, 0);
    uint32_t seen = m_counter.load();
    for (;;) {
        never.wait_ms(k_watchdog_period_ms);
        const uint32_t now = m_counter.load();
        if (now == seen) break;
        seen = now;
    }
    // Never freed: the notifier may still hold it when the process ends.
    last_word* word = new last_word;
    try {
        (new watchdog_notify(word))->detach();
    } catch (...) {
        // The process ends all the same.
    }
    {
        std::unique_lock<std::mutex> l(word->m);
        word->cv.wait_for(l, std::chrono::seconds(1), [word] { return word->written; });
    }
    tovu::drop_dead();
}

struct heartbeat {
    watchdog_thread* watchdog;
};

void beat(void* data) { static_cast<heartbeat*>(data)->watchdog->m_counter.fetch_add(1); }
void drop_beat(void* data) { delete static_cast<heartbeat*>(data); }

}  // namespace

void init_executor() {
    QCoreApplication* app = QCoreApplication::instance();
    QtGuiThreadExecutor* receiver = new QtGuiThreadExecutor(app);
    receiver->moveToThread(app->thread());
    g_receiver = receiver;
    // Lives until the process ends.
    watchdog_thread* watchdog = new watchdog_thread();
    watchdog->detach();
    tovu::schedule_task_executor(k_heartbeat_ms, tovu::periodic, qt_gui_executor(false),
                                 tovu::runnable{&beat, &drop_beat, new heartbeat{watchdog}});
}

tovu::executor qt_gui_executor(bool inline_on_gui_thread) {
    return tovu::executor{inline_on_gui_thread ? &inline_or_post : &post, nullptr};
}
