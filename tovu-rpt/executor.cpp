#include "executor.h"

#include <algorithm>
#include <utility>

namespace tovu {

void run_runnable(const runnable& r) noexcept {
    if (r.run) {
        try {
            r.run(r.data);
        } catch (...) {
        }
    }
    release_runnable(r);
}

void release_runnable(const runnable& r) noexcept {
    if (r.release) {
        try {
            r.release(r.data);
        } catch (...) {
        }
    }
}

namespace {

void execute_immediate(void*, void (*run)(void*), void (*release)(void*), void* data) {
    run_runnable(runnable{run, release, data});
}

void no_work(void*) {}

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
    }
}

// --- piggyback_executor ---

piggyback_executor::~piggyback_executor() {
    std::deque<runnable> left;
    {
        rec_lock l(m_mutex);
        left.swap(m_queue);
    }
    for (const runnable& r : left)
        release_runnable(r);
}

void piggyback_executor::execute(const runnable& r) {
    {
        rec_lock l(m_mutex);
        try {
            m_queue.push_back(r);
        } catch (...) {
            l.unlock();
            release_runnable(r);
            throw;
        }
    }
    wake();
}

void piggyback_executor::execute_tasks() {
    for (;;) {
        runnable r;
        {
            rec_lock l(m_mutex);
            if (m_queue.empty())
                return;
            r = m_queue.front();
            m_queue.pop_front();
        }
        run_runnable(r);
    }
}

// --- queued_executor ---

queued_executor::data::~data() {
    for (const runnable& r : pending)
        release_runnable(r);
}

queued_executor::queued_executor(executor base) { m_data->base = base; }

void queued_executor::execute(const runnable& r) {
    data& d = *m_data;
    executor base;
    {
        rec_lock l(d.mutex);
        try {
            d.pending.push_back(r);
        } catch (...) {
            l.unlock();
            release_runnable(r);
            throw;
        }
        if (d.running)
            return;
        d.running = true;
        base = d.base;
    }
    run_queue* runner;
    try {
        runner = new run_queue(m_data);
    } catch (...) {
        std::vector<runnable> refused;
        {
            rec_lock l(d.mutex);
            d.running = false;
            refused.swap(d.pending);
        }
        for (const runnable& p : refused)
            release_runnable(p);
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
    // The base executor discarded the runner: nothing would ever run what is
    // pending, so it is released, and the next execute starts afresh.
    std::vector<runnable> refused;
    try {
        data& d = *shared;
        rec_lock l(d.mutex);
        d.running = false;
        refused.swap(d.pending);
    } catch (...) {
    }
    for (const runnable& r : refused)
        release_runnable(r);
}

// --- thread_pool ---

int64_t thread_pool::g_min_alive = 0;

thread_pool::data::~data() {
    for (const runnable& r : queue)
        release_runnable(r);
}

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
    try {
        d.queue.push_back(r);
    } catch (...) {
        l.unlock();
        release_runnable(r);
        throw;
    }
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
    for (;;) {
        run_runnable(m_current);
        {
            rec_lock l(d.mutex);
            if (!d.queue.empty()) {
                m_current = d.queue.front();
                d.queue.pop_front();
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
