#include "tovu-rpt/net/netmt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/net/tests/conn_fixture.h"
#include "tovu-rpt/tests/test_support.h"


namespace {

using namespace tovu;
using conn_test::token;

velmora_test::netbuf_start g_netbuf;

// Woken by each event a sink or fake transport of these tests records.
// Never destroyed: a worker may still notify it while the process ends.
velmora_test::waiter& changes = *new velmora_test::waiter;

TEST(netmt_queue, push_pop_tokens_and_totals) {
    std::vector<int> released;
    refc_obj<i_netmt_queue> q = i_netmt_queue::create();
    netbuf a = netbuf::from_string("abc"), b = netbuf::from_string("de"), empty;
    netmt_packet_handled ta = token(&released, 1), none;
    q->push(a, ta, true);
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(ta.empty());
    q->push(b, none, false);
    q->push(empty, none, true);
    EXPECT_EQ(q->bytes(), 5);

    netbuf out = netbuf::from_string("old");
    netmt_packet_handled held = token(&released, 9);
    ASSERT_TRUE(q->pop(out, held, false));  // "de", pushed without token
    EXPECT_EQ(out.to_string(), "de");
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(released, std::vector<int>{9});
    ASSERT_TRUE(q->pop(out, held, false));
    EXPECT_EQ(out.to_string(), "abc");
    EXPECT_FALSE(held.empty());
    held.reset();
    EXPECT_EQ(released, (std::vector<int>{9, 1}));
    ASSERT_TRUE(q->pop(out, held, true));
    EXPECT_EQ(q->bytes(), 0);
    EXPECT_FALSE(q->not_empty());
    out = netbuf::from_string("kept");
    EXPECT_FALSE(q->pop(out, held, true));
    EXPECT_EQ(out.to_string(), "kept");
}

TEST(netmt_join, releases_all_in_order) {
    std::vector<int> released;
    {
        refc_obj<i_netmt_join_packet_handled> j = i_netmt_join_packet_handled::create();
        netmt_packet_handled none;
        j->add(none);
        for (int i = 1; i <= 3; ++i) {
            netmt_packet_handled t = token(&released, i);
            j->add(t);
            EXPECT_TRUE(t.empty());
        }
        netmt_packet_handled merged = netmt_packet_handled::of(j.get());
        j.reset();
        EXPECT_TRUE(released.empty());
    }
    EXPECT_EQ(released, (std::vector<int>{1, 2, 3}));
}

struct fake_transport : i_netmt_transport {
    explicit fake_transport(bool throws) : throws(throws) {}
    void ioctl(const std::string& name, std::string& value) override {
        if (throws || !netmt_implement_ioctl_own_thread(name, value)) throw exception("ioctl");
    }
    void send(netbuf&, netmt_packet_handled&) override {}
    void close() override {
        ++closes;
        changes.notify();
    }
    tovu::executor executor() override { return tovu::executor::immediate; }
    bool throws;
    std::atomic<int> closes{0};
};

TEST(netmt_ioctl, own_thread) {
    std::string v = "text";
    EXPECT_TRUE(netmt_implement_ioctl_own_thread("own_thread", v));
    EXPECT_EQ(v, "1");
    v = "x";
    EXPECT_FALSE(netmt_implement_ioctl_own_thread("tcpip::tcp", v));
    EXPECT_EQ(v, "x");
    EXPECT_FALSE(netmt_ioctl_own_thread(refc_obj<i_netmt_transport>()));
    EXPECT_FALSE(netmt_ioctl_own_thread(refc_obj<i_netmt_transport>(new fake_transport(true))));
    EXPECT_TRUE(netmt_ioctl_own_thread(refc_obj<i_netmt_transport>(new fake_transport(false))));
}

// Records events; runs them on a queued executor over the scheduler pool.
struct recording_sink : i_netmt_executor_sink {
    recording_sink() : queue(scheduler_pool()) {}
    tovu::executor executor() override { return queue.get_executor(); }
    void broken(const exception& e) override { push("broken:" + e.description()); }
    void received(netbuf& buf, netmt_packet_handled&) override { push("data:" + buf.to_string()); }
    void queue_empty() override { push("empty"); }
    void push(const std::string& s) {
        events.add(s);
        changes.notify();
    }
    std::vector<std::string> get() { return events.get(); }
    queued_executor queue;
    velmora_test::journal events;
};

TEST(netmt_forward, events_in_order_token_held_until_run_nothing_after_broken) {
    std::vector<int> released;
    refc_obj<recording_sink> target(new recording_sink());
    refc_obj<i_netmt_sink> fwd = target->forward_to_executor();
    for (int i = 0; i < 50; ++i) {
        netbuf b = netbuf::from_string(std::to_string(i));
        netmt_packet_handled t;
        fwd->received(b, t);
    }
    fwd->queue_empty();
    fwd->broken(exception("disconnect"));
    netbuf late = netbuf::from_string("late");
    netmt_packet_handled lt = token(&released, 7);
    fwd->received(late, lt);
    EXPECT_FALSE(lt.empty());  // not taken: the caller releases it
    lt.reset();
    EXPECT_EQ(released, std::vector<int>{7});
    ASSERT_TRUE(changes.wait([&] { return target->get().size() == 52; }));
    auto ev = target->get();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ev[i], "data:" + std::to_string(i));
    EXPECT_EQ(ev[50], "empty");
    EXPECT_EQ(ev[51], "broken:disconnect");
}

// The result a connect sink got.
struct result_sink : i_netmt_connect_sink {
    void accept(refc_obj<i_netmt_transport>, refc_obj<i_netmt_sink>&) override { ++accepts; }
    void failed(const exception& e) override {
        {
            std::lock_guard<std::mutex> l(m);
            failures.push_back(e.description());
        }
        changes.notify();
    }
    std::atomic<int> accepts{0};
    std::mutex m;
    std::vector<std::string> failures;
    size_t failure_count() {
        std::lock_guard<std::mutex> l(m);
        return failures.size();
    }
};

TEST(netmt_timeout, accept_first_then_time_out_first_then_late_connection_closed) {
    {
        refc_obj<result_sink> r(new result_sink());
        auto t = create_netmt_connect_timeout(scheduler_pool(), r, 200);
        refc_obj<fake_transport> tr(new fake_transport(false));
        refc_obj<i_netmt_sink> s;
        t->accept(tr, s);
        semaphore wait(1, 0);
        wait.wait_ms(400);
        EXPECT_EQ(r->accepts.load(), 1);
        EXPECT_EQ(r->failure_count(), 0u);
    }
    for (int64_t ms : {int64_t(0), int64_t(-5), int64_t(50)}) {
        refc_obj<result_sink> r(new result_sink());
        auto t = create_netmt_connect_timeout(scheduler_pool(), r, ms);
        ASSERT_TRUE(changes.wait([&] { return r->failure_count() == 1; }));
        EXPECT_EQ(r->failures[0], "connection timeout");
        refc_obj<fake_transport> tr(new fake_transport(false));
        refc_obj<i_netmt_sink> s;
        t->accept(tr, s);
        EXPECT_EQ(tr->closes, 1);
        EXPECT_FALSE(s.bool_test());
        EXPECT_EQ(r->accepts.load(), 0);
    }
}

TEST(netmt_timeout, wrapped_arms_only_at_raw_accept) {
    refc_obj<result_sink> r(new result_sink());
    refc_obj<i_netmt_connect_sink_frontend> front;
    refc_obj<i_netmt_connect_sink> upper =
        create_netmt_connect_timeout_wrapped(front, scheduler_pool(), r, 50);
    // The "higher layer" is a sink that never answers upper.
    refc_obj<result_sink> layer(new result_sink());
    refc_obj<i_netmt_connect_sink> raw = front->wrap(layer);
    semaphore wait(1, 0);
    wait.wait_ms(200);
    EXPECT_EQ(r->failure_count(), 0u);  // not armed yet
    refc_obj<i_netmt_sink> s;
    refc_obj<fake_transport> connection(new fake_transport(false));
    raw->accept(connection, s);
    EXPECT_EQ(layer->accepts.load(), 1);
    ASSERT_TRUE(changes.wait([&] { return r->failure_count() == 1; }));
    EXPECT_EQ(r->failures[0], "connection timeout");
    // The layer never answered: its raw connection is closed with the time-out.
    EXPECT_TRUE(changes.wait([&] { return connection->closes == 1; }));
}

struct throwing_settings : i_netmt_connection_settings {
    void apply(const refc_obj<i_netmt_transport>&) override {
        ++applied;
        throw exception("apply");
    }
    int applied = 0;
};

TEST(netmt_filter, empty_settings_is_identity_and_apply_failure_still_accepts) {
    refc_obj<result_sink> r(new result_sink());
    refc_obj<i_netmt_connect_sink> rs(r.get());
    EXPECT_EQ(i_netmt_connection_settings::create_netmt_connect_sink_filter(rs, {}).get(), rs.get());
    refc_obj<throwing_settings> settings(new throwing_settings());
    auto f = i_netmt_connection_settings::create_netmt_connect_sink_filter(rs, settings);
    refc_obj<i_netmt_sink> s;
    f->accept(refc_obj<i_netmt_transport>(new fake_transport(false)), s);
    EXPECT_EQ(settings->applied, 1);
    EXPECT_EQ(r->accepts.load(), 1);
}

}  // namespace
