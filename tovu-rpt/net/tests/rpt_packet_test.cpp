/*
 * Tests rptPacket, which cuts an incoming byte stream into messages framed as a decimal length, a
 * newline and that many bytes, and frames outgoing ones the same way. Each packet sits between a
 * capture_transport, which records what is written below it, and usually a message_sink, which
 * records what is delivered above it. Bytes are pushed in through received(), and the sink's list
 * is then compared with the expected messages. Most tests use executor::immediate and check
 * results with no wait; the last uses a thread pool and has to poll.
 */
#include "tovu-rpt/net/tovu-conn-velmora.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tovu-rpt/net/tests/conn_fixture.h"
#include "tovu-rpt/timer.h"

namespace {

using namespace tovu;
using conn_test::capture_transport;
using velmora_test::eventually;

velmora_test::netbuf_start g_netbuf;

struct message_sink : rptTransportSink {
    void received(const netbuf& b) override {
        std::lock_guard<std::mutex> g(m);
        messages.push_back(b.to_string());
    }
    // The break goes into the same list as the messages, so one comparison checks both its count
    // and its place among them.
    void broken() override {
        std::lock_guard<std::mutex> g(m);
        messages.push_back("<broken>");
    }
    void queue_empty() override {}
    // Returns a copy made under the lock, because pool threads may still be appending while a test
    // polls.
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> g(m);
        return messages;
    }
    std::mutex m;
    std::vector<std::string> messages;
};

struct packet_fixture : ::testing::Test {
    void SetUp() override {
        sink = object<message_sink>(new message_sink);
        packet = object<rptPacket>(new rptPacket(executor::immediate));
        packet->set_sink(object<rptTransportSink>(sink.get()));
        below = object<capture_transport>(new capture_transport);
        packet->start(object<rptTransport>(below.get()));
    }
    void TearDown() override { packet->disconnect(); }
    void feed(const std::string& s) { packet->received(netbuf::from_string(s)); }

    object<message_sink> sink;
    object<rptPacket> packet;
    object<capture_transport> below;
};

TEST_F(packet_fixture, receive_cases) {
    // Pieces are fed in order to one packet, so a frame may span several. In "3\nabc3\nde" then
    // "f", nothing separates "abc" from the next length, and "def" is delivered only once its
    // third byte arrives.
    struct row {
        std::vector<std::string> pieces;
        std::vector<std::string> delivered;
    } rows[] = {
        {{std::string("0\n")}, {""}},
        {{"OK\n2\nhi"}, {"hi"}},
        {{"5\nab"}, {}},
        {{"5\nab", "cde"}, {"abcde"}},
        {{"abc\nx"}, {""}},  // no number reads as 0; "x" starts the next line
        {{"3\nabc3\nde", "f"}, {"abc", "def"}},
        {{"-1\n"}, {"<broken>"}},
        {{"999999999999\n"}, {"<broken>"}},
        {{"12345678901234567890123"}, {"<broken>"}},  // a line that can never end
    };
    for (const auto& r : rows) {
        // Gives every row a new packet and sink, so leftover partial input cannot leak into the
        // next row.
        SetUp();
        for (const auto& p : r.pieces)
            feed(p);
        // Must come before TearDown(), whose disconnect could add a "<broken>" entry.
        EXPECT_EQ(sink->got(), r.delivered) << r.pieces[0];
        TearDown();
    }
}

TEST_F(packet_fixture, negative_length_disconnects_and_breaks_once) {
    feed("-1\n");
    EXPECT_EQ(below->disconnects, 1);
    // The bad length has already ended the connection, so this second disconnect must not report
    // another break.
    packet->disconnect();
    EXPECT_EQ(sink->got(), std::vector<std::string>{"<broken>"});
}

TEST(rpt_packet, sends_before_start_go_first_in_one_write) {
    object<rptPacket> packet(new rptPacket(executor::immediate));
    packet->send(netbuf::from_string("abc"));
    object<capture_transport> below(new capture_transport);
    packet->start(object<rptTransport>(below.get()));
    packet->send(netbuf::from_string(""));
    EXPECT_EQ(below->take(), std::string("3\nabc") + "0\n");
    // One write carries the queued "3\nabc" at start, the other "0\n"; length and body are not
    // written separately.
    EXPECT_EQ(below->sends, 2);
    EXPECT_NE(velmora_test::error_of([&] { object<rptPacket>(new rptPacket(executor::immediate))->last_received(); }),
              velmora_test::no_error);
    packet->disconnect();
}

// Over a pool that runs posts in parallel, messages and the break still
// reach the sink one at a time in the order they were cut.
TEST(rpt_packet, events_stay_in_order_over_a_parallel_pool) {
    thread_pool pool(8, 1000);
    object<message_sink> sink(new message_sink);
    struct slow_sink : message_sink {
        std::atomic<int> inside{0};
        std::atomic<bool> overlap{false};
        void received(const netbuf& b) override {
            // fetch_add returns the earlier count, so nonzero means another delivery is still
            // inside. The sleep widens the window for catching that.
            if (inside.fetch_add(1) != 0)
                overlap = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            message_sink::received(b);
            inside.fetch_sub(1);
        }
    };
    object<slow_sink> slow(new slow_sink);
    object<rptPacket> packet(new rptPacket(pool.get_executor()));
    packet->set_sink(object<rptTransportSink>(slow.get()));
    object<capture_transport> below(new capture_transport);
    packet->start(object<rptTransport>(below.get()));
    std::string stream;
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        expected.push_back(std::to_string(i));
        stream += rptPacket::frame(netbuf::from_string(expected.back())).to_string();
    }
    packet->received(netbuf::from_string(stream));
    // Called without waiting for the 200 deliveries; the break must still come last, as entry 201.
    packet->disconnect();
    expected.push_back("<broken>");
    ASSERT_TRUE(eventually([&] { return slow->got().size() == expected.size(); }));
    EXPECT_EQ(slow->got(), expected);
    EXPECT_FALSE(slow->overlap);
}

}  // namespace
