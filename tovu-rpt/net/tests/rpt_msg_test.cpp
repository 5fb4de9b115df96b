/*
 * Checks the packets an rptMsg writes and reads, with a recording sink above and a capturing
 * transport below. A message is its payload, then the name, then the number 0, with sizes behind
 * what they measure, so a reader works from the end of the packet towards the front. A stop or a
 * failing sink ends the channel with one break and one disconnect.
 */
#include "tovu-rpt/net/rpt_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovu-rpt/net/tests/conn_fixture.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using namespace tovu;
using conn_test::capture_transport;
using velmora_test::hex;

velmora_test::netbuf_start g_netbuf;

struct msg_sink : rptMsgSink {
    void broken() override { ++broken_calls; }
    void message(object<rptMsg>, const std::string& name, netbuf& payload) override {
        if (throw_on_message)
            throw tovu::exception("sink failed");
        got.emplace_back(name, payload.to_string());
    }
    int broken_calls = 0;
    bool throw_on_message = false;
    std::vector<std::pair<std::string, std::string>> got;
};

struct msg_fixture : ::testing::Test {
    void SetUp() override {
        sink = object<msg_sink>(new msg_sink);
        msg = object<rptMsg>(new rptMsg(object<rptMsgSink>(sink.get())));
        below = object<capture_transport>(new capture_transport);
        msg->start(object<rptTransport>(below.get()));
    }
    void TearDown() override { msg->stop(); }
    object<msg_sink> sink;
    object<rptMsg> msg;
    object<capture_transport> below;
};

TEST_F(msg_fixture, wire_form_of_sent_messages) {
    netbuf empty;
    msg->send("id", empty);
    // "id" is 69 64, its length 2 is 02 01, and the closing 0 is the single byte 00.
    EXPECT_EQ(hex(below->take()), "6964020100");
    netbuf payload;
    msg->send(std::string(300, 'n'), payload);
    const std::string wire = below->take();
    // 300 is 0x012C, so the name's length takes two magnitude bytes, 2c 01, and the count 02.
    EXPECT_EQ(hex(wire.substr(300)), "2c010200");
    rptMsgCall call = msg->call("software_type");
    tovu_packet<int>::push(call.data, 7);
    // The ! operator sends the call; its data, 7 as 07 01, was pushed before the name and so goes
    // out first.
    !call;
    EXPECT_EQ(hex(below->take()), "0701" + hex("software_type") + "0d0100");
}

TEST_F(msg_fixture, received_messages_round_trip_and_malformed_ones_keep_an_empty_name) {
    struct row {
        std::string name;
        std::string payload;
    } rows[] = {{"id", ""}, {"message", "text"}, {std::string(300, 'x'), std::string(5000, 'p')}};
    for (const auto& r : rows) {
        netbuf p = netbuf::from_string(r.payload);
        tovu_packet<std::string>::push(p, r.name);
        tovu_packet<int>::push(p, 0);
        msg->received(p);
    }
    msg->received(netbuf::from_string("\x05"));  // a count byte without its magnitude
    // The malformed packet still reaches the sink as a fourth message, so a sink has to cope with
    // an empty name.
    ASSERT_EQ(sink->got.size(), 4u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sink->got[i], std::make_pair(rows[i].name, rows[i].payload));
    EXPECT_EQ(sink->got[3].first, "");
}

TEST_F(msg_fixture, stop_breaks_once_and_later_sends_fail) {
    msg->stop();
    msg->stop();
    EXPECT_EQ(sink->broken_calls, 1);
    EXPECT_EQ(below->disconnects, 1);
    netbuf p;
    EXPECT_NE(velmora_test::error_of([&] { msg->send("id", p); }), velmora_test::no_error);
    // The failed send has already appended name and number to the caller's buffer, so the same
    // buffer cannot simply be sent again.
    EXPECT_EQ(hex(p.to_string()), "69640201" "00");
}

TEST_F(msg_fixture, a_failing_sink_stops_the_channel) {
    sink->throw_on_message = true;
    netbuf p;
    tovu_packet<std::string>::push(p, std::string("id"));
    tovu_packet<int>::push(p, 0);
    msg->received(p);
    EXPECT_EQ(sink->broken_calls, 1);
    EXPECT_EQ(below->disconnects, 1);
}

}  // namespace
