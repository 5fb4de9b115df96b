#include "tovu-rpt/clocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(Rand, EqualsTheStandardTwisterShiftedByOne) {
    for (uint32_t seed : {0u, 1u, 5489u, 0x7fffffffu, 0xffffffffu, 20240521u}) {
        tovu::seed_rand_for_test(seed);
        std::mt19937 reference(seed);
        for (int i = 0; i < 10000; ++i) {
            const int expected = static_cast<int>(reference() >> 1);
            const int got = tovu::rand();
            ASSERT_EQ(got, expected) << "seed " << seed << " draw " << i;
        }
    }
    // Known value: the 10,000th output of the default seed is 4123659995.
    tovu::seed_rand_for_test(5489);
    int last = 0;
    for (int i = 0; i < 10000; ++i)
        last = tovu::rand();
    EXPECT_EQ(last, static_cast<int>(4123659995u >> 1));
}

TEST(Rand, ConcurrentDrawsShareOneSequence) {
    // Every draw of the shared stream goes to exactly one caller.
    tovu::seed_rand_for_test(99);
    constexpr int threads = 4, per_thread = 5000;
    std::vector<std::vector<int>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                drawn[t].push_back(tovu::rand());
        });
    for (auto& w : workers)
        w.join();
    std::vector<int> all;
    for (auto& d : drawn)
        all.insert(all.end(), d.begin(), d.end());
    std::mt19937 reference(99);
    std::vector<int> expected;
    for (int i = 0; i < threads * per_thread; ++i)
        expected.push_back(static_cast<int>(reference() >> 1));
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
}

TEST(Rand, InitSeedsAUsableGenerator) {
    tovu::init_rand();
    int distinct = 0, previous = -1;
    for (int i = 0; i < 100; ++i) {
        const int v = tovu::rand();
        ASSERT_GE(v, 0);
        distinct += v != previous;
        previous = v;
    }
    EXPECT_GT(distinct, 90);
}

int64_t host_relative() { return 111; }
int64_t host_absolute() { return 222; }
int64_t host_system() { return 333; }
int host_rand() { return 7; }

TEST(Clocks, ForwardToHostHooks) {
    tovu::x_relative_time = host_relative;
    tovu::x_absolute_system_time = host_system;
    tovu::x_rand = host_rand;
    EXPECT_EQ(tovu::relative_time(), 111);
    EXPECT_EQ(tovu::absolute_system_time(), 333);
    EXPECT_EQ(tovu::absolute_time(), 333) << "goes through absolute_system_time";
    tovu::x_absolute_time = host_absolute;
    EXPECT_EQ(tovu::absolute_time(), 222);
    EXPECT_EQ(tovu::rand(), 7);
    tovu::x_relative_time = nullptr;
    tovu::x_absolute_time = nullptr;
    tovu::x_absolute_system_time = nullptr;
    tovu::x_rand = nullptr;
    EXPECT_NE(tovu::absolute_time(), 333);
}

TEST(Clocks, RelativeTimeIsMonotonicMilliseconds) {
    tovu::init_unixtime();
    EXPECT_TRUE(tovu::g_has_monotonic);
    const int64_t first = tovu::relative_time();
    tovu::init_timer();  // keeps the origin once the clock has been read
    int64_t previous = tovu::relative_time();
    EXPECT_GE(previous, first);
    for (int i = 0; i < 100000; ++i) {
        const int64_t now = tovu::relative_time();
        ASSERT_GE(now, previous);
        previous = now;
    }
    const int64_t before = tovu::relative_time();
    std::this_thread::sleep_for(50ms);
    EXPECT_GE(tovu::relative_time() - before, 49);
    EXPECT_EQ(tovu::relative_time_t(), tovu::relative_time() / 1000);
}

TEST(Clocks, AbsoluteTimeIsTheWallClock) {
    const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    EXPECT_NEAR(static_cast<double>(tovu::absolute_time()), static_cast<double>(wall), 1000);
    EXPECT_NEAR(static_cast<double>(tovu::absolute_time_t()), static_cast<double>(time(nullptr)), 1);
    timespec ts;
    tovu::clock_realtime(ts);
    EXPECT_EQ(ts.tv_nsec % 1000, 0) << "microsecond resolution";
    EXPECT_GE(ts.tv_nsec, 0);
    EXPECT_LT(ts.tv_nsec, 1000000000);
    EXPECT_EQ(tovu::to_timer_t(90), 90000);
}

TEST(Clocks, TimespecArithmetic) {
    struct Case {
        time_t sec;
        long nsec;
        int64_t ms;
        time_t want_sec;
        long want_nsec;
    };
    const Case cases[] = {
        {10, 999000000, 1500, 12, 499000000},
        {10, 0, 0, 10, 0},
        {10, 500000000, 500, 11, 0},
        {10, 0, 999, 10, 999000000},
        {10, 0, -1, 9, 999000000},
        {10, 200000000, -1700, 8, 500000000},
        {0, 999999999, 1, 1, 999999},
        {5, 0, 86400000LL * 365, 5 + 86400LL * 365, 0},
    };
    for (const Case& c : cases) {
        timespec ts{c.sec, c.nsec};
        tovu::add_ms(ts, c.ms);
        EXPECT_EQ(ts.tv_sec, c.want_sec) << c.sec << "s " << c.nsec << "ns + " << c.ms;
        EXPECT_EQ(ts.tv_nsec, c.want_nsec) << c.sec << "s " << c.nsec << "ns + " << c.ms;
    }
    EXPECT_EQ(tovu::get_ns(timespec{3, 250}), 3000000250LL);
    EXPECT_EQ(tovu::get_ms_from_ns(1999999), 1);
    EXPECT_EQ(tovu::get_ms_from_ns(-1999999), -1);
}

TEST(Clocks, TestTimeScale) {
    EXPECT_THROW(tovu::set_time_scale_for_test(0), tovu::exception);
    EXPECT_THROW(tovu::set_time_scale_for_test(-2), tovu::exception);
    EXPECT_THROW(tovu::set_time_scale_for_test(std::numeric_limits<double>::quiet_NaN()),
                 tovu::exception);

    const int64_t before = tovu::relative_time();
    velmora_test::scoped_time_scale time_scale(50);
    EXPECT_EQ(tovu::time_scale(), 50);
    EXPECT_EQ(tovu::relative_to_real_ms(1000), 20);
    EXPECT_EQ(tovu::relative_to_real_ms(1), 1) << "rounded up";
    EXPECT_EQ(tovu::relative_to_real_ms(0), 0);
    std::this_thread::sleep_for(40ms);
    const int64_t fast = tovu::relative_time();
    EXPECT_GE(fast - before, 1900);

    // Slowing down again continues from the scaled value.
    time_scale.set(1);
    EXPECT_GE(tovu::relative_time(), fast);
    EXPECT_EQ(tovu::relative_to_real_ms(1000), 1000);
    time_scale.set(3);
    EXPECT_EQ(tovu::relative_to_real_ms(10), 4);
    time_scale.set(1);
}

}  // namespace
