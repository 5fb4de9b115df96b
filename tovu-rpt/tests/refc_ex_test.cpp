// Weak and strong handles of counted objects, including the race of a weak
// lock against the last release on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/refc_ex.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/timer.h"

namespace {

using namespace tovu;

std::atomic<int> g_live{0};
const std::string get_error = exception::function("get").description();

struct probe : refc_obj_class_ex {
    probe() { g_live.fetch_add(1); }
    ~probe() override {
        // A lock made while a derived destructor runs already yields nothing.
        seen_in_destructor = refc_obj_ex_weak<probe>(this).lock().bool_test();
        alive = 0;
        g_live.fetch_sub(1);
    }
    void touch() { EXPECT_EQ(alive.load(), 1); }
    std::atomic<int> alive{1};
    static inline std::atomic<bool> seen_in_destructor{false};
};

TEST(refc_ex, strong_weak_lifecycle) {
    refc_obj_ex_weak<probe> weak;
    {
        refc_obj_ex<probe> a(new probe);
        EXPECT_EQ(a->m_refc.count(), 1);
        refc_obj_ex<probe> b = a;
        b = b;  // self-assignment keeps the reference
        EXPECT_EQ(a->m_refc.count(), 2);
        weak = refc_obj_ex_weak<probe>(a);
        refc_obj_ex<probe> locked = weak.lock();
        EXPECT_EQ(locked.get(), a.get());
        EXPECT_EQ(a->m_refc.count(), 3);
    }
    EXPECT_EQ(g_live.load(), 0);
    EXPECT_FALSE(probe::seen_in_destructor.load());
    // The record outlives the object while a weak handle holds it.
    EXPECT_TRUE(weak.bool_test());
    EXPECT_FALSE(weak.lock().bool_test());
    refc_obj_ex_weak<probe> copy = weak;
    EXPECT_FALSE(copy.lock().bool_test());
}

TEST(refc_ex, empty_handles) {
    refc_obj_ex<probe> empty;
    refc_obj_ex<probe> copy = empty;
    EXPECT_FALSE(copy.bool_test());
    EXPECT_EQ(velmora_test::error_of([&] { empty.get(); }), get_error);
    EXPECT_FALSE(refc_obj_ex_weak<probe>(empty).lock().bool_test());
    EXPECT_FALSE(refc_obj_ex_weak<probe>().lock().bool_test());
    EXPECT_FALSE(refc_obj_ex_weak<probe>(static_cast<probe*>(nullptr)).bool_test());
}

// A bound call holds its target; one on an empty handle fails with "get".
TEST(refc_ex, bound_calls) {
    refc_obj_ex<probe> p(new probe);
    fut<int> done = pcallm_(executor::immediate, p, &probe::touch);
    EXPECT_EQ(done.get(), 1);
    fut<int> failed = pcallm_(executor::immediate, refc_obj_ex<probe>(), &probe::touch);
    ASSERT_NE(failed.try_exception(), nullptr);
    EXPECT_EQ(failed.try_exception()->description(), get_error);
}

// A delayed check bound to a weak handle does not hold the object; fired
// after its end it does nothing.
TEST(refc_ex, delayed_weak_check) {
    velmora_test::scoped_time_scale fast(1000);
    std::atomic<int> hits{0};
    refc_obj_ex<probe> p(new probe);
    auto check = [&hits](refc_obj_ex_weak<probe>& w, int generation, int) {
        w.lock().get()->touch();
        hits.fetch_add(generation);
    };
    fut<int> pending = pcall_(executor::immediate, check, refc_obj_ex_weak<probe>(p), 7,
                              ptimer(relative_time() + 10000));
    p.reset();
    EXPECT_EQ(g_live.load(), 0);
    EXPECT_EQ(velmora_test::error_of([&] { pending.sync(-1, false); }), get_error);
    EXPECT_EQ(hits.load(), 0);
}

// Locks racing the last release: each either gets a live object, which
// lives until that handle goes, or nothing. ASan and TSan watch the rest.
TEST(refc_ex, lock_races_last_release) {
    constexpr int rounds = 2000;
    for (int round = 0; round < rounds; ++round) {
        refc_obj_ex<probe> owner(new probe);
        refc_obj_ex_weak<probe> weak(owner);
        std::atomic<int> go{0};
        std::vector<std::thread> lockers;
        for (int t = 0; t < 3; ++t)
            lockers.emplace_back([&] {
                go.fetch_add(1);
                while (go.load() < 4) {
                }
                for (int i = 0; i < 4; ++i)
                    if (refc_obj_ex<probe> got = weak.lock()) got->touch();
            });
        go.fetch_add(1);
        while (go.load() < 4) {
        }
        owner.reset();
        for (std::thread& t : lockers) t.join();
        ASSERT_EQ(g_live.load(), 0);
        ASSERT_FALSE(weak.lock().bool_test());
    }
}

// Strong copies and releases from many threads on one object.
TEST(refc_ex, concurrent_copies) {
    refc_obj_ex<probe> shared(new probe);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                refc_obj_ex<probe> c = shared;
                refc_obj_ex<probe> d;
                d = c;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(shared->m_refc.count(), 1);
}

}  // namespace
