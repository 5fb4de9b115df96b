// Signals with weakly held listeners: order, changes made during an
// emission (also nested or by a throwing slot), queued calls, and races of
// emission against disconnection and destruction on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/signals.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using namespace tovu;

std::atomic<int> g_listeners{0};

struct listener : slotable_class {
    explicit listener(std::string n, velmora_test::event_recorder* r = nullptr)
        : name(std::move(n)), rec(r) {
        g_listeners.fetch_add(1);
    }
    ~listener() override {
        alive = 0;
        g_listeners.fetch_sub(1);
    }
    void on(int v) {
        EXPECT_EQ(alive.load(), 1);
        calls.fetch_add(1);
        if (rec) rec->add(name, std::to_string(v));
        if (hook) hook(v);
    }
    std::string name;
    velmora_test::event_recorder* rec;
    std::function<void(int)> hook;
    std::atomic<int> alive{1};
    std::atomic<int> calls{0};
};

using handle = refc_obj_ex<listener>;

std::string order(const velmora_test::event_recorder& rec) {
    std::string out;
    for (const auto& e : rec.get()) out += e.what + e.value + " ";
    return out;
}

struct signals : ::testing::Test {
    void TearDown() override { EXPECT_EQ(g_listeners.load(), 0); }
    velmora_test::event_recorder rec;
};

TEST_F(signals, order_and_changes_during_emission) {
    signal1<int> sig;
    sig(0);  // nothing connected: nothing happens
    handle a(new listener("a", &rec)), b(new listener("b", &rec)), c(new listener("c", &rec));
    sig.connect(a, &listener::on);
    sig.connect(b, &listener::on);
    // b, called first, connects c (not called this time) and disconnects a,
    // which this emission still reaches.
    b->hook = [&](int v) {
        if (v != 1) return;
        sig.connect(c, &listener::on);
        sig.disconnect(a);
        EXPECT_EQ(sig.connection_count(), 3);
    };
    sig(1);
    EXPECT_EQ(order(rec), "b1 a1 ");
    EXPECT_EQ(sig.connection_count(), 2);
    EXPECT_EQ(a->signal_count(), 0u);
    sig(2);
    EXPECT_EQ(order(rec), "b1 a1 c2 b2 ");
}

TEST_F(signals, disconnect_of_double_connection_removes_the_newer) {
    signal1<int> sig;
    handle a(new listener("a", &rec));
    sig.connect(a, &listener::on);
    sig.connect(a, &listener::on);
    sig.disconnect(a);
    EXPECT_EQ(sig.connection_count(), 1);
    sig(1);
    EXPECT_EQ(order(rec), "a1 ");
    // The older connection outlives its listener, skipped, until a drop.
    a.reset();
    sig(2);
    EXPECT_EQ(order(rec), "a1 ");
    EXPECT_EQ(sig.connection_count(), 1);
    handle b(new listener("b", &rec));
    sig.connect(b, &listener::on);
    b.reset();  // its drop also takes the dead connection
    EXPECT_EQ(sig.connection_count(), 0);
}

TEST_F(signals, listener_destroyed_while_connected) {
    signal1<int> s1, s2;
    handle a(new listener("a", &rec)), b(new listener("b", &rec));
    s1.connect(a, &listener::on);
    s2.connect(a, &listener::on);
    s1.connect(b, &listener::on);
    EXPECT_EQ(a->signal_count(), 2u);
    a.reset();
    EXPECT_EQ(s1.connection_count(), 1);
    EXPECT_EQ(s2.connection_count(), 0);
    s1(1);
    s2(1);
    EXPECT_EQ(order(rec), "b1 ");
}

// Dropped in its own direct slot: marked during the walk, gone after it.
TEST_F(signals, listener_destroyed_by_its_own_slot) {
    signal1<int> sig;
    handle a(new listener("a", &rec)), b(new listener("b", &rec));
    sig.connect(a, &listener::on);
    sig.connect(b, &listener::on);
    b->hook = [&](int) { b.reset(); };
    sig(1);
    EXPECT_EQ(order(rec), "b1 a1 ");
    EXPECT_EQ(sig.connection_count(), 1);
}

// The owner of the signal goes in a slot: the emission ends normally; the
// record lives on with its listeners, and goes with the last of them.
TEST_F(signals, owner_gone_during_emission_and_signal_dropped_with_listeners) {
    auto sig = std::make_unique<signal1<int>>();
    handle a(new listener("a", &rec)), b(new listener("b", &rec));
    sig->connect(a, &listener::on);
    sig->connect(b, &listener::on);
    refc_obj<signal1<int>::record_type> record = sig->record();
    b->hook = [&](int) { sig.reset(); };
    (*sig)(1);
    EXPECT_EQ(order(rec), "b1 a1 ");
    EXPECT_EQ(record->count(), 2);
    record.reset();
    a.reset();
    EXPECT_EQ(b->signal_count(), 1u);
    b.reset();
}

// An inner emission from a slot finishes nothing of the outer one: the
// connection removed before it still exists (ASan would see its node used
// after free otherwise) and leaves when the outer walk ends.
TEST_F(signals, nested_emission_counts_depth) {
    signal1<int> sig;
    handle a(new listener("a", &rec)), b(new listener("b", &rec)), c(new listener("c", &rec));
    sig.connect(a, &listener::on);
    sig.connect(b, &listener::on);
    sig.connect(c, &listener::on);
    c->hook = [&](int v) {
        if (v != 1) return;
        sig.disconnect(b);
        sig(2);
        EXPECT_EQ(sig.connection_count(), 3);
        EXPECT_EQ(sig.record()->depth(), 1);
    };
    sig(1);
    EXPECT_EQ(order(rec), "c1 c2 b2 a2 b1 a1 ");
    EXPECT_EQ(sig.connection_count(), 2);
    EXPECT_EQ(sig.record()->depth(), 0);
}

// A throwing direct slot ends the emission through the caller; no depth is
// left behind and removals asked for meanwhile are done.
TEST_F(signals, throwing_slot_leaves_no_emission_running) {
    signal1<int> sig;
    handle a(new listener("a", &rec)), b(new listener("b", &rec));
    sig.connect(a, &listener::on);
    sig.connect(b, &listener::on);
    b->hook = [&](int v) {
        if (v != 1) return;
        sig.disconnect(a);
        throw exception::function("slot");
    };
    EXPECT_EQ(velmora_test::error_of([&] { sig(1); }), exception::function("slot").description());
    EXPECT_EQ(order(rec), "b1 ");
    EXPECT_EQ(sig.record()->depth(), 0);
    EXPECT_EQ(sig.connection_count(), 1);
    EXPECT_EQ(a->signal_count(), 0u);
}

TEST_F(signals, copy_listener_appends_clones) {
    signal1<int> sig;
    handle a(new listener("a", &rec)), b(new listener("b", &rec)), c(new listener("c", &rec));
    sig.connect(a, &listener::on);
    sig.connect(b, &listener::on);
    sig.record()->copy_listener(a.get(), c.get());
    sig(1);
    EXPECT_EQ(order(rec), "b1 a1 c1 ");
}

// A queued call holds the listener: it runs after every other handle went,
// and the listener ends with the task, on the executor's thread.
TEST_F(signals, queued_call_keeps_listener_alive) {
    thread_pool pool(1, 1000);
    velmora_test::gate release_worker;
    pcall_(pool.get_executor(), [&] { release_worker.wait(); });
    signal1<int> sig;
    handle a(new listener("a", &rec));
    sig.connect(a, &listener::on, pool.get_executor());
    sig(5);
    a.reset();
    EXPECT_EQ(g_listeners.load(), 1);
    release_worker.open();
    ASSERT_TRUE(rec.wait("a", "5"));
    // The listener goes when the task is deleted, right after its call.
    std::atomic<bool> gone{false};
    velmora_test::gate after;
    pcall_(pool.get_executor(), [&] {
        gone = g_listeners.load() == 0;
        after.open();
    });
    after.wait();
    EXPECT_TRUE(gone.load());
    EXPECT_EQ(sig.connection_count(), 0);
}

// Emitters on several threads against listeners that disconnect, reconnect
// and die on others, with both direct and queued connections, and owners
// dropped by the emitter's last release. Clean means: ASan and TSan report
// nothing and no destroyed listener was called (listener::on checks).
TEST_F(signals, stress_emission_against_disconnect_and_destruction) {
    thread_pool pool(1, 1000);
    constexpr int rounds = 300;
    for (int round = 0; round < rounds; ++round) {
        auto sig = std::make_shared<signal1<int>>();
        std::vector<handle> ls;
        for (int i = 0; i < 6; ++i) {
            ls.emplace_back(new listener("l"));
            sig->connect(ls.back(), &listener::on, i % 2 ? pool.get_executor() : executor());
        }
        std::atomic<int> go{0};
        std::vector<std::thread> threads;
        for (int e = 0; e < 2; ++e)
            threads.emplace_back([sig, &go] {
                go.fetch_add(1);
                while (go.load() < 4) {
                }
                for (int i = 0; i < 20; ++i) (*sig)(i);
            });
        std::vector<handle> first(ls.begin(), ls.begin() + 3), second(ls.begin() + 3, ls.end());
        ls.clear();
        threads.emplace_back([&go, sig, mine = std::move(first)]() mutable {
            go.fetch_add(1);
            while (go.load() < 4) {
            }
            sig->disconnect(mine[0]);
            sig->connect(mine[0], &listener::on);
            mine.clear();  // destruction while others emit
        });
        threads.emplace_back([&go, sig, mine = std::move(second)]() mutable {
            go.fetch_add(1);
            while (go.load() < 4) {
            }
            for (handle& h : mine) sig->disconnect(h);
            mine.clear();
        });
        // The owner's last handle goes with whichever thread ends last.
        sig.reset();
        for (std::thread& t : threads) t.join();
    }
    // One worker runs and releases in posting order: after this call every
    // queued call before it has run and let its listener go.
    pcall_(pool.get_executor(), [] {}).sync(-1, false);
}

}  // namespace
