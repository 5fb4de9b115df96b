// Two small Qt utilities: a signal that turns bursts of requests into few
// emissions, and a framework executor that runs its tasks in a QThread's
// event loop.
#pragma once

#include <QObject>
#include <QThread>

#include "tovu-rpt/executor.h"

namespace QtUtils {

class ThrottledSignal : public QObject {
    Q_OBJECT
public:
    // delayed: one emission interval ms after the first request of a window;
    // else one at the first request and, unless drop_extra, one more at the
    // window's end when requests came during it.
    ThrottledSignal(int interval, bool delayed, bool drop_extra);

signals:
    void signal();

private slots:
    void timeout();

public slots:
    void emitSignal();

private:
    void emit_soon();

    int m_interval;
    bool m_delayed;
    bool m_drop_extra;
    bool m_open = false;
    bool m_pending = false;
};

class ExecuteInThread : public QObject {
    Q_OBJECT
public:
    ExecuteInThread(void (*run)(void*), void (*release)(void*), void* data);
    // A task that never ran is released.
    ~ExecuteInThread() override;
    // context is the QThread; true when the task was posted.
    static bool executor(void* context, void (*run)(void*), void (*release)(void*), void* data);
    bool event(QEvent* e) override;

private:
    void execute();

    void (*m_run)(void*);
    void (*m_release)(void*);
    void* m_data;
};

tovu::executor exe_in_thread(QThread* thread);

}  // namespace QtUtils
