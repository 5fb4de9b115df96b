#include "tovu-rpt/net/reconnect_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovu-rpt/net/tests/conn_fixture.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using namespace tovu;
using conn_test::token;
using velmora_test::error_of;
using velmora_test::hex;

velmora_test::netbuf_start g_netbuf;

void push_user(rqueue& q, const std::string& s, netmt_packet_handled t = netmt_packet_handled()) {
    netbuf b = netbuf::from_string(s);
    q.push_by_user(b, t);
    EXPECT_TRUE(b.empty());
}

std::string pop_net(rqueue& q, netmt_packet_handled* t = nullptr) {
    netbuf out;
    netmt_packet_handled tok;
    if (!q.pop_for_network(out, tok))
        return "none";
    if (t)
        t->take(tok);
    return hex(out.to_string());
}

void push_net(rqueue& q, const std::string& bytes, netmt_packet_handled t = netmt_packet_handled()) {
    netbuf b = netbuf::from_string(bytes);
    q.push_by_network(b, t);
}

std::vector<std::string> pop_all_user(rqueue& q) {
    std::vector<std::string> v;
    netbuf out;
    netmt_packet_handled t;
    while (q.pop_for_user(out, t))
        v.push_back(out.to_string());
    return v;
}

std::string report(unsigned long long n) {
    rqueue q;
    q.received = n;
    netbuf out;
    q.flush_packet(out);
    return out.to_string();
}

TEST(rqueue, records_and_reports_on_the_wire) {
    EXPECT_EQ(hex(report(300)), "00042c010200");
    EXPECT_EQ(hex(report(0)), "00020000");
    rqueue q;
    push_user(q, "");
    push_user(q, "ab");
    EXPECT_EQ(q.last_in_buffer, 2u);
    EXPECT_EQ(pop_net(q), "01");
    EXPECT_EQ(pop_net(q), "036162");
    EXPECT_EQ(pop_net(q), "none");
    EXPECT_EQ(q.sent, 2u);
}

TEST(rqueue, received_bytes_split_anywhere_give_the_same_packets) {
    // Three data records, a report request, a state report of 0 and an
    // unknown control type, as one stream.
    const std::string big(200, 'x');  // its length varint takes two bytes
    std::string stream = std::string("\x04one", 4) + std::string("\x01", 1) + std::string("\xc9\x01", 2) + big +
                         std::string("\x00\x02\x01\x01", 4) + report(0) + std::string("\x00\x02\x07\x01", 4);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        rqueue q;
        push_net(q, stream.substr(0, cut));
        push_net(q, stream.substr(cut));
        EXPECT_EQ(pop_all_user(q), (std::vector<std::string>{"one", "", big})) << cut;
        EXPECT_EQ(q.received_state(), 3u);
        EXPECT_EQ(q.bytes_since_report, 203u);
        EXPECT_TRUE(q.report_requested);
        EXPECT_TRUE(q.input.empty());
    }
}

TEST(rqueue, reports_ride_in_front_of_data_or_go_alone_on_request) {
    rqueue q;
    // Nothing to send: no report, whatever the limits say.
    push_net(q, "\x02" + std::string(1, 'a'));
    q.bytes_since_report = 70000;
    EXPECT_EQ(pop_net(q), "none");
    // A request while data was received gives a lone report.
    push_net(q, std::string("\x00\x02\x01\x01", 4));
    EXPECT_EQ(pop_net(q), hex(report(1)));
    EXPECT_EQ(q.bytes_since_report, 0u);
    EXPECT_EQ(pop_net(q), "none");
    // A request with nothing received since the last report is ignored.
    push_net(q, std::string("\x00\x02\x01\x01", 4));
    EXPECT_FALSE(q.report_requested);
    // Over the size limit: the report goes first, in the same buffer.
    q.bytes_since_report = 70000;
    push_user(q, "d");
    EXPECT_EQ(pop_net(q), hex(report(1)) + "0264");
    EXPECT_EQ(q.bytes_since_report, 0u);
    // Over the time limit.
    q.bytes_since_report = 5;
    q.last_report_time -= tovu_rqueue_report_state_time_limit + 1;
    push_user(q, "e");
    EXPECT_EQ(pop_net(q), hex(report(1)) + "0265");
    // Under both: data alone.
    q.bytes_since_report = 5;
    push_user(q, "f");
    EXPECT_EQ(pop_net(q), "0266");
}

TEST(rqueue, confirmations_reconnects_and_tokens) {
    std::vector<int> released;
    rqueue q;
    for (int i = 1; i <= 5; ++i)
        push_user(q, std::string(1, char('a' + i - 1)), token(&released, i));
    netmt_packet_handled first;
    EXPECT_EQ(pop_net(q, &first), "0261");
    for (int i = 2; i <= 5; ++i)
        pop_net(q);
    // The user's tokens went with the first transmission.
    EXPECT_EQ(released, (std::vector<int>{2, 3, 4, 5}));
    first.reset();
    EXPECT_EQ(released.size(), 5u);

    push_net(q, report(2));
    EXPECT_EQ(q.sent_queue.size(), 3u);
    EXPECT_EQ(error_of([&] { push_net(q, report(6)); }), ":Error in 'received_ok'");
    EXPECT_EQ(error_of([&] { q.received_ok(1, false); }), ":Error in 'received_ok'");
    EXPECT_EQ(q.sent_queue.size(), 3u);

    // The far side lost the last two: they go again, in order, tokenless.
    q.in_control = 1;
    q.reconnected(3);
    EXPECT_EQ(q.in_control, 0);
    netmt_packet_handled t;
    EXPECT_EQ(pop_net(q, &t), "0264");
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(pop_net(q), "0265");
    EXPECT_EQ(pop_net(q), "none");
    q.reconnected(5);
    EXPECT_TRUE(q.sent_queue.empty());
}

TEST(rqueue, network_token_is_shared_by_the_packets_of_one_delivery) {
    std::vector<int> released;
    rqueue q;
    push_net(q, "\x02" "a" "\x02" "b", token(&released, 7));
    netbuf out;
    netmt_packet_handled t1, t2;
    ASSERT_TRUE(q.pop_for_user(out, t1));
    ASSERT_TRUE(q.pop_for_user(out, t2));
    t1.reset();
    EXPECT_TRUE(released.empty());
    t2.reset();
    EXPECT_EQ(released, std::vector<int>{7});
}

TEST(rqueue, bad_streams_fail_before_anything_is_used) {
    struct row {
        std::string bytes, error;
    } rows[] = {
        // Announced lengths no buffer can hold, for data and control.
        {std::string("\xff\xff\xff\xff\x0f", 5), ":Error in 'push_by_network'"},
        {std::string("\x00\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10), ":Error in 'push_by_network'"},
        {std::string("\x00\x01\x05", 3), packet_parse_e},
        {std::string("\x00\x02\x00\x00", 4).replace(2, 1, "\x02"), packet_parse_e},
    };
    for (auto& r : rows) {
        rqueue q;
        EXPECT_EQ(error_of([&] { push_net(q, r.bytes); }), r.error) << hex(r.bytes);
        EXPECT_TRUE(q.received_queue.empty());
    }
}

}  // namespace
