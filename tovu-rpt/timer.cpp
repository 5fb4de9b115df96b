#include "tovu-rpt/timer.h"

#include <atomic>
#include <set>
#include <unordered_map>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/log.h"

namespace tovu {

int32_t g_scheduler_pool_max = 2147483647;

schedule_task_fn x_schedule_task = nullptr;
schedule_task2_fn x_schedule_task2 = nullptr;
schedule_task_executor_fn x_schedule_task_executor = nullptr;
schedule_task_executor2_fn x_schedule_task_executor2 = nullptr;
cancel_task_fn x_cancel_task = nullptr;
scheduler_pool_fn x_scheduler_pool = nullptr;

// One pending task.
struct stask {
    int64_t time = 0;
    schedule_task_time kind = at_time;
    executor ex;  // null: runs on the scheduled-task thread
    runnable work;
    bool running = false;    // handed out, not yet re-armed or released
    bool cancelled = false;  // cancel came while running
    int64_t due = 0;
};

// A task handed out for a run.
struct job {
    int64_t id;
    executor ex;
    runnable work;
};

// The scheduled-task thread.
class stask_thread : public thread {
public:
    stask_thread() : thread(true, std::string(), 0) {}
    void run() override { handle_stasks(); }
};

namespace {

bool valid_kind(schedule_task_time kind) {
    return kind == at_time || kind == periodic || kind == periodic_now;
}

// Lives for the whole process (never freed: detached workers and the timer
// thread may still use it while the process exits).
struct scheduler_state {
    std::unordered_map<int64_t, stask> table;
    std::set<std::pair<int64_t, int64_t>> index;  // (due time, id)
    int64_t counter = 0;
    semaphore* wake = nullptr;
    bool thread_exists = false;
    thread_pool* pool = nullptr;
};

scheduler_state& state() {
    static scheduler_state* s = new scheduler_state();
    return *s;
}

// Under the task lock.
semaphore& wake_semaphore(scheduler_state& s) {
    if (!s.wake)
        s.wake = new semaphore(2147483647, 0);
    return *s.wake;
}

// Under the task lock.
thread_pool& local_pool(scheduler_state& s) {
    if (!s.pool)
        s.pool = new thread_pool(g_scheduler_pool_max, 5000, thread::normal);
    return *s.pool;
}

// Under the task lock: a scheduled-task thread exists afterwards, or this
// throws "detach".
void ensure_thread(scheduler_state& s) {
    if (s.thread_exists)
        return;
    new_stask_thread_();
    s.thread_exists = true;
}

// Takes a task out of the table and returns its runnable; under the lock.
runnable remove_task(scheduler_state& s, std::unordered_map<int64_t, stask>::iterator it) {
    runnable work = it->second.work;
    s.table.erase(it);
    return work;
}

// After a run (or a discarded hand-out): releases the task, or re-arms it.
void finish_run(int64_t id, bool ran) {
    scheduler_state& s = state();
    runnable to_release;
    bool release = false;
    {
        rec_lock l(task_lock());
        auto it = s.table.find(id);
        if (it == s.table.end())
            return;
        stask& t = it->second;
        if (!ran || t.cancelled || t.kind == at_time) {
            to_release = remove_task(s, it);
            release = true;
        } else {
            try {
                ensure_thread(s);
                t.running = false;
                t.due = relative_time() + t.time;
                s.index.insert({t.due, id});
            } catch (...) {
                // Without a thread it would never run again.
                s.index.erase({t.due, id});
                to_release = remove_task(s, it);
                release = true;
            }
        }
    }
    if (release)
        release_runnable(to_release);
}

void run_task(int64_t id, const runnable& work) {
    if (work.run) {
        try {
            work.run(work.data);
        } catch (...) {
            tovu::errlog("timer").caught("run");
        }
    }
    finish_run(id, true);
}

// What a task's executor runs.
struct stask_run_task {
    stask_run_task(int64_t i, const runnable& w) : id(i), work(w) {}
    ~stask_run_task() {
        // Discarded by the executor: released as if cancelled.
        if (!ran)
            finish_run(id, false);
    }
    void run() {
        ran = true;
        run_task(id, work);
        try {
            rec_lock l(task_lock());
            wake_semaphore(state()).post();
        } catch (...) {
            // Semaphores fail only with a broken mutex; the loop checks its state again.
        }
    }

    int64_t id;
    runnable work;
    bool ran = false;
};

void schedule_local(int64_t* id, int64_t time, schedule_task_time kind, const executor& ex,
                    const runnable& work) {
    scheduler_state& s = state();
    rec_lock l(task_lock());
    int64_t new_id = 0;
    try {
        semaphore& wake = wake_semaphore(s);
        local_pool(s);
        new_id = ++s.counter;
        if (id)
            *id = new_id;
        stask& t = s.table[new_id];
        t.time = time;
        t.kind = kind;
        t.ex = ex;
        t.work = work;
        if (valid_kind(kind)) {
            t.due = kind == at_time ? time : kind == periodic ? relative_time() + time : 0;
            ensure_thread(s);
            // The thread sleeps until the earliest due time: only a task due
            // before it needs to wake the thread.
            const bool earliest = s.index.empty() || t.due < s.index.begin()->first;
            s.index.insert({t.due, new_id});
            if (earliest)
                wake.post();
        }
    } catch (...) {
        if (new_id)
            s.table.erase(new_id);
        l.unlock();
        release_runnable(work);
        throw;
    }
}

executor local_scheduler_pool() {
    scheduler_state& s = state();
    rec_lock l(task_lock());
    return executor_f<thread_pool>::make(&local_pool(s));
}

}  // namespace

std::atomic<rec_mutex*> g_task_lock{nullptr};

rec_mutex& task_lock() {
    static rec_mutex* m = [] {
        rec_mutex* made = new rec_mutex();
        g_task_lock = made;
        return made;
    }();
    return *m;
}

bool task_lock_ready() { return g_task_lock != nullptr; }

void new_stask_thread_() {
    stask_thread* t = new stask_thread();
    try {
        t->detach();
    } catch (...) {
        delete t;
        throw;
    }
}

void handle_stasks() {
    scheduler_state& s = state();
    semaphore* wake;
    {
        rec_lock l(task_lock());
        wake = &wake_semaphore(s);
    }
    std::vector<job> jobs;
    for (;;) {
        int64_t wait = 0;
        try {
            rec_lock l(task_lock());
            if (s.index.empty()) {
                s.thread_exists = false;
                return;
            }
            const int64_t due = s.index.begin()->first;
            const int64_t now = relative_time();
            if (due > now) {
                wait = due - now;
            } else {
                auto first = s.index.begin();
                for (; first != s.index.end() && first->first == due; ++first) {
                    auto it = s.table.find(first->second);
                    if (it == s.table.end())
                        continue;
                    it->second.running = true;
                    jobs.push_back(job{first->second, it->second.ex, it->second.work});
                }
                s.index.erase(s.index.begin(), first);
            }
        } catch (...) {
            // Out of memory while collecting: hand out what was taken.
        }
        if (jobs.empty()) {
            try {
                wake->wait_ms(wait);
            } catch (...) {
                // Semaphores fail only with a broken mutex; the loop checks its state again.
            }
            continue;
        }
        for (const job& j : jobs) {
            if (j.ex.is_null()) {
                run_task(j.id, j.work);
                continue;
            }
            stask_run_task* posted;
            try {
                posted = new stask_run_task(j.id, j.work);
            } catch (...) {
                finish_run(j.id, false);
                continue;
            }
            j.ex.execute(runnable_f<stask_run_task>::make(posted));
        }
        jobs.clear();
    }
}

void schedule_task_executor(int64_t* id, int64_t time, schedule_task_time kind, const executor& ex,
                            const runnable& r) {
    if (x_schedule_task_executor2) {
        x_schedule_task_executor2(id, time, kind, ex.function, ex.context, r.run, r.release, r.data);
        return;
    }
    if (x_schedule_task_executor) {
        const int64_t new_id =
            x_schedule_task_executor(time, kind, ex.function, ex.context, r.run, r.release, r.data);
        if (id)
            *id = new_id;
        return;
    }
    schedule_local(id, time, kind, ex, r);
}

void schedule_task_executor(int64_t time, schedule_task_time kind, const executor& ex,
                            const runnable& r) {
    schedule_task_executor(nullptr, time, kind, ex, r);
}

void schedule_task(int64_t* id, int64_t time, schedule_task_time kind, bool on_pool,
                   const runnable& r) {
    if (x_schedule_task2) {
        x_schedule_task2(id, time, kind, on_pool ? 1 : 0, r.run, r.release, r.data);
        return;
    }
    if (x_schedule_task) {
        const int64_t new_id = x_schedule_task(time, kind, on_pool ? 1 : 0, r.run, r.release, r.data);
        if (id)
            *id = new_id;
        return;
    }
    schedule_local(id, time, kind, on_pool ? local_scheduler_pool() : executor(), r);
}

void schedule_task(int64_t time, schedule_task_time kind, bool on_pool, const runnable& r) {
    schedule_task(nullptr, time, kind, on_pool, r);
}

void cancel_task(int64_t id) {
    if (x_cancel_task) {
        x_cancel_task(id);
        return;
    }
    if (id <= 0)
        return;
    scheduler_state& s = state();
    runnable work;
    {
        rec_lock l(task_lock());
        auto it = s.table.find(id);
        if (it == s.table.end())
            return;
        stask& t = it->second;
        if (t.running) {
            t.cancelled = true;
            return;
        }
        if (valid_kind(t.kind))
            s.index.erase({t.due, id});
        work = remove_task(s, it);
        // A thread sleeping for this task finds nothing due and sleeps on
        // until the next one; only with none left is it woken, to end.
        if (s.index.empty()) {
            try {
                wake_semaphore(s).post();
            } catch (...) {
                // Semaphores fail only with a broken mutex; the loop checks its state again.
            }
        }
    }
    release_runnable(work);
}

executor scheduler_pool() {
    if (x_scheduler_pool) {
        executor ex;
        x_scheduler_pool(&ex.function, &ex.context);
        return ex;
    }
    return local_scheduler_pool();
}

bool stask_thread_exists() {
    rec_lock l(task_lock());
    return state().thread_exists;
}

size_t scheduled_task_count() {
    rec_lock l(task_lock());
    return state().table.size();
}

// --- ptimer ---

namespace {

// Run: the time has come. Release without a run (cancelled): the future
// fails; after the run the release changes nothing.
struct ptimer_task {
    explicit ptimer_task(const fut<int>& f) : result(f) {}
    // After a run, or settled by another party first, nothing is left to do.
    ~ptimer_task() { result.try_set_exception(exception()); }
    void run() { result.try_set(1); }

    fut<int> result;
};

}  // namespace

fut<int> ptimer(int64_t at, int64_t* id) {
    fut<int> result;
    schedule_task(id, at, at_time, false, runnable_f<ptimer_task>::make(new ptimer_task(result)));
    return result;
}

}  // namespace tovu
