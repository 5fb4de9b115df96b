// Clocks and the shared pseudo-random generator.
//
// relative_time() is the monotonic millisecond clock every time-out and delay
// is measured on; absolute_time() is wall-clock milliseconds since 1970.
// Start-up calls init_unixtime(), init_rand() and init_timer(); the clocks and
// the generator also set themselves up on first use.
//
// In a plug-in, start-up sets the x_ hooks to the host's operations (runtime
// table slots 4, 5, 12 and 26) and every call forwards to them, so a process
// has one clock and one generator.
#pragma once

#include <time.h>

#include <cstdint>

namespace tovu {

extern __attribute__((visibility("default"))) bool g_has_monotonic;

extern __attribute__((visibility("default"))) int64_t (*x_relative_time)();
extern __attribute__((visibility("default"))) int64_t (*x_absolute_time)();
extern __attribute__((visibility("default"))) int64_t (*x_absolute_system_time)();
extern __attribute__((visibility("default"))) int (*x_rand)();

// Loads time-zone data (unless load_zone is false) and probes the monotonic
// clock (g_has_monotonic).
void init_unixtime(bool load_zone = true);
// Fixes the origin of relative_time(); keeps an origin already set by an
// earlier clock reading, so relative_time() never steps back.
void init_timer();

// Milliseconds since the clock was set up; never decreasing.
int64_t relative_time();
// Wall-clock milliseconds since 1 January 1970 UTC.
int64_t absolute_time();
// absolute_time() from the system clock itself.
int64_t absolute_system_time();

// seconds * 1000.
int64_t to_timer_t(int64_t seconds);
// The clocks in whole seconds (truncated).
int64_t absolute_time_t();
int64_t relative_time_t();

// The monotonic clock; throws "clock_monotonic" when the platform has none.
void clock_monotonic(timespec& ts);
// The wall clock to the microsecond; throws "clock_realtime".
void clock_realtime(timespec& ts);
// Adds ms to ts, keeping tv_nsec within [0, 1e9) by carrying seconds.
void add_ms(timespec& ts, int64_t ms);
// tv_sec * 1e9 + tv_nsec.
int64_t get_ns(const timespec& ts);
// ns / 1e6, truncated.
int64_t get_ms_from_ns(int64_t ns);

// Seeds the generator from the time, processor time, thread id and pid.
void init_rand();
// Whether the generator exists yet (start-up's order test).
bool rand_ready();
// Next MT19937 output shifted right by one: 0 to 2147483647.
int rand();

// --- Test tooling only; production never calls these. ---

// Runs relative_time() factor times as fast as real time from now on
// (factor > 0, else throws "set_time_scale_for_test"). The clock continues
// from its current value, so it never steps back. Timed waits and the
// scheduler measure on relative_time() and follow each change, waits already
// under way included.
void set_time_scale_for_test(double factor);
// The current factor (1 when never set).
double time_scale();
// Real milliseconds that ms of relative_time() take at the current scale
// (rounded up, so a timed wait never wakes before its time).
int64_t relative_to_real_ms(int64_t ms);

// Reseeds the generator with the standard MT19937 initialisation.
void seed_rand_for_test(uint32_t seed);

}  // namespace tovu
