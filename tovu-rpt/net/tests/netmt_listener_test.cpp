#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "tovu-rpt/log.h"
#include "tovu-rpt/net/tests/net_support.h"

using namespace net_test;

namespace {

velmora_test::netbuf_start g_netbuf;

// Woken by each call a sink or task of these tests records.
// Never destroyed: a listener's thread may still notify it while the
// process ends.
velmora_test::waiter& changes = *new velmora_test::waiter;

// Runs f on the listener's poll thread and waits for it.
void on_thread(const refc_obj<i_socket_event_listener>& l, std::function<void()> f) {
    struct task {
        std::function<void()> f;
        semaphore* done;
        void run() {
            f();
            done->post();
        }
    };
    semaphore done(2147483647, 0);
    l->execute(runnable_f<task>::make(new task{std::move(f), &done}));
    done.wait();
}

// A pipe whose read end is registered; the sink records its calls.
struct pipe_sink : i_socket_event_listener::i_sink {
    explicit pipe_sink(int id, std::vector<int>* order, std::mutex* m) : id(id), order(order), m(m) {
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    }
    ~pipe_sink() override {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void socket_event() override {
        {
            std::lock_guard<std::mutex> l(*m);
            order->push_back(id);
            if (on_event) on_event();
        }
        changes.notify();
    }
    void listener_failed(const exception& e) override {
        {
            std::lock_guard<std::mutex> l(*m);
            failure = e.description();
        }
        changes.notify();
    }
    int id;
    int fds[2];
    std::vector<int>* order;
    std::mutex* m;
    std::function<void()> on_event;
    std::string failure;
    refc_obj<i_socket_event_listener::i_registration> reg;
};

TEST(socket_event_listener, ready_descriptors_are_served_in_shuffled_order) {
    auto l = i_socket_event_listener::create();
    std::vector<int> order;
    std::mutex m;
    refc_obj<pipe_sink> a(new pipe_sink(1, &order, &m)), b(new pipe_sink(2, &order, &m));
    ::write(a->fds[1], "x", 1);
    ::write(b->fds[1], "x", 1);
    // Both stay readable, so every round serves both.
    on_thread(l, [&] {
        a->reg = l->listen(a, a->fds[0], listen_read);
        b->reg = l->listen(b, b->fds[0], listen_read);
    });
    ASSERT_TRUE(changes.wait([&] {
        std::lock_guard<std::mutex> g(m);
        return order.size() >= 400;
    }));
    on_thread(l, [&] {
        a->reg.reset();
        b->reg.reset();
    });
    std::lock_guard<std::mutex> g(m);
    std::set<std::pair<int, int>> firsts;
    for (size_t i = 0; i + 1 < 400; i += 2) firsts.insert({order[i], order[i + 1]});
    EXPECT_TRUE(firsts.count({1, 2}));
    EXPECT_TRUE(firsts.count({2, 1}));
}

TEST(socket_event_listener, registration_rules_on_the_poll_thread) {
    auto l = i_socket_event_listener::create();
    std::vector<int> order;
    std::mutex m;
    refc_obj<pipe_sink> a(new pipe_sink(1, &order, &m)), b(new pipe_sink(2, &order, &m)),
        c(new pipe_sink(3, &order, &m));
    std::string second;
    on_thread(l, [&] {
        a->reg = l->listen(a, a->fds[0], listen_read);
        second = velmora_test::error_of([&] { l->listen(b, a->fds[0], listen_read); });
        b->reg = l->listen(b, b->fds[0], listen_read);
        c->reg = l->listen(c, c->fds[0], listen_read);
        a->reg.reset();  // swap-remove: c's entry moves into a's place
        // Whichever of b and c runs first unregisters the other: the other
        // is not called in that round, and never after.
        b->on_event = [&] { c->reg.reset(); };
        c->on_event = [&] { b->reg.reset(); };
    });
    EXPECT_EQ(second, ":Error in 'listen'");
    ::write(b->fds[1], "x", 1);
    ::write(c->fds[1], "x", 1);
    ASSERT_TRUE(changes.wait([&] {
        std::lock_guard<std::mutex> g(m);
        return !order.empty();
    }));
    semaphore pause(1, 0);
    pause.wait_ms(200);
    on_thread(l, [&] {
        b->on_event = nullptr;
        c->on_event = nullptr;
        b->reg.reset();
        c->reg.reset();
    });
    std::lock_guard<std::mutex> g(m);
    ASSERT_FALSE(order.empty());
    for (int id : order) EXPECT_EQ(id, order[0]);
}

TEST(socket_event_listener, work_posted_from_the_poll_thread_runs_without_a_wake) {
    auto l = i_socket_event_listener::create();
    std::atomic<int> ran{0};
    struct inner {
        std::atomic<int>* ran;
        void run() {
            ++*ran;
            changes.notify();
        }
    };
    on_thread(l, [&] { l->execute(runnable_f<inner>::make(new inner{&ran})); });
    EXPECT_TRUE(changes.wait([&] { return ran.load() == 1; }));
}

// Work that never lets the queue run dry, as a steady stream of sends does,
// must not keep the thread from its sockets.
TEST(socket_event_listener, a_queue_that_never_empties_does_not_starve_the_sockets) {
    auto l = i_socket_event_listener::create();
    std::vector<int> order;
    std::mutex m;
    refc_obj<pipe_sink> a(new pipe_sink(1, &order, &m));
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    struct chain {
        refc_obj<i_socket_event_listener> l;
        std::atomic<bool>* stop;
        std::atomic<long>* rounds;
        void run() {
            ++*rounds;
            if (!stop->load()) l->execute(runnable_f<chain>::make(new chain{l, stop, rounds}));
        }
    };
    on_thread(l, [&] {
        a->reg = l->listen(a, a->fds[0], listen_read);
        l->execute(runnable_f<chain>::make(new chain{l, &stop, &rounds}));
    });
    ::write(a->fds[1], "x", 1);
    EXPECT_TRUE(changes.wait([&] {
        std::lock_guard<std::mutex> g(m);
        return !order.empty();
    }));
    EXPECT_GT(rounds.load(), 0);
    stop.store(true);
    on_thread(l, [&] { a->reg.reset(); });
}

// A poll that fails once with EINVAL, then behaves.
std::atomic<int> g_poll_failures{0};
int failing_poll(struct pollfd* fds, unsigned long n, int timeout) {
    if (n > 1 && g_poll_failures.fetch_sub(1) > 0) {
        errno = EINVAL;
        return -1;
    }
    return ::poll(fds, n, timeout);
}

TEST(socket_event_listener, a_failed_poll_fails_its_sockets_logs_and_keeps_serving) {
    log_capture log;
    auto l = i_socket_event_listener::create();
    std::vector<int> order;
    std::mutex m;
    refc_obj<pipe_sink> a(new pipe_sink(1, &order, &m));
    on_thread(l, [&] { a->reg = l->listen(a, a->fds[0], listen_read); });
    g_poll_failures = 1;
    set_listener_poll_for_test(&failing_poll);
    ::write(a->fds[1], "x", 1);  // wakes nothing by itself: post to force a round
    on_thread(l, [] {});
    ASSERT_TRUE(changes.wait([&] {
        std::lock_guard<std::mutex> g(m);
        return !a->failure.empty();
    }));
    set_listener_poll_for_test(nullptr);
    EXPECT_EQ(a->failure.rfind(":Error from 'poll' (called in 'run'): 22", 0), 0u) << a->failure;
    // The listener still runs posted work and takes new registrations.
    std::atomic<int> ran{0};
    on_thread(l, [&] {
        ++ran;
        a->reg.reset();
        a->reg = l->listen(a, a->fds[0], listen_read);
    });
    EXPECT_EQ(ran.load(), 1);
    ASSERT_TRUE(changes.wait([&] {
        std::lock_guard<std::mutex> g(m);
        return !order.empty();
    }));
    on_thread(l, [&] { a->reg.reset(); });
    EXPECT_NE(log.text().find("poll failed: :Error from 'poll'"), std::string::npos)
        << log.text();
}

TEST(socket_event_listener, tcp_socket_of_a_failed_poll_is_told_broken) {
    refc_obj<stream_sink> at_client(new stream_sink()), at_server(new stream_sink());
    transport_pair p(at_client, at_server);
    g_poll_failures = 1;
    set_listener_poll_for_test(&failing_poll);
    // Wake the client's poll thread so that it polls (and fails) once.
    netbuf b = netbuf::from_string("x");
    p.client->send(b);
    // The first poll thread to wait again fails: the client's, or the
    // server's once the byte arrives. Its socket is closed, so the other
    // end hears the close.
    ASSERT_TRUE(at_client->wait_broken());
    ASSERT_TRUE(at_server->wait_broken());
    set_listener_poll_for_test(nullptr);
    const std::string c = at_client->broken_texts()[0], s = at_server->broken_texts()[0];
    EXPECT_TRUE(c.rfind(":Error from 'poll'", 0) == 0 || s.rfind(":Error from 'poll'", 0) == 0)
        << c << " / " << s;
}

TEST(socket_event_listener, listen_modes) {
    EXPECT_EQ(listen_mode_events(listen_read), POLLIN);
    EXPECT_EQ(listen_mode_events(listen_read_write), POLLIN | POLLOUT);
    EXPECT_EQ(listen_mode_events(listen_write), POLLOUT);
    EXPECT_EQ(listen_mode_events(listen_idle), POLLERR);
    EXPECT_EQ(listen_mode_events(listen_connect), POLLOUT);
    EXPECT_EQ(listen_mode_events(listen_readable), POLLIN);
    EXPECT_EQ(listen_mode_events(17), 0);
}

}  // namespace
