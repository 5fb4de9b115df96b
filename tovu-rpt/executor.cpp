#include "tovu-rpt/executor.h"

#include <algorithm>
#include <utility>

namespace tovu {

void run_runnable(const runnable& r) noexcept {
    if (r.run) {
        try {
            r.run(r.data);
        } catch (...) {
            tovu::errlog("executor").caught("run");
        }
    }
    release_runnable(r);
}

void release_runnable(const runnable& r) noexcept {
    if (r.release) {
        try {
            r.release(r.data);
        } catch (...) {
            tovu::errlog("executor").caught("release");
        }
    }
}

namespace {

void execute_immediate(void*, void (*run)(void*), void (*release)(void*), void* data) {
    run_runnable(runnable{run, release, data});
}

void no_work(void*) {}

template <class Runnables>
void release_all(const Runnables& list) {
    for (const runnable& r : list)
        release_runnable(r);
}

// Queues r; when the queue cannot take it, r is released outside the lock
// and the error goes on to the caller.
template <class Queue>
void queue_or_release(Queue& queue, const runnable& r, rec_lock& l) {
    try {
        queue.push_back(r);
    } catch (...) {
        l.unlock();
        release_runnable(r);
        throw;
    }
}

// Nothing will run what is pending: it is released, and the next execute
// hands out a new runner.
void drop_pending(queued_executor::data& d) {
    std::vector<runnable> refused;
    {
        rec_lock l(d.mutex);
        d.running = false;
        refused.swap(d.pending);
    }
    release_all(refused);
}

}  // namespace

const executor executor::immediate{&execute_immediate, nullptr};

void executor::execute(const runnable& r) const noexcept {
    if (!function) {
        release_runnable(r);
        return;
    }
    try {
        function(context, r.run, r.release, r.data);
    } catch (...) {
        tovu::errlog("executor").caught("execute");
    }
}

// --- piggyback_executor ---

piggyback_executor::~piggyback_executor() {
    std::deque<runnable> left;
    {
        rec_lock l(m_mutex);
        left.swap(m_queue);
    }
    release_all(left);
}

void piggyback_executor::execute(const runnable& r) {
    {
        rec_lock l(m_mutex);
        queue_or_release(m_queue, r, l);
    }
    wake();
}

bool piggyback_executor::execute_queued_tasks() {
    size_t count;
    {
        rec_lock l(m_mutex);
        count = m_queue.size();
    }
    for (; count > 0; --count) {
        runnable r;
        {
            rec_lock l(m_mutex);
            if (m_queue.empty())
                return false;
            r = m_queue.front();
            m_queue.pop_front();
        }
        run_runnable(r);
    }
    rec_lock l(m_mutex);
    return !m_queue.empty();
}

void piggyback_executor::execute_tasks() {
    while (execute_queued_tasks()) {
    }
}

// --- queued_executor ---

queued_executor::data::~data() { release_all(pending); }

queued_executor::queued_executor(executor base) { m_data->base = base; }

void queued_executor::execute(const runnable& r) {
    data& d = *m_data;
    executor base;
    {
        rec_lock l(d.mutex);
        queue_or_release(d.pending, r, l);
        if (d.running)
            return;
        d.running = true;
        base = d.base;
    }
    run_queue* runner;
    try {
        runner = new run_queue(m_data);
    } catch (...) {
        drop_pending(d);
        throw;
    }
    base.execute(runnable_f<run_queue>::make(runner));
}

void queued_executor::run_queue::run() {
    ran = true;
    data& d = *shared;
    std::vector<runnable> batch;
    for (;;) {
        {
            rec_lock l(d.mutex);
            if (d.pending.empty()) {
                d.running = false;
                return;
            }
            batch.clear();
            batch.swap(d.pending);
        }
        for (const runnable& r : batch)
            run_runnable(r);
    }
}

queued_executor::run_queue::~run_queue() {
    if (ran)
        return;
    // The base executor discarded the runner.
    try {
        drop_pending(*shared);
    } catch (...) {
        // Nothing leaves a destructor.
    }
}

// --- thread_pool ---

namespace {
// The pool worker running on this thread, if any.
thread_local thread_pool_thread* t_pool_worker = nullptr;
}  // namespace

int64_t thread_pool::g_min_alive = 0;

thread_pool::data::~data() { release_all(queue); }

thread_pool::thread_pool(int max_workers, int64_t idle_ms, thread::priority prio) {
    data& d = *m_data;
    d.max = max_workers;
    d.idle_ms = std::max(idle_ms, g_min_alive);
    d.prio = prio;
}

void thread_pool::execute(const runnable& given) {
    runnable r = given;
    // A null run function marks a worker without work.
    if (!r.run)
        r.run = &no_work;
    data& d = *m_data;
    if (d.max == 1) {
        // Whatever another thread queues meanwhile is concurrent with r, and
        // whatever was queued before r is seen here.
        thread_pool_thread* self = t_pool_worker;
        if (self && &*self->m_pool == &d && !self->m_next.run &&
            d.queued.load(std::memory_order_relaxed) == 0) {
            self->m_next = r;
            return;
        }
    }
    rec_lock l(d.mutex);
    if (!d.idle.empty()) {
        thread_pool_thread* w = *d.idle.begin();
        d.idle.erase(d.idle.begin());
        w->m_current = r;
        w->m_wake.post();
        return;
    }
    if (d.live < d.max) {
        try {
            new thread_pool_thread(m_data, r);
            ++d.live;
            return;
        } catch (...) {
            if (d.live == 0) {
                l.unlock();
                release_runnable(r);
                throw;
            }
            // A live worker takes it from the queue.
        }
    }
    queue_or_release(d.queue, r, l);
    d.queued.store(d.queue.size(), std::memory_order_relaxed);
}

int thread_pool::live_workers() const {
    rec_lock l(m_data->mutex);
    return m_data->live;
}

thread_pool_thread::thread_pool_thread(const refc<thread_pool::data>& pool, const runnable& first)
    : thread(true, std::string(), 0), m_pool(pool), m_wake(2147483647, 0), m_current(first) {
    detach(pool->prio);
}

void thread_pool_thread::run() {
    thread_pool::data& d = *m_pool;
    // Cleared as the worker ends: what the thread runs afterwards (its
    // thread-local destructors among it) may post to a pool too.
    struct current_worker {
        explicit current_worker(thread_pool_thread* w) { t_pool_worker = w; }
        ~current_worker() { t_pool_worker = nullptr; }
    } current(this);
    for (;;) {
        run_runnable(m_current);
        if (m_next.run) {
            m_current = m_next;
            m_next = runnable();
            continue;
        }
        {
            rec_lock l(d.mutex);
            if (!d.queue.empty()) {
                m_current = d.queue.front();
                d.queue.pop_front();
                d.queued.store(d.queue.size(), std::memory_order_relaxed);
                continue;
            }
            m_current = runnable();
            try {
                d.idle.insert(this);
            } catch (...) {
                --d.live;
                return;
            }
        }
        bool woken = false;
        try {
            woken = m_wake.wait_ms(d.idle_ms);
        } catch (...) {
            // Semaphores fail only with a broken mutex; the loop checks its state again.
        }
        rec_lock l(d.mutex);
        if (m_current.run) {
            // Work came as the wait ran out: its post is in the semaphore
            // now (execute posts under the pool lock); take it, so the next
            // idle wait is not cut short.
            if (!woken) {
                try {
                    m_wake.wait_ms(0);
                } catch (...) {
                    // Semaphores fail only with a broken mutex; the loop checks its state again.
                }
            }
            continue;
        }
        d.idle.erase(this);
        --d.live;
        return;
    }
}

}  // namespace tovu
