// Timed tasks: the framework's one timer service.
//
// One scheduled-task thread per process keeps every pending task by id and
// by due time (on relative_time), runs each when it falls due, on the thread
// itself or on a given executor, and re-arms periodic tasks one period after
// the end of each run, so a periodic task never runs twice at once. The
// thread exists only while tasks are due; it ends itself when none is left.
// Run and release functions are always called without the task lock, so a
// task may schedule or cancel tasks, itself included.
//
// Ids start at 1 and are never reused; the id is written to the caller's
// out-pointer before the task can run. Cancelling an idle task releases it at
// once; cancelling a running one lets that run finish and then releases it.
// A task whose executor discards it is released as if cancelled.
//
// Host seam: in a plug-in, start-up sets the x_ hooks below to the host's
// entries from the runtime API table (slots 6, 7, 20, 21, 22, 29); every
// operation then forwards to the host, so the process has one timer thread
// and one scheduler pool, and the local state here is never used. The hook
// types are the signatures of the host's table entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/threads.h"

namespace tovu {

enum schedule_task_time : int32_t {
    // The time argument is a point on relative_time; one run.
    at_time = 0,
    // The time argument is a period: first run one period after scheduling,
    // then one period after the end of each run.
    periodic = 1,
    // As periodic, first run at once.
    periodic_now = 2,
};

// Workers of the scheduler pool at most.
extern __attribute__((visibility("default"))) int32_t g_scheduler_pool_max;

// Runs r on the scheduler pool (on_pool) or on the scheduled-task thread.
// A task of an unknown kind gets an id but never runs until cancelled.
// When the scheduled-task thread cannot be started, r is released and
// "detach" is thrown.
void schedule_task(int64_t* id, int64_t time, schedule_task_time kind, bool on_pool,
                   const runnable& r);
void schedule_task(int64_t time, schedule_task_time kind, bool on_pool, const runnable& r);
// Runs r on ex; a null executor means the scheduled-task thread itself.
void schedule_task_executor(int64_t* id, int64_t time, schedule_task_time kind, const executor& ex,
                            const runnable& r);
void schedule_task_executor(int64_t time, schedule_task_time kind, const executor& ex,
                            const runnable& r);
// Ids of 0 or less, unknown ids and repeated cancels are ignored.
void cancel_task(int64_t id);

// The shared scheduler pool (g_scheduler_pool_max workers, 5000 ms idle),
// made on first use.
executor scheduler_pool();

// Guards all scheduler state; no task runs under it.
rec_mutex& task_lock();
// Whether task_lock exists yet (start-up's order test).
bool task_lock_ready();

// Starts a scheduled-task thread; its body is handle_stasks.
void new_stask_thread_();
void handle_stasks();

// A future set to 1 at the point at on relative_time. Cancelling the task
// (its id is written to id) before then fails it with a default exception.
fut<int> ptimer(int64_t at, int64_t* id = nullptr);

// Diagnosis and tests: whether a scheduled-task thread exists, and how many
// tasks are scheduled (running ones included).
bool stask_thread_exists();
size_t scheduled_task_count();

// Host entries (see the seam note above); null in a framework started
// without a host table.
typedef int64_t (*schedule_task_fn)(int64_t time, int kind, int on_pool, void (*run)(void*),
                                    void (*release)(void*), void* data);
typedef int64_t (*schedule_task2_fn)(int64_t* id, int64_t time, int kind, int on_pool,
                                     void (*run)(void*), void (*release)(void*), void* data);
typedef int64_t (*schedule_task_executor_fn)(int64_t time, int kind, executor::execute_fn function,
                                             void* context, void (*run)(void*),
                                             void (*release)(void*), void* data);
typedef int64_t (*schedule_task_executor2_fn)(int64_t* id, int64_t time, int kind,
                                              executor::execute_fn function, void* context,
                                              void (*run)(void*), void (*release)(void*),
                                              void* data);
typedef void (*cancel_task_fn)(int64_t id);
typedef void (*scheduler_pool_fn)(executor::execute_fn* function, void** context);

// Slot 6: returns the id, which is stored into the out-pointer afterwards.
extern __attribute__((visibility("default"))) schedule_task_fn x_schedule_task;
// Slot 21 (hosts of version 8 on): writes the id itself; preferred.
extern __attribute__((visibility("default"))) schedule_task2_fn x_schedule_task2;
// Slot 20 (version 7 on).
extern __attribute__((visibility("default"))) schedule_task_executor_fn x_schedule_task_executor;
// Slot 22 (version 8 on); preferred.
extern __attribute__((visibility("default"))) schedule_task_executor2_fn x_schedule_task_executor2;
// Slot 7.
extern __attribute__((visibility("default"))) cancel_task_fn x_cancel_task;
// Slot 29 (version 20 on).
extern __attribute__((visibility("default"))) scheduler_pool_fn x_scheduler_pool;

}  // namespace tovu
