// Executors: how work moves between threads.
//
// A runnable is three plain words (run, release, user data) and an executor
// two (execute function, context), so both cross library boundaries and the
// runtime API table unchanged.
//
// The contract everywhere: whoever accepts a runnable calls run once and then
// release once, or release alone when it never runs it; exceptions from
// either are swallowed by the caller. Release is what frees a task and what
// fails a timer's future, so no executor here ever drops a runnable: one
// that cannot be run (an executor without a function, a pool whose worker
// cannot start, an executor destroyed with work still queued) is released.
// The execute operations of the executor objects below keep that promise even
// when they throw, so executor_f only has to swallow.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "tovu-rpt/log.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/threads.h"

namespace tovu {

struct runnable {
    void (*run)(void*) = nullptr;
    void (*release)(void*) = nullptr;
    void* data = nullptr;
};

static_assert(sizeof(runnable) == 3 * sizeof(void*), "three words");

// Run (when set) then release, each swallowing exceptions.
void run_runnable(const runnable& r) noexcept;
// Release alone, swallowing exceptions.
void release_runnable(const runnable& r) noexcept;

// The two functions of a runnable over a heap object of type T.
template <class T>
struct runnable_f {
    static void run(void* p) {
        try {
            static_cast<T*>(p)->run();
        } catch (...) {
            tovu::errlog("executor").caught("run");
        }
    }
    static void del(void* p) { delete static_cast<T*>(p); }
    static runnable make(T* p) { return runnable{&run, &del, p}; }
};

struct executor {
    typedef void (*execute_fn)(void* context, void (*run)(void*), void (*release)(void*),
                               void* data);

    execute_fn function = nullptr;
    void* context = nullptr;

    // Runs a runnable at once on the calling thread; its context is null.
    static const executor immediate;

    // Both words null: no executor, where a caller allows that.
    bool is_null() const noexcept { return !function && !context; }
    // Hands r to the execute function; without one r is released alone.
    void execute(const runnable& r) const noexcept;
};

static_assert(sizeof(executor) == 2 * sizeof(void*), "two words");

// The executor value of an object whose execute(const runnable&) takes the
// work. The object must outlive every value made from it.
template <class T>
struct executor_f {
    static void execute(void* context, void (*run)(void*), void (*release)(void*), void* data) {
        try {
            static_cast<T*>(context)->execute(runnable{run, release, data});
        } catch (...) {
            tovu::errlog("executor").caught("execute");
        }
    }
    static executor make(T* object) { return executor{&execute, object}; }
};

// Work queued for a thread that owns its own loop: execute queues and calls
// wake(); the owning thread calls execute_tasks() whenever it is woken.
class piggyback_executor {
public:
    piggyback_executor() = default;
    piggyback_executor(const piggyback_executor&) = delete;
    piggyback_executor& operator=(const piggyback_executor&) = delete;

    // Called after a runnable was queued, without the lock.
    virtual void wake() = 0;
    // Releases whatever is still queued.
    virtual ~piggyback_executor();

    void execute(const runnable& r);
    // Runs the queue until it is empty, each runnable without the lock.
    void execute_tasks();
    // Runs the runnables queued when it is called, as execute_tasks does;
    // those queued meanwhile wait for the next call. True if some wait.
    bool execute_queued_tasks();

    executor get_executor() { return executor_f<piggyback_executor>::make(this); }

protected:
    rec_mutex m_mutex;
    std::deque<runnable> m_queue;
};

// Strict one-at-a-time order over another executor: the base executor gets
// one queue runner per busy period, which runs everything that has arrived,
// batch by batch, in arrival order. Runnables posted while a batch runs form
// the next batch.
class queued_executor {
public:
    struct data {
        data() = default;
        data(const data&) = delete;
        data& operator=(const data&) = delete;
        // Releases what is still pending.
        ~data();

        rec_mutex mutex;
        executor base;
        std::vector<runnable> pending;
        bool running = false;
    };

    // What the base executor runs: one reference to the shared data. Released
    // without having run (the base refused it), it releases the pending work
    // too and lets the next execute hand out a new runner.
    struct run_queue {
        explicit run_queue(const refc<data>& d) : shared(d) {}
        ~run_queue();
        void run();

        refc<data> shared;
        bool ran = false;
    };

    explicit queued_executor(executor base);

    void execute(const runnable& r);
    executor get_executor() { return executor_f<queued_executor>::make(this); }

private:
    refc<data> m_data;
};

class thread_pool_thread;

// Workers are started on demand up to the maximum and end after the idle
// time without work, so a pool without work holds no thread. With one worker
// work runs one at a time in submission order.
class thread_pool {
public:
    struct data {
        data() = default;
        data(const data&) = delete;
        data& operator=(const data&) = delete;
        // Releases what is still queued.
        ~data();

        rec_mutex mutex;
        std::deque<runnable> queue;
        std::set<thread_pool_thread*> idle;
        int32_t live = 0;
        int32_t max = 0;
        int64_t idle_ms = 0;
        thread::priority prio = thread::normal;
        // The queue's length, changed under the lock, for the worker's look
        // without it.
        std::atomic<size_t> queued{0};
    };

    // The idle time kept is at least g_min_alive.
    thread_pool(int max_workers, int64_t idle_ms, thread::priority prio = thread::normal);

    // Gives r to an idle worker, else starts a new one, else queues it. When
    // a worker cannot be started and none is alive, r is released and
    // "detach" is thrown; with live workers r waits in the queue instead.
    // The one worker of a pool, posting while the queue is empty, keeps r as
    // its next work without the lock: it would have run next anyway.
    void execute(const runnable& r);
    executor get_executor() { return executor_f<thread_pool>::make(this); }

    // Workers alive now (diagnosis and tests).
    int live_workers() const;

    // Floor of every pool's idle time.
    __attribute__((visibility("default"))) static int64_t g_min_alive;

private:
    refc<data> m_data;
};

// One worker of a pool: a self-deleting thread that runs its current
// runnable, then the pool's queue, then waits idle for more.
class thread_pool_thread : public thread {
public:
    // Takes a reference to the pool and starts itself with first as its
    // work; throws "detach" (leaving first untouched) when it cannot start.
    thread_pool_thread(const refc<thread_pool::data>& pool, const runnable& first);
    void run() override;

private:
    friend class thread_pool;

    refc<thread_pool::data> m_pool;
    semaphore m_wake;
    runnable m_current;
    // Run before the queue; set and taken by this worker alone.
    runnable m_next;
};

}  // namespace tovu
