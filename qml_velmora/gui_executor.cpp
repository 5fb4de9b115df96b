#include "gui_executor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace {

// Qt's event queue hands the event over under locks of its own, which a
// thread sanitizer does not see in an uninstrumented Qt: the hand-off is
// told to it here.
inline void handed_over(void* event) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(event);
#else
    (void)event;
#endif
}
inline void taken_over(void* event) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(event);
#else
    (void)event;
#endif
}

const QEvent::Type k_exec_type = QEvent::Type(1102);

class QtExec : public QEvent {
public:
    QtExec(void (*run)(void*), void (*release)(void*), void* data)
        : QEvent(k_exec_type), m_run(run), m_release(release), m_data(data) {}
    ~QtExec() override {
        // Never delivered (the receiver went first): the work is released.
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

class QtGuiThreadExecutor : public QObject {
public:
    using QObject::QObject;
    bool event(QEvent* e) override {
        taken_over(e);
        if (e->type() != k_exec_type) return QObject::event(e);
        static_cast<QtExec*>(e)->exec();
        return true;
    }
};

QtGuiThreadExecutor* g_receiver = nullptr;

void post(void*, void (*run)(void*), void (*release)(void*), void* data) {
    QtExec* e = new QtExec(run, release, data);
    if (!g_receiver) {
        delete e;
        return;
    }
    handed_over(e);
    QCoreApplication::postEvent(g_receiver, e, Qt::NormalEventPriority);
}

void inline_or_post(void* context, void (*run)(void*), void (*release)(void*), void* data) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !g_receiver || QThread::currentThread() != app->thread()) {
        post(context, run, release, data);
        return;
    }
    QtExec e(run, release, data);
    QCoreApplication::sendEvent(g_receiver, &e);
}

}  // namespace

void init_executor() {
    QCoreApplication* app = QCoreApplication::instance();
    g_receiver = new QtGuiThreadExecutor(app);
    g_receiver->moveToThread(app->thread());
}

tovu::executor qt_gui_executor(bool inline_on_gui_thread) {
    return tovu::executor{inline_on_gui_thread ? &inline_or_post : &post, nullptr};
}
