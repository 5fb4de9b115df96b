// The reconnect layer against the local relay's reconnect-queue endpoint:
// through a forwarder that cuts every connection after a second, numbered
// calls and their replies cross exactly once and in order while the layers
// above see no break; a real loss of the server ends the layer with one.
#include "tovu-rpt/net/rqueue_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/net/rpt_srmux.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using tovu::object;
using tovu::rptSRMux;
using velmora_test::scoped_env;

velmora_test::netbuf_start g_netbuf;

using at_test::cutproxy;

// The ids of the relay's replies in a "VORQRPC" channel's bytes: a decimal
// length line, then "result <id>" and the reply.
std::vector<unsigned long long> reply_ids(std::string rx) {
    std::vector<unsigned long long> ids;
    for (;;) {
        const size_t nl = rx.find('\n');
        if (nl == std::string::npos) return ids;
        const size_t length = std::stoul(rx.substr(0, nl));
        if (rx.size() < nl + 1 + length) return ids;
        const std::string message = rx.substr(nl + 1, length);
        rx.erase(0, nl + 1 + length);
        const std::string first = message.substr(0, message.find('\n'));
        if (first.compare(0, 7, "result ") == 0) ids.push_back(std::stoull(first.substr(7)));
    }
}

int broken_count(at_test::packet_sink& sink) {
    std::lock_guard<std::mutex> l(sink.m);
    return sink.broken_count;
}

struct quiet_rpc : tovu::rpcWrapperSink {
    void func(const netbuf&, object<reply>) override {}
    void broken() override { ++broken_count; }
    void ping_reply() override {}
    std::atomic<int> broken_count{0};
};

// A call of the server list (method 27) under the given id, framed for the wire.
std::string server_list_call(unsigned long long id) {
    const std::string message = std::to_string(id) + "\n\x1b\x01";
    return std::to_string(message.size()) + "\n" + message;
}

struct rq_fixture {
    object<rptSRMux> connect(const std::string& address) {
        object<rptSRMux> s(new rptSRMux());
        std::string last;
        tovu::AutoTransport at({{"connect", address}, {"force", "direct"}, {"noreadopt", "1"}}, last);
        at.set_filter(tovu::create_reconnect_queue_filter());
        EXPECT_TRUE(s->start_and_wait(30, pool.get_executor(), at, object<tovu::rpcWrapperSink>(rpc.get()), false,
                                      "relay.test", "127.0.0.1", "", ""));
        return s;
    }

    velmora_test::temp_dir dir{"rqfilter"};
    scoped_env home{"HOME", dir.path().c_str()};
    scoped_env root{"VELMORA_SYSROOT", (dir / "root").c_str()};
    scoped_env data{"XDG_DATA_HOME", (dir / "data").c_str()};
    at_test::relay r;
    object<quiet_rpc> rpc{new quiet_rpc()};
    tovu::thread_pool pool{4, 1000};
};

// The relay's log lines of reconnect requests: the key's digest and the state.
std::vector<std::pair<std::string, unsigned long long>> rq_requests(const std::string& log) {
    std::vector<std::pair<std::string, unsigned long long>> out;
    const std::string mark = "RQ request key #";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        std::istringstream in(log.substr(at + mark.size(), 80));
        std::string digest, word;
        unsigned long long state = 0;
        in >> digest >> word >> state;
        out.emplace_back(digest, state);
    }
    return out;
}

TEST(rqueue_filter_relay, cuts_among_the_calls_cross_once_in_order_and_a_real_loss_breaks_once) {
    rq_fixture f;
    cutproxy proxy(f.r.port);  // cuts when told
    object<rptSRMux> s;
    try {
        s = f.connect(proxy.address());
    } catch (...) {
        ADD_FAILURE() << f.r.log();
        throw;
    }
    object<at_test::packet_sink> replies(new at_test::packet_sink());
    object<rptTransport> channel = s->get_transport("VORQRPC", object<rptTransportSink>(replies.get()), true);

    // Cuts among the calls: each once the connection after the one before
    // carried the answer to a call sent after that cut.
    const unsigned long long total = 10000;
    const auto answered = [&](unsigned long long id) {
        const std::string reply = "result " + std::to_string(id) + "\n";
        return replies->wait_for([&] { return replies->text.find(reply) != std::string::npos; }, 240000);
    };
    unsigned long long last_cut = 0;
    for (unsigned long long id = 1; id <= total; ++id) {
        channel->send(netbuf::from_string(server_list_call(id)));
        if (id % 2500 == 1500) {
            if (last_cut)
                ASSERT_TRUE(answered(last_cut + 1)) << f.r.log();
            proxy.tell("cut");
            last_cut = id;
        }
    }
    ASSERT_TRUE(answered(total));
    const std::vector<unsigned long long> ids = reply_ids(replies->received_text());
    ASSERT_EQ(ids.size(), total);
    for (unsigned long long i = 0; i < total; ++i) ASSERT_EQ(ids[i], i + 1);
    EXPECT_EQ(broken_count(*replies), 0);
    EXPECT_EQ(f.rpc->broken_count, 0);
    EXPECT_GE(proxy.cuts(), 4);

    // One key throughout; every reconnect says how much more it received.
    const auto requests = rq_requests(f.r.log());
    ASSERT_GE(requests.size(), 3u) << f.r.log();
    EXPECT_EQ(requests.front().second, 0u);
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].first, requests.front().first);
        EXPECT_GE(requests[i].second, requests[i - 1].second);
    }
    EXPECT_GT(requests.back().second, requests.front().second);

    // The server out of reach: the next reconnect fails and ends the layer.
    proxy.stop();
    ASSERT_TRUE(replies->wait_for([&] { return replies->broken_count > 0; }, 60000));
    std::this_thread::sleep_for(std::chrono::milliseconds(tovu::rqueue_reconnect_delay_ms + 1000));
    EXPECT_EQ(broken_count(*replies), 1);
    EXPECT_EQ(f.rpc->broken_count.load(), 1);
}

// The scripted server of rq_peer.py.
struct rq_peer {
    rq_peer() {
        std::istringstream ready(child.hear());
        std::string word;
        ready >> word >> port;
    }
    // The next line that starts with prefix; lines before it are skipped.
    std::string until(const std::string& prefix) {
        for (;;) {
            const std::string line = child.hear();
            if (line.empty() || line.compare(0, prefix.size(), prefix) == 0) return line;
        }
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    velmora_test::child child{{"python3", velmora_test::test_file("rq_peer.py")}};
    int port = 0;
};

std::string hex(const std::string& bytes) { return velmora_test::hex(bytes); }

TEST(rqueue_filter_peer, request_answer_records_and_a_reconnect_to_the_server_that_answered) {
    rq_peer peer;
    object<at_test::packet_sink> up(new at_test::packet_sink());
    std::string last;
    tovu::AutoTransport at(
        {{"connect", peer.address()}, {"force", "direct"}, {"noreadopt", "1"}, {"lb", "5"}, {"additional", "10.0.0.9"}},
        last);
    at.set_filter(tovu::create_reconnect_queue_filter());
    object<rptTransport> t;
    std::thread start([&] { t = at.get_next(object<rptTransportSink>(up.get()), false, 30, nullptr, nullptr, nullptr); });

    const std::string first = peer.until("request 1 ");
    const size_t at_key = first.find("|Key: ");
    ASSERT_NE(at_key, std::string::npos) << first;
    const std::string key = first.substr(at_key + 6, 32);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(first.substr(0, 20), "request 1 127.0.0.1 ");
    EXPECT_EQ(first.substr(at_key), "|Key: " + key + "|State: 0|Lb: 5||");
    // The head and the first record in one piece.
    peer.child.say("answer 1 200 0 127.0.0.2 " + hex(std::string("\x06hello")));
    start.join();
    ASSERT_TRUE(t);
    EXPECT_TRUE(up->wait_text("hello"));
    t->no_delay();
    t->send(netbuf::from_string("ping"));
    EXPECT_EQ(peer.until("data 1 "), "data 1 " + hex("\x05ping"));

    // The drop: the layer comes back by itself to the server that answered,
    // on the same port, with the same key and what it received so far.
    peer.child.say("close 1");
    t->send(netbuf::from_string("meanwhile"));
    const std::string second = peer.until("request 2 ");
    EXPECT_EQ(second.substr(0, 20), "request 2 127.0.0.2 ");
    EXPECT_NE(second.find("|Key: " + key + "|State: 1|Lb: 5||"), std::string::npos) << second;
    // A server that got nothing is sent everything again, in order.
    peer.child.say("answer 2 200 0 127.0.0.2");
    std::string resent;
    while (resent.size() < hex("\x05ping\x0ameanwhile").size()) resent += peer.until("data 2 ").substr(7);
    EXPECT_EQ(resent, hex("\x05ping\x0ameanwhile"));
    EXPECT_EQ(broken_count(*up), 0);

    // Giving up tells the layer above before disconnect returns.
    t->disconnect();
    EXPECT_EQ(broken_count(*up), 1);
}

TEST(rqueue_filter_peer, a_refused_answer_or_an_early_break_ends_the_layer_at_once) {
    for (const char* how : {"answer 1 503 0 x", "close 1"}) {
        SCOPED_TRACE(how);
        rq_peer peer;
        object<at_test::packet_sink> up(new at_test::packet_sink());
        std::string last;
        tovu::AutoTransport at({{"connect", peer.address()}, {"force", "direct"}, {"noreadopt", "1"}}, last);
        at.set_filter(tovu::create_reconnect_queue_filter());
        object<rptTransport> t;
        std::atomic<bool> returned{false};
        std::thread start([&] {
            t = at.get_next(object<rptTransportSink>(up.get()), true, 6, nullptr, nullptr, nullptr);
            returned = true;
        });
        peer.until("request 1 ");
        peer.child.say(how);
        EXPECT_TRUE(up->wait_for([&] { return up->broken_count == 1; }, 30000));
        // The start waits out its time-out, then refuses the transport.
        EXPECT_FALSE(returned.load());
        start.join();
        EXPECT_FALSE(t);
        EXPECT_EQ(broken_count(*up), 1);
    }
}

}  // namespace
