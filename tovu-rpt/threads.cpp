#include "tovu-rpt/threads.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/fmt.h"

namespace tovu {

// The state word says "waited" while anyone may sleep on it, so the holder's
// unlock knows to wake one; a woken thread takes it as "waited" again, as
// others may still sleep.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the futex is the state word itself");

void rec_mutex::lock_contended() {
    int seen = m_state.exchange(waited, std::memory_order_acquire);
    while (seen != free_) {
        syscall(SYS_futex, reinterpret_cast<int*>(&m_state), FUTEX_WAIT_PRIVATE, int(waited),
                nullptr, nullptr, 0);
        seen = m_state.exchange(waited, std::memory_order_acquire);
    }
}

void rec_mutex::wake_one() noexcept {
    syscall(SYS_futex, reinterpret_cast<int*>(&m_state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

namespace {

// --- global lock ---

std::once_flag g_global_once;

rec_mutex& own_global_mutex() {
    std::call_once(g_global_once, [] {
        if (!g_global_mutex)
            g_global_mutex = new rec_mutex;
    });
    return *g_global_mutex;
}

void own_tovu_lock() { own_global_mutex().lock(); }
void own_tovu_unlock() { own_global_mutex().unlock(); }

std::set<uint64_t>* g_lock_forbidden = nullptr;  // under the global lock
bool g_print_threads = true;

// --- thread registry ---

rec_mutex* g_threads_mtx = nullptr;
pthread_attr_t g_thread_attr;
pthread_attr_t g_joinable_attr;
std::once_flag g_thread_setup_once;

// Everything of init_thread() but the seeding; also run on first thread use.
void thread_setup() {
    std::call_once(g_thread_setup_once, [] {
        if (pthread_attr_init(&g_thread_attr) != 0)
            throw exception::function("init_thread");
        if (pthread_attr_setdetachstate(&g_thread_attr, PTHREAD_CREATE_DETACHED) != 0) {
            pthread_attr_destroy(&g_thread_attr);
            throw exception::function("init_thread");
        }
        size_t stack = 0;
        if (pthread_attr_getstacksize(&g_thread_attr, &stack) == 0 && stack >= 2097153)
            pthread_attr_setstacksize(&g_thread_attr, 2097152);
        if (pthread_attr_init(&g_joinable_attr) != 0)
            throw exception::function("init_thread");
        if (stack >= 2097153)
            pthread_attr_setstacksize(&g_joinable_attr, 2097152);
        g_threads_mtx = new rec_mutex;
    });
}

rec_mutex& threads_mtx() {
    thread_setup();
    return *g_threads_mtx;
}

thread_create_fn g_thread_create = nullptr;
void (*g_thread_start_hook)() = nullptr;
void (*g_thread_start_failure_hook)(int, int) = nullptr;

int64_t saturated_ms(int64_t seconds) {
    const int64_t limit = std::numeric_limits<int64_t>::max() / 1000;
    if (seconds > limit)
        return std::numeric_limits<int64_t>::max();
    if (seconds < -limit)
        return std::numeric_limits<int64_t>::min();
    return seconds * 1000;
}

// --- timed waits under a changing time scale ---
//
// A wait asleep on a real deadline taken at the old scale must learn of a
// new one. Each thread owns one slot, taken on its first timed wait and
// handed on when it ends, naming the semaphore it waits on now: publishing
// and withdrawing cost an atomic store each, no lock and no system call.
// wake_timed_waits() walks the slots under the registry lock and broadcasts
// on each semaphore named.
//
// A round must not touch a semaphore whose wait has returned (its owner may
// destroy it), so a waiter that withdraws during a round waits for the round
// to end. Sequentially consistent operations on both sides guarantee that
// either the round finds the slot empty or the waiter finds the round.

struct wait_slot {
    std::atomic<semaphore*> waiting{nullptr};
    bool in_use = false;        // under the registry lock
    wait_slot* next = nullptr;  // under the registry lock
};

struct wait_registry {
    std::mutex mutex;
    wait_slot* slots = nullptr;  // never freed: a round may still read a slot
    pthread_key_t key;
    bool has_key = false;
};

std::atomic<bool> g_wake_round{false};
thread_local wait_slot* t_wait_slot = nullptr;

wait_registry& wait_slots();

// At thread exit (the key's destructor): the slot goes to the next thread.
void release_wait_slot(void* p) {
    std::lock_guard<std::mutex> l(wait_slots().mutex);
    static_cast<wait_slot*>(p)->in_use = false;
    t_wait_slot = nullptr;
}

wait_registry& wait_slots() {
    static wait_registry* r = [] {
        wait_registry* made = new wait_registry;
        made->has_key = pthread_key_create(&made->key, release_wait_slot) == 0;
        return made;
    }();
    return *r;
}

// Null when none could be made: that wait then keeps its first deadline.
wait_slot* own_wait_slot() {
    if (wait_slot* s = t_wait_slot)
        return s;
    try {
        wait_registry& r = wait_slots();
        std::lock_guard<std::mutex> l(r.mutex);
        wait_slot* s = r.slots;
        while (s && s->in_use)
            s = s->next;
        if (!s) {
            s = new wait_slot;
            s->next = r.slots;
            r.slots = s;
        }
        s->in_use = true;
        if (r.has_key)
            pthread_setspecific(r.key, s);  // on failure the slot stays taken for good
        t_wait_slot = s;
        return s;
    } catch (...) {
        return nullptr;
    }
}

// Names the semaphore in the slot for the span of one wait.
class published_wait {
public:
    explicit published_wait(wait_slot* slot) : m_slot(slot) {}
    ~published_wait() {
        if (!m_published)
            return;
        m_slot->waiting.store(nullptr);
        if (g_wake_round.load()) {
            std::lock_guard<std::mutex> round_over(wait_slots().mutex);
        }
    }
    published_wait(const published_wait&) = delete;
    published_wait& operator=(const published_wait&) = delete;

    void publish(semaphore* s) {
        if (m_published || !m_slot)
            return;
        m_slot->waiting.store(s);
        m_published = true;
    }

private:
    wait_slot* m_slot;
    bool m_published = false;
};

}  // namespace

void wake_timed_waits() {
    wait_registry& r = wait_slots();
    std::lock_guard<std::mutex> l(r.mutex);
    g_wake_round.store(true);
    for (wait_slot* slot = r.slots; slot; slot = slot->next) {
        semaphore* s = slot->waiting.load();
        if (!s)
            continue;
        // Under the semaphore's lock: a waiter between reading the scale and
        // going to sleep holds it, so the broadcast cannot slip past it.
        pthread_mutex_lock(&s->m_mutex);
        pthread_cond_broadcast(&s->m_cond);
        pthread_mutex_unlock(&s->m_mutex);
    }
    g_wake_round.store(false);
}

rec_mutex* g_global_mutex = nullptr;
void (*tovu_lock)() = own_tovu_lock;
void (*tovu_unlock)() = own_tovu_unlock;
void (*x_tovu_lock_forbidden)(uint64_t) = nullptr;
int* thread_startup_error = nullptr;

// --- global lock ---

void init_tovulock() {
    const bool ours = tovu_lock == own_tovu_lock && tovu_unlock == own_tovu_unlock;
    if (g_global_mutex || !ours)
        return;  // a host's lock, or ours already made
    own_global_mutex();
}

void tovu_lock_forbidden(uint64_t thread_id) {
    if (x_tovu_lock_forbidden) {
        x_tovu_lock_forbidden(thread_id);
        return;
    }
    tovu_lock();
    try {
        if (!g_lock_forbidden)
            g_lock_forbidden = new std::set<uint64_t>;
        g_lock_forbidden->insert(thread_id);
    } catch (...) {
        tovu_unlock();
        throw;
    }
    tovu_unlock();
}

void print_threads(bool on) { g_print_threads = on; }

void init_thread(bool seed) {
    if (seed)
        srand(static_cast<unsigned>(time(nullptr)));
    thread_setup();
    rec_lock l(*g_threads_mtx);
    if (!thread_startup_error)
        thread_startup_error = new int(0);
}

uint64_t get_current_thread_id() {
    static_assert(sizeof(pthread_t) <= sizeof(uint64_t), "thread handle wider than 64 bits");
    return static_cast<uint64_t>(pthread_self());
}

void rwlock_init() {}

void set_thread_start_hook(void (*hook)()) { __atomic_store_n(&g_thread_start_hook, hook, __ATOMIC_RELEASE); }

void set_thread_start_failure_hook(void (*hook)(int, int)) {
    __atomic_store_n(&g_thread_start_failure_hook, hook, __ATOMIC_RELEASE);
}

void set_thread_create_for_test(thread_create_fn fn) {
    rec_lock l(threads_mtx());
    g_thread_create = fn;
}

// --- slock ---

slock::slock(pthread_mutex_t& mutex) : m_mutex(mutex) {
    if (pthread_mutex_lock(&m_mutex) != 0)
        throw exception::function("slock");
}

slock::~slock() { pthread_mutex_unlock(&m_mutex); }

// --- semaphore ---

semaphore::semaphore(uint32_t maximum, uint32_t initial) : m_count(initial) {
    (void)maximum;  // not enforced: callers rely on post() always counting
    if (pthread_mutex_init(&m_mutex, nullptr) != 0)
        throw exception::function("semaphore");
    pthread_condattr_t attr;
    bool ok = pthread_condattr_init(&attr) == 0;
    if (ok) {
        // Deadlines on the monotonic clock: a wall-clock step must not
        // stretch a time-out.
        ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
             pthread_cond_init(&m_cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!ok) {
        pthread_mutex_destroy(&m_mutex);
        throw exception::function("semaphore");
    }
}

semaphore::~semaphore() {
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

void semaphore::wait() {
    slock l(m_mutex);
    while (m_count <= 0) {
        if (pthread_cond_wait(&m_cond, &m_mutex) != 0)
            throw exception::function("wait");
    }
    --m_count;
}

void semaphore::post() {
    slock l(m_mutex);
    ++m_count;
    if (pthread_cond_signal(&m_cond) != 0)
        throw exception::function("post");
}

bool semaphore::wait_ms(int64_t ms) {
    const int64_t start = relative_time();
    // Before the lock: a first wait takes its slot under the registry lock,
    // which a wake round holds while it locks semaphores. Withdrawn after the
    // lock is released, for the same reason.
    published_wait published(own_wait_slot());
    slock l(m_mutex);
    if (m_count > 0) {
        --m_count;
        return true;
    }
    for (;;) {
        // Recomputed after every wake-up; subtracting elapsed time keeps a
        // huge ms from overflowing.
        const int64_t remaining = ms - (relative_time() - start);
        if (remaining <= 0)
            return false;
        // Published before the scale is read: any later change wakes us.
        published.publish(this);
        // One platform wait is at most an hour; the loop covers longer ones.
        const int64_t real = std::min<int64_t>(relative_to_real_ms(remaining), 3600 * 1000);
        timespec deadline;
        clock_monotonic(deadline);
        add_ms(deadline, real);
        const int rc = pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
        if (rc != 0 && rc != ETIMEDOUT)
            throw exception::function("cond_");
        if (m_count > 0) {
            --m_count;
            return true;
        }
    }
}

bool semaphore::wait(int64_t seconds) { return wait_ms(saturated_ms(seconds)); }

// --- thread ---

thread::thread(bool self_delete, const std::string& name, int id)
    : m_name(name.empty() ? std::string() : stringify(name, ":", id)),
      m_end(2147483647, 1),
      m_self_delete(self_delete),
      m_started(false),
      m_handle() {}

thread::~thread() {
    m_end.wait();
    // An owner that never joined: the thread has ended, free it.
    if (m_joinable)
        pthread_join(m_handle, nullptr);
}

void thread::detach(priority) { start(false, "detach"); }

void thread::start_joinable(priority) {
    if (m_self_delete)
        throw exception::function("start_joinable");
    start(true, "start_joinable");
}

void thread::join() {
    if (!m_joinable || pthread_equal(m_handle, pthread_self()))
        throw exception::function("join");
    m_joinable = false;
    pthread_join(m_handle, nullptr);
}

void thread::start(bool joinable, const char* operation) {
    int rc;
    int count;
    {
        rec_lock l(threads_mtx());
        if (m_started)
            throw exception::function(operation);
        thread_create_fn create = g_thread_create ? g_thread_create : pthread_create;
        rc = create(&m_handle, joinable ? &g_joinable_attr : &g_thread_attr, thread_starter, this);
        if (rc == 0) {
            m_started = true;
            m_joinable = joinable;
            m_end.wait();  // 1 -> 0: running
            return;
        }
        if (!thread_startup_error)
            thread_startup_error = new int(0);
        count = ++*thread_startup_error;
    }
    // Reported after the registry lock is released: the report may be the
    // first log line of the process and start the log writer, whose own
    // start needs that lock.
    if (void (*report)(int, int) = __atomic_load_n(&g_thread_start_failure_hook, __ATOMIC_ACQUIRE))
        report(rc, count);
    throw exception::function(operation);
}

void thread::synchronize() {
    m_end.wait();
    m_end.post();
}

void* thread::thread_starter(void* self) {
    thread* t = static_cast<thread*>(self);
    // Runs only after detach() has finished its bookkeeping.
    threads_mtx().lock();
    threads_mtx().unlock();
    if (void (*hook)() = __atomic_load_n(&g_thread_start_hook, __ATOMIC_ACQUIRE))
        hook();
    t->run();
    const bool self_delete = t->m_self_delete;
    t->m_end.post();
    if (self_delete)
        delete t;
    threads_mtx().lock();
    threads_mtx().unlock();
    return nullptr;
}

// --- rw_mutex ---

rw_mutex::rw_mutex() {
    if (pthread_rwlock_init(&m_lock, nullptr) != 0)
        throw exception::function("rw_mutex");
}

rw_mutex::~rw_mutex() { pthread_rwlock_destroy(&m_lock); }

void rw_mutex::lock_read() {
    if (pthread_rwlock_rdlock(&m_lock) != 0)
        throw exception::function("lock_read");
}

void rw_mutex::unlock_read() {
    if (pthread_rwlock_unlock(&m_lock) != 0)
        throw exception::function("unlock_read");
}

void rw_mutex::lock_write() {
    if (pthread_rwlock_wrlock(&m_lock) != 0)
        throw exception::function("lock_write");
}

void rw_mutex::unlock_write() {
    if (pthread_rwlock_unlock(&m_lock) != 0)
        throw exception::function("unlock_write");
}

}  // namespace tovu
