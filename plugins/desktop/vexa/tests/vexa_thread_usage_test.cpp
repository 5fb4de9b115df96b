/*
 * Checks the processor shares first with a fake clock and record source, so that times and shares
 * are exact, then with real kernel records around a busy loop. The fakes share g_now, which the
 * first test advances by hand, and g_taken, which shows whether a call took a new record. The
 * second test also gives difference() mismatched, reversed and very large records.
 */
#include "plugins/desktop/vexa/thread_usage.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tovu-rpt/tests/test_support.h"

using tovu::thread_usage_monitor;
using vexa::process_time_record;

namespace {

int64_t g_now = 0;
int64_t fake_clock() { return g_now; }
int g_taken = 0;
// A thread busy all the time: 3 ms system and 9 ms user per 10 ms of wall.
process_time_record fake_take(bool) {
    ++g_taken;
    process_time_record r;
    r.wall = uint64_t(g_now) * 1000;
    r.system = uint64_t(g_now) * 300;
    r.user = uint64_t(g_now) * 900;
    return r;
}

}  // namespace

TEST(ThreadUsage, WindowSamplingAndShares) {
    g_now = 1000;
    g_taken = 0;
    thread_usage_monitor m(500, true);
    m.clock = &fake_clock;
    m.take = &fake_take;
    double sys = -1, usr = -1;
    EXPECT_FALSE(m.sample(sys, usr, false));
    EXPECT_EQ(g_taken, 1);
    g_now += 10;
    EXPECT_FALSE(m.sample(sys, usr, false));  // within 20 ms: no new record
    EXPECT_EQ(g_taken, 1);
    g_now += 20;
    EXPECT_FALSE(m.sample(sys, usr, false));  // 30 ms of history
    EXPECT_EQ(m.samples(), 2u);
    for (int i = 0; i < 30; ++i) {
        g_now += 30;
        m.sample(sys, usr, false);
    }
    // The clock stands at 1930, so the 500 ms window is measured from the record at 1420: 153 ms
    // system and 459 ms user over 510 ms of wall, which difference() raises to 612. That gives
    // 0.25 and 0.75.
    ASSERT_TRUE(m.sample(sys, usr, false) || (g_now += 30, m.sample(sys, usr, false)));
    // More processor time than wall time: the shares add up to 1.
    EXPECT_NEAR(sys + usr, 1.0, 1e-9);
    EXPECT_NEAR(sys, 0.25, 1e-9);
    // 18 records remain, 1420 to 1930 in steps of 30; the bound is 16 + 3 = 19.
    EXPECT_LE(m.samples(), 500u / 30 + 3);
}

TEST(ThreadUsage, RealRecordsAndDifferences) {
    process_time_record a = process_time_record::take(true);
    volatile uint64_t x = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
    while (std::chrono::steady_clock::now() < end)
        x = x + 1;
    process_time_record b = process_time_record::take(true);
    uint64_t sys, usr, wall;
    process_time_record::difference(a, b, false, sys, usr, wall);
    EXPECT_GE(wall, 50000u);
    EXPECT_GT(sys + usr, 0u);
    EXPECT_LE(sys + usr, wall);
    process_time_record p = process_time_record::take(false);
    process_time_record::difference(a, p, false, sys, usr, wall);
    EXPECT_EQ(wall, 0u);  // different kinds
    process_time_record::difference(b, a, false, sys, usr, wall);
    EXPECT_EQ(wall, 0u);  // time went backwards
    // Large thread times stay exact.
    process_time_record big1, big2;
    big1.wall = 1;
    big2.wall = 3000000000ull * 1000000;
    // 2200000007 is past the signed 32-bit limit of 2147483647, so narrowing on the way would
    // show.
    big2.user = 2200ull * 1000000 + 7;
    process_time_record::difference(big1, big2, false, sys, usr, wall);
    EXPECT_EQ(usr, 2200000007ull);
}
