/*
 * Throttles requests with a timer window and carries function pointers into another thread as
 * posted Qt events. A window opens at the first request and closes in timeout, which may open the
 * next one. An executor task moves to its thread, waits there for its own event, runs and then
 * deletes itself.
 */
#include "QtUtils/throttled_signal.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include "QtUtils/queued_handoff.h"

namespace QtUtils {

namespace {

QEvent::Type execute_event() {
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

}  // namespace

ThrottledSignal::ThrottledSignal(int interval, bool delayed, bool drop_extra)
    : QObject(nullptr), m_interval(interval), m_delayed(delayed), m_drop_extra(drop_extra) {}

void ThrottledSignal::emit_soon() {
    // From the event loop, never from inside emitSignal().
    QTimer::singleShot(0, this, [this] { emit signal(); });
}

void ThrottledSignal::emitSignal() {
    if (m_open) {
        // Many requests in one window leave a single mark. With interval 100, not delayed and
        // drop_extra off, requests at 0, 30 and 60 ms emit at about 0 and 100.
        if (!m_delayed) m_pending = true;
        return;
    }
    m_open = true;
    if (!m_delayed) emit_soon();
    QTimer::singleShot(m_interval, this, &ThrottledSignal::timeout);
}

void ThrottledSignal::timeout() {
    m_open = false;
    if (m_delayed) {
        emit_soon();
        return;
    }
    if (!m_pending) return;
    m_pending = false;
    if (!m_drop_extra) emitSignal();
}

ExecuteInThread::ExecuteInThread(void (*run)(void*), void (*release)(void*), void* data)
    : QObject(nullptr), m_run(run), m_release(release), m_data(data) {}

ExecuteInThread::~ExecuteInThread() {
    if (m_release) tovu::release_runnable(tovu::runnable{nullptr, m_release, m_data});
}

bool ExecuteInThread::executor(void* context, void (*run)(void*), void (*release)(void*), void* data) {
    ExecuteInThread* task = new ExecuteInThread(run, release, data);
    // postEvent delivers in the thread the receiver lives in, so the move must come first.
    task->moveToThread(static_cast<QThread*>(context));
    // An event of our own, not a queued call: Qt posts it without reading
    // the task through our code, so nothing of ours touches task or event
    // after the hand-off.
    QEvent* e = new QEvent(execute_event());
    handed_over(task);
    QCoreApplication::postEvent(task, e);
    return true;
}

bool ExecuteInThread::event(QEvent* e) {
    taken_over(this);
    // Other events, among them the deferred delete that execute asks for, need QObject's handling.
    if (e->type() != execute_event()) return QObject::event(e);
    execute();
    return true;
}

void ExecuteInThread::execute() {
    tovu::run_runnable(tovu::runnable{m_run, m_release, m_data});
    // Cleared so the destructor does not release data that run_runnable was already given to
    // release.
    m_run = nullptr;
    m_release = nullptr;
    m_data = nullptr;
    deleteLater();
}

tovu::executor exe_in_thread(QThread* thread) {
    return tovu::executor{[](void* context, void (*run)(void*), void (*release)(void*), void* data) {
                              ExecuteInThread::executor(context, run, release, data);
                          },
                          thread};
}

}  // namespace QtUtils
