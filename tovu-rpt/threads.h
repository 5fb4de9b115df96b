// Locks and threads of the framework, over POSIX threads.
//
// Start-up calls init_tovulock(), rwlock_init() and init_thread() once, in
// that order. Code that runs before start-up (or without it, as unit tests
// do) still works: the recursive attribute, the global lock, the thread
// registry, the shared thread attribute and the start-error counter are all
// prepared on first use as well.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "tovu-rpt/exception.h"

// The thread sanitizer is told of rec_mutex's locks, so it orders and
// checks them as it does the platform's.
#if defined(__SANITIZE_THREAD__)
#define TOVU_TSAN_MUTEX 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOVU_TSAN_MUTEX 1
#endif
#endif
#ifdef TOVU_TSAN_MUTEX
#include <sanitizer/tsan_interface.h>
#endif

namespace tovu {

// Recursive mutex: the same thread may lock it again and releases it after as
// many unlocks. Failures throw "lock" and "unlock".
class rec_mutex {
public:
    // Nothing to set up: every future makes one, and it costs no call.
    rec_mutex() noexcept = default;
#ifdef TOVU_TSAN_MUTEX
    ~rec_mutex() { __tsan_mutex_destroy(this, 0); }
#endif
    rec_mutex(const rec_mutex&) = delete;
    rec_mutex& operator=(const rec_mutex&) = delete;

    // Inline: every future and executor step takes a few of these, and the
    // platform's recursive mutex costs twice an uncontended word.
    void lock() {
        const uintptr_t self = thread_tag();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return;
        }
#ifdef TOVU_TSAN_MUTEX
        __tsan_mutex_pre_lock(this, 0);
#endif
        int expected = free_;
        if (!m_state.compare_exchange_strong(expected, held, std::memory_order_acquire,
                                             std::memory_order_relaxed))
            lock_contended();
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
#ifdef TOVU_TSAN_MUTEX
        __tsan_mutex_post_lock(this, 0, 0);
#endif
    }
    void unlock() {
        if (m_owner.load(std::memory_order_relaxed) != thread_tag())
            throw exception::function("unlock");
        if (--m_depth != 0)
            return;
#ifdef TOVU_TSAN_MUTEX
        __tsan_mutex_pre_unlock(this, 0);
#endif
        m_owner.store(0, std::memory_order_relaxed);
        if (m_state.exchange(free_, std::memory_order_release) == waited)
            wake_one();
#ifdef TOVU_TSAN_MUTEX
        __tsan_mutex_post_unlock(this, 0);
#endif
    }

private:
    enum : int { free_ = 0, held = 1, waited = 2 };

    static uintptr_t thread_tag() noexcept { return static_cast<uintptr_t>(pthread_self()); }
    // Sleeps on the state word until this thread takes the mutex.
    void lock_contended();
    void wake_one() noexcept;

    std::atomic<int> m_state{free_};
    // The holder's tag; only the holder writes its own tag, so no other
    // thread ever reads it as its own.
    std::atomic<uintptr_t> m_owner{0};
    uint32_t m_depth = 0;
};

// Scoped rec_mutex lock. unlock() releases early; the destructor unlocks only
// when still held and never throws.
class rec_lock {
public:
    explicit rec_lock(rec_mutex* mutex) : m_mutex(mutex) { m_mutex->lock(); }
    explicit rec_lock(rec_mutex& mutex) : m_mutex(&mutex) { m_mutex->lock(); }
    ~rec_lock() {
        if (!m_mutex)
            return;
        try {
            m_mutex->unlock();
        } catch (...) {
            // Nothing leaves a destructor.
        }
    }
    rec_lock(const rec_lock&) = delete;
    rec_lock& operator=(const rec_lock&) = delete;

    void unlock() {
        rec_mutex* m = m_mutex;
        m_mutex = nullptr;
        if (m)
            m->unlock();
    }

private:
    rec_mutex* m_mutex;
};

// The global framework lock (recursive, one per process). A plug-in's
// start-up stores the host's two functions here (runtime table slots 0 and 1)
// before init_tovulock() runs, so the whole process shares one lock. Until
// then these point at this deliverable's own functions over g_global_mutex,
// which is created on first use or by init_tovulock().
extern __attribute__((visibility("default"))) void (*tovu_lock)();
extern __attribute__((visibility("default"))) void (*tovu_unlock)();
// Behind our own tovu_lock/tovu_unlock; stays null in a process whose global
// lock comes from a host.
extern rec_mutex* g_global_mutex;

// Prepares the recursive attribute (a failure aborts) and, unless tovu_lock,
// tovu_unlock or g_global_mutex were already set, creates g_global_mutex.
void init_tovulock();

// Declares that a thread must never take the global lock. Goes to the host's
// function when x_tovu_lock_forbidden is set (table slot 25); otherwise adds
// the id to a register under the global lock.
void tovu_lock_forbidden(uint64_t thread_id);
extern __attribute__((visibility("default"))) void (*x_tovu_lock_forbidden)(uint64_t thread_id);

// Switch for a thread report (initially on); the application turns it off.
void print_threads(bool on);

// Seeds the C library's generator (unless seed is false), creates the
// thread registry lock, the start-error counter (unless a host's was set)
// and the shared detached thread attribute with a stack of at most 2 MiB.
// Throws "init_thread".
void init_thread(bool seed = true);

// The calling thread's handle as an unsigned 64-bit value.
uint64_t get_current_thread_id();

// Counter of failed thread starts. A plug-in sets it to the host's counter
// (table slot 13) before init_thread(), which allocates one only when null.
extern __attribute__((visibility("default"))) int* thread_startup_error;

// Scoped lock over a plain platform mutex; throws "slock" when locking fails,
// unlocks unchecked.
class slock {
public:
    explicit slock(pthread_mutex_t& mutex);
    ~slock();
    slock(const slock&) = delete;
    slock& operator=(const slock&) = delete;

private:
    pthread_mutex_t& m_mutex;
};

// Counting semaphore. The maximum is accepted and not enforced: post() always
// adds one. Timed waits are measured on relative_time() and wait on the
// monotonic clock, so stepping the wall clock never stretches them; a change
// of the test time scale reaches waits already under way.
class semaphore {
public:
    semaphore(uint32_t maximum, uint32_t initial);
    virtual ~semaphore();
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;

    // Blocks until the count is positive, then takes one.
    virtual void wait();
    virtual void post();
    // True when a unit was taken within ms milliseconds; a positive count is
    // taken at once even for ms <= 0.
    virtual bool wait_ms(int64_t ms);
    // wait_ms(seconds * 1000).
    virtual bool wait(int64_t seconds);

private:
    friend void wake_timed_waits();

    int64_t m_count;
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
};

// Wakes every semaphore::wait_ms under way, which then converts its remaining
// relative time to real time afresh. set_time_scale_for_test calls it after
// each change of the scale; to a waiter it is a spurious wake.
void wake_timed_waits();

// Abstract framework thread, started once with detach(). The end semaphore
// marks a running thread; the destructor waits for run() to return.
//
// A derived class whose run() uses its own members must call synchronize()
// in its own destructor: the base destructor runs only after the derived
// members are gone. A self-deleting thread is deleted by its entry after
// run() returns and must not be touched by anyone else once started.
class thread {
public:
    // Priorities are accepted and not applied.
    enum priority { normal = 0 };

    // The name is empty for an empty name, else "<name>:<id>".
    thread(bool self_delete, const std::string& name, int id);
    virtual ~thread();
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    virtual void run() = 0;

    // Starts the thread. Throws "detach" when already started or when the
    // platform refuses; a refused start logs, counts into
    // thread_startup_error and leaves the object usable for another detach.
    void detach(priority p = normal);
    // Starts the thread for an owner that joins it: the same as detach, for
    // a thread that does not delete itself (else throws "start_joinable").
    void start_joinable(priority p = normal);
    // Waits until a thread of start_joinable has ended and frees it; once,
    // and never from the thread itself (both throw "join").
    void join();
    // Waits until run() has returned, without consuming that fact.
    void synchronize();

    const std::string& name() const { return m_name; }

    static void* thread_starter(void* self);

private:
    void start(bool joinable, const char* operation);

    std::string m_name;
    semaphore m_end;
    bool m_self_delete;
    bool m_started;
    bool m_joinable = false;
    pthread_t m_handle;
};

// Reader-writer lock; failures throw "rw_mutex", "lock_read", "unlock_read",
// "lock_write", "unlock_write".
class rw_mutex {
public:
    rw_mutex();
    ~rw_mutex();
    rw_mutex(const rw_mutex&) = delete;
    rw_mutex& operator=(const rw_mutex&) = delete;

    void lock_read();
    void unlock_read();
    void lock_write();
    void unlock_write();

private:
    pthread_rwlock_t m_lock;
};

class rw_lock_r {
public:
    explicit rw_lock_r(rw_mutex& m) : m_mutex(m) { m_mutex.lock_read(); }
    ~rw_lock_r() {
        try {
            m_mutex.unlock_read();
        } catch (...) {
            // Nothing leaves a destructor.
        }
    }
    rw_lock_r(const rw_lock_r&) = delete;
    rw_lock_r& operator=(const rw_lock_r&) = delete;

private:
    rw_mutex& m_mutex;
};

class rw_lock_w {
public:
    explicit rw_lock_w(rw_mutex& m) : m_mutex(m) { m_mutex.lock_write(); }
    ~rw_lock_w() {
        try {
            m_mutex.unlock_write();
        } catch (...) {
            // Nothing leaves a destructor.
        }
    }
    rw_lock_w(const rw_lock_w&) = delete;
    rw_lock_w& operator=(const rw_lock_w&) = delete;

private:
    rw_mutex& m_mutex;
};

// Start-up hook; reader-writer locks need no process-wide preparation.
void rwlock_init();

// Runs at the start of every framework thread, before its work (null: none).
// Services above this layer install it (the crash handler gives each thread
// its alternate signal stack), so threads need none of them.
void set_thread_start_hook(void (*hook)());

// Reports a refused thread start: the system's error and the number of
// refusals so far, called with no framework lock held (null: none). The
// log installs it at start-up (init_errlog), so threads need no log.
void set_thread_start_failure_hook(void (*hook)(int error, int count));

// Test seam: replaces the platform's thread creation (null restores it), so
// tests can make a start fail. Never set in production.
using thread_create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void set_thread_create_for_test(thread_create_fn fn);

}  // namespace tovu
