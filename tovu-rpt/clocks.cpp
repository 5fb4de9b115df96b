/*
 * Supplies relative and wall-clock time in milliseconds and a process-wide random generator. The
 * clock and generator states are each built once, on first use or by init_timer and init_rand, and
 * are not freed, so they stay usable during static destruction. relative_time reads the real clock
 * and, once a test has set a scale, maps the result through g_scale; waits turn scaled durations
 * back into real ones with relative_to_real_ms. The x_ hooks, when set, take the place of the
 * built-in sources.
 */
#include "tovu-rpt/clocks.h"

#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/threads.h"

namespace tovu {

bool g_has_monotonic = false;
// A hook replaces the whole function: x_relative_time also bypasses the test scale, and
// x_absolute_time bypasses x_absolute_system_time.
int64_t (*x_relative_time)() = nullptr;
int64_t (*x_absolute_time)() = nullptr;
int64_t (*x_absolute_system_time)() = nullptr;
int (*x_rand)() = nullptr;

namespace {

// The clock state: the tick fields serve only when there is no monotonic
// clock.
struct clock_state {
    int64_t ticks_per_second = 0;
    // Guards last_ticks and accumulated_ms; the other fields do not change after setup.
    rec_mutex mutex;
    int64_t monotonic_origin_ns = 0;
    int64_t last_ticks = 0;
    int64_t accumulated_ms = 0;
    bool monotonic = false;
};

clock_state* g_clock = nullptr;
std::once_flag g_clock_once;

clock_state& clock_setup() {
    std::call_once(g_clock_once, [] {
        clock_state* c = new clock_state;
        timespec ts;
        // The probe is a real reading: clock_monotonic throws if the clock is unavailable, and
        // setup then falls back to times() ticks.
        try {
            clock_monotonic(ts);
            c->monotonic_origin_ns = get_ns(ts);
            c->monotonic = true;
        } catch (const exception&) {
            tms t;
            c->ticks_per_second = sysconf(_SC_CLK_TCK);
            c->last_ticks = static_cast<int64_t>(times(&t));
        }
        g_clock = c;
    });
    return *g_clock;
}

int64_t own_relative_time() {
    clock_state& c = clock_setup();
    if (c.monotonic) {
        timespec ts;
        clock_monotonic(ts);
        // Subtracts before dividing, so only whole elapsed milliseconds count: from 1,999,999 ns
        // to 3,000,000 ns is 1 ms, where dividing first would give 2.
        return (get_ns(ts) - c.monotonic_origin_ns) / 1000000;
    }
    rec_lock l(c.mutex);
    tms t;
    const int64_t now = static_cast<int64_t>(times(&t));
    // Seven ticks at 100 per second add 70 ms.
    c.accumulated_ms += (now - c.last_ticks) * 1000 / c.ticks_per_second;
    c.last_ticks = now;
    return c.accumulated_ms;
}

// Test time scale: once set, relative_time() = scaled_anchor +
// (real - real_anchor) * factor. It stays in this form for good, so that the
// clock never steps back.
struct scale_state {
    // Lets relative_time skip the mutex while no scale has been set.
    std::atomic<bool> active{false};
    std::mutex mutex;
    double factor = 1.0;
    int64_t real_anchor = 0;
    int64_t scaled_anchor = 0;
};

scale_state g_scale;

// The caller holds g_scale.mutex. With both anchors at 5000 and factor 10, real 5200 gives 5000 +
// 200 * 10 = 7000.
int64_t scaled_locked(int64_t real) {
    return g_scale.scaled_anchor +
           static_cast<int64_t>(static_cast<double>(real - g_scale.real_anchor) * g_scale.factor);
}

// --- MT19937, one state word regenerated per draw ---

struct mt19937_state {
    uint32_t word[624];
    int pos = 0;

    void seed(uint32_t s) {
        word[0] = s;
        for (uint32_t i = 1; i < 624; ++i)
            word[i] = 1812433253u * (word[i - 1] ^ (word[i - 1] >> 30)) + i;
        pos = 0;
    }

    // Regenerates just the word about to be output. From i = 227 on, k wraps to words already
    // renewed in this round, as in the usual batch form, so the sequence is the same.
    uint32_t next() {
        const int i = pos;
        const int j = i + 1 == 624 ? 0 : i + 1;
        const int k = i + 397 < 624 ? i + 397 : i + 397 - 624;
        const uint32_t y = (word[i] & 0x80000000u) | (word[j] & 0x7fffffffu);
        word[i] = word[k] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
        pos = j;
        uint32_t z = word[i];
        // Tempering changes only the returned copy; the recurrence needs the untempered word in
        // the state.
        z ^= z >> 11;
        z ^= (z << 7) & 0x9d2c5680u;
        z ^= (z << 15) & 0xefc60000u;
        z ^= z >> 18;
        return z;
    }
};

struct rand_state {
    rec_mutex mutex;
    mt19937_state mt;
};

rand_state* g_rand = nullptr;
std::once_flag g_rand_once;

uint32_t default_seed() {
    return static_cast<uint32_t>(time(nullptr)) + static_cast<uint32_t>(std::clock()) +
           static_cast<uint32_t>(get_current_thread_id()) + static_cast<uint32_t>(getpid());
}

rand_state& generator() {
    std::call_once(g_rand_once, [] {
        rand_state* r = new rand_state;
        r->mt.seed(default_seed());
        // Published after seeding; the release store pairs with the acquire load in rand_ready,
        // which does not go through call_once.
        __atomic_store_n(&g_rand, r, __ATOMIC_RELEASE);
    });
    return *g_rand;
}

}  // namespace

void init_unixtime(bool load_zone) {
    if (load_zone)
        tzset();
    try {
        timespec ts;
        clock_monotonic(ts);
        g_has_monotonic = true;
    } catch (const exception&) {
    }
}

void init_timer() { clock_setup(); }

int64_t relative_time() {
    if (x_relative_time)
        return x_relative_time();
    const int64_t real = own_relative_time();
    if (!g_scale.active.load(std::memory_order_acquire))
        return real;
    std::lock_guard<std::mutex> l(g_scale.mutex);
    return scaled_locked(real);
}

int64_t absolute_time() {
    if (x_absolute_time)
        return x_absolute_time();
    return absolute_system_time();
}

int64_t absolute_system_time() {
    if (x_absolute_system_time)
        return x_absolute_system_time();
    timespec ts;
    clock_realtime(ts);
    return get_ms_from_ns(get_ns(ts));
}

int64_t to_timer_t(int64_t seconds) { return seconds * 1000; }

int64_t absolute_time_t() { return absolute_time() / 1000; }

int64_t relative_time_t() { return relative_time() / 1000; }

void clock_monotonic(timespec& ts) {
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        throw exception::function("clock_monotonic");
}

void clock_realtime(timespec& ts) {
    timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        throw exception::function("clock_realtime");
    ts.tv_sec = tv.tv_sec;
    ts.tv_nsec = tv.tv_usec * 1000;
}

void add_ms(timespec& ts, int64_t ms) {
    int64_t sec = ts.tv_sec + ms / 1000;
    int64_t nsec = ts.tv_nsec + (ms % 1000) * 1000000;
    // Brings nsec back to 0 to 999,999,999, the range timespec calls accept.
    if (nsec >= 1000000000) {
        sec += nsec / 1000000000;
        nsec %= 1000000000;
    } else if (nsec < 0) {
        // Rounds the borrow up to whole seconds. For 5.2 s plus -1500 ms, sec is 4 and nsec
        // -300,000,000; borrowing 1 gives 3.7 s.
        const int64_t borrow = (-nsec + 999999999) / 1000000000;
        sec -= borrow;
        nsec += borrow * 1000000000;
    }
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(nsec);
}

int64_t get_ns(const timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t get_ms_from_ns(int64_t ns) { return ns / 1000000; }

void init_rand() { generator(); }

bool rand_ready() { return __atomic_load_n(&g_rand, __ATOMIC_ACQUIRE) != nullptr; }

int rand() {
    if (x_rand)
        return x_rand();
    rand_state& r = generator();
    rec_lock l(r.mutex);
    // Dropping one bit keeps the result within 0 to 2147483647, never negative.
    return static_cast<int>(r.mt.next() >> 1);
}

void set_time_scale_for_test(double factor) {
    // Written as a negation so that NaN is rejected too.
    if (!(factor > 0) || !std::isfinite(factor))
        throw exception::function("set_time_scale_for_test");
    const int64_t real = own_relative_time();
    std::unique_lock<std::mutex> l(g_scale.mutex);
    // Taken under the old factor before the anchors change, so the clock goes on from its current
    // reading. If it shows 7000 at real 5200 and the factor becomes 1, real 5300 shows 7100.
    const int64_t now = g_scale.active.load(std::memory_order_relaxed) ? scaled_locked(real) : real;
    g_scale.real_anchor = real;
    g_scale.scaled_anchor = now;
    g_scale.factor = factor;
    g_scale.active.store(true);  // sequentially consistent: see time_scale()
    // Outside the scale lock: a waiter reads the scale under its semaphore's
    // lock, which the wake round takes.
    l.unlock();
    wake_timed_waits();
}

double time_scale() {
    // Sequentially consistent, as is a timed waiter's publishing before it
    // reads the scale: either it reads the new scale or the wake round
    // finds it.
    if (!g_scale.active.load())
        return 1.0;
    std::lock_guard<std::mutex> l(g_scale.mutex);
    return g_scale.factor;
}

int64_t relative_to_real_ms(int64_t ms) {
    if (ms <= 0)
        return 0;
    const double factor = time_scale();
    if (factor == 1.0)
        return ms;
    // Rounds up so that a wait does not end early: 10 ms at factor 3 becomes 4 real ms, not 3.
    const double real = std::ceil(static_cast<double>(ms) / factor);
    // Just below 2^63; converting a larger double to int64_t would be undefined.
    if (real >= 9.2e18)
        return INT64_MAX;
    return static_cast<int64_t>(real);
}

void seed_rand_for_test(uint32_t seed) {
    // Getting the generator first completes the default seeding, which therefore cannot overwrite
    // this seed later.
    rand_state& r = generator();
    rec_lock l(r.mutex);
    r.mt.seed(seed);
}

}  // namespace tovu
