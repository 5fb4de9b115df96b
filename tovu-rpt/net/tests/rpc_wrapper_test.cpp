/*
 * Tests an rpcWrapper by playing both of its neighbours, and then an rpc_call on its own with
 * binary ids. The fixture sets the wrapper between a recording sink above and a capturing
 * transport below; feed hands it a packet as the peer would, and packets takes what it wrote since
 * the last look. A text packet is a first line, a newline and the payload: a call's line holds its
 * id, an answer's holds "result" and the id.
 */
#include "tovu-rpt/net/rpc_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/net/tests/conn_fixture.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using namespace tovu;
using conn_test::capture_transport;
using velmora_test::error_of;
using velmora_test::hex;

velmora_test::netbuf_start g_netbuf;

// Answers by answer_with: empty drops the reply object unsent, "twice" sends two answers and keeps
// the second one's error, and other text is sent as it is.
struct call_sink : rpcWrapperSink {
    void func(const netbuf& payload, object<reply> answer) override {
        calls.push_back(payload.to_string());
        if (answer_with == "twice") {
            answer->send(netbuf::from_string("one"));
            second_error = error_of([&] { answer->send(netbuf::from_string("two")); });
        } else if (!answer_with.empty()) {
            answer->send(netbuf::from_string(answer_with));
        }
    }
    void broken() override { ++broken_calls; }
    void ping_reply() override { ++pings; }
    std::vector<std::string> calls;
    std::string answer_with;
    std::string second_error;
    int broken_calls = 0;
    std::atomic<int> pings{0};
};

struct rpc_fixture : ::testing::Test {
    void SetUp() override {
        sink = object<call_sink>(new call_sink);
        below = object<capture_transport>(new capture_transport);
        rpc = object<rpcWrapper>(new rpcWrapper(object<rptTransport>(below.get()), object<rpcWrapperSink>(sink.get())));
        below->set_sink(object<rptTransportSink>(rpc.get()));
    }
    void TearDown() override { below->set_sink(object<rptTransportSink>()); }
    void feed(const std::string& s) { rpc->received(netbuf::from_string(s)); }
    std::vector<std::string> packets() {
        std::vector<std::string> p;
        p.swap(below->packets);
        return p;
    }
    object<call_sink> sink;
    object<capture_transport> below;
    object<rpcWrapper> rpc;
};

TEST_F(rpc_fixture, calls_are_numbered_and_answered) {
    auto first = rpc->async_call(netbuf::from_string("a"));
    auto second = rpc->async_call(netbuf::from_string("bc"));
    EXPECT_EQ(packets(), (std::vector<std::string>{"1\na", "2\nbc"}));
    feed("result 2\nsecond");
    feed("result 1\nfirst");
    EXPECT_EQ(first->wait(nullptr).to_string(), "first");
    EXPECT_EQ(second->wait(nullptr).to_string(), "second");
    // A call answered from another thread while the caller waits.
    std::thread answerer([&] {
        // packets() has emptied the list, so the wait counts on sent_count covering the two
        // earlier writes as well; call 3 is then surely out before its answer is fed.
        while (below->sent_count() < 3)
            std::this_thread::yield();
        feed("result 3\nlater");
    });
    EXPECT_EQ(rpc->call(netbuf::from_string("x"), nullptr).to_string(), "later");
    answerer.join();
}

TEST_F(rpc_fixture, pings_and_replies_without_a_call) {
    rpc->ping();
    EXPECT_EQ(packets(), std::vector<std::string>{"result 0\n"});
    // Three of these four count as ping replies: a reply to an id that was never called does not,
    // so a missing or non-numeric id is treated like 0.
    for (const char* m : {"result 0\n", "result", "result x\n", "result 99\nstray"})
        feed(m);
    EXPECT_EQ(sink->pings, 3);
    EXPECT_EQ(below->disconnects, 0);
}

TEST_F(rpc_fixture, a_timed_out_call_ignores_its_late_reply) {
    long zero = 0;
    // A wait of zero gives up at once, yet the call has used id 1: its late reply is dropped
    // without passing for a ping, and the next call gets 2.
    EXPECT_EQ(error_of([&] { rpc->call(netbuf::from_string("slow"), &zero); }), ":Error in 'wait'");
    feed("result 1\nlate");
    EXPECT_EQ(sink->pings, 0);
    auto next = rpc->async_call(netbuf());
    EXPECT_EQ(next->id, 2u);
}

TEST_F(rpc_fixture, incoming_calls_get_exactly_one_answer) {
    // In "  A B" the leading blanks are skipped and the first word is the id. A call the sink
    // leaves unanswered still gets an empty answer, as "result 7" shows.
    struct row {
        std::string message, answer_with, expect_call, expect_answer;
    } rows[] = {
        {"7", "", "", "result 7\n"},
        {"  A B\npayload", "", "payload", "result A\n"},
        {"12\nq", "ok", "q", "result 12\nok"},
        {"5\n", "twice", "", "result 5\none"},
    };
    for (const auto& r : rows) {
        sink->calls.clear();
        sink->answer_with = r.answer_with;
        feed(r.message);
        EXPECT_EQ(sink->calls, std::vector<std::string>{r.expect_call}) << r.message;
        EXPECT_EQ(packets(), std::vector<std::string>{r.expect_answer}) << r.message;
    }
    EXPECT_EQ(sink->second_error, ":Error in 'send'");
}

TEST_F(rpc_fixture, a_blank_first_line_ends_the_transport) {
    feed("   \nx");
    EXPECT_EQ(below->disconnects, 1);
}

TEST_F(rpc_fixture, broken_clears_waiting_calls_and_refuses_new_ones) {
    std::string waited;
    std::thread waiter([&] { waited = error_of([&] { rpc->call(netbuf::from_string("w"), nullptr); }); });
    while (below->sent_count() < 1)
        std::this_thread::yield();
    rpc->broken();
    waiter.join();
    EXPECT_EQ(waited, "cleared");
    EXPECT_EQ(sink->broken_calls, 1);
    EXPECT_EQ(error_of([&] { rpc->async_call(netbuf()); }), ":Error in 'async_call'");
    EXPECT_EQ(error_of([&] { rpc->ping(); }), ":Error in 'ping'");
    EXPECT_EQ(error_of([&] { rpc->broken(); }), ":Error in 'get'");
    // Reopening lifts the refusal, so ping now gets as far as fetching the transport, which
    // broken() let go.
    rpc->reopen();
    EXPECT_EQ(error_of([&] { rpc->ping(); }), ":Error in 'get'");  // no transport any more
}

TEST(rpc_call, ids_ride_at_the_end_of_packets) {
    rec_mutex mutex;
    std::unique_ptr<rpc_call> calls(new rpc_call(&mutex));
    netbuf p;
    fut<netbuf> f1 = calls->add(p);
    // Id 1 is stored as its magnitude byte 01 and then the count of magnitude bytes, also 01, so
    // it can be read from the packet's end.
    EXPECT_EQ(hex(p.to_string()), "0101");
    netbuf q = netbuf::from_string("body");
    fut<netbuf> f2 = calls->add(q);
    fut<netbuf> f3 = calls->add(q);
    netbuf answer = netbuf::from_string("reply");
    tovu_packet<unsigned long long>::push(answer, 2ull);
    calls->received(answer);
    EXPECT_EQ(f2.get().to_string(), "reply");
    netbuf only_id;
    tovu_packet<unsigned long long>::push(only_id, 1ull);
    // An answer that holds only the id carries no body, and the waiting caller gets an error from
    // it.
    calls->received(only_id);
    EXPECT_NE(error_of([&] { f1.get(); }), velmora_test::no_error);
    netbuf unknown = netbuf::from_string("x");
    tovu_packet<unsigned long long>::push(unknown, 42ull);
    calls->received(unknown);
    calls.reset();
    EXPECT_EQ(error_of([&] { f3.get(); }), "clearing");
}

}  // namespace
