/*
 * Feeds bytes to an rptChannel and checks the frames, raw bytes and breaks it reports to a
 * recording sink, with a capturing transport below it. A frame is a length, the payload and a
 * trailer with the sub-channel number; the length covers payload and trailer and takes four bytes,
 * high byte first, or a varint when vint_lengths is set. The first bytes of a connection decide
 * between framed and raw mode. A length or number that breaks the rules stops the channel, which
 * shows as one broken call.
 */
#include "tovu-rpt/net/rpt_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tovu-rpt/net/tests/conn_fixture.h"

namespace {

using namespace tovu;
using conn_test::capture_transport;
using velmora_test::hex;

velmora_test::netbuf_start g_netbuf;

struct recording_sink : rptChannelSink {
    void received(const netbuf& b) override { raw += b.to_string(); }
    void broken() override { ++broken_calls; }
    void queue_empty() override { ++drained; }
    void received_channel(int channel, netbuf& payload) override {
        frames.emplace_back(channel, payload.to_string());
        if (switch_to_vint)
            owner->vint_lengths = true;
    }
    std::string raw;
    int broken_calls = 0;
    int drained = 0;
    std::vector<std::pair<int, std::string>> frames;
    bool switch_to_vint = false;
    // Set by the fixture and read only with switch_to_vint; it stays null in the tests that build
    // their own channel.
    rptChannel* owner = nullptr;
};

struct channel_fixture : ::testing::Test {
    void SetUp() override {
        sink = object<recording_sink>(new recording_sink);
        channel = object<rptChannel>(new rptChannel(object<rptChannelSink>(sink.get())));
        sink->owner = channel.get();
        transport = object<capture_transport>(new capture_transport);
        channel->start(object<rptTransport>(transport.get()));
    }
    void TearDown() override { channel->stop(); }
    void feed(const std::string& bytes) { channel->received(netbuf::from_string(bytes)); }

    object<recording_sink> sink;
    object<rptChannel> channel;
    object<capture_transport> transport;
};

// Takes numbers rather than a literal, since a zero byte would end a C string early.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s.push_back(char(b));
    return s;
}

TEST(rpt_channel_frame, golden_bytes) {
    // The trailer is the number's magnitude, low byte first, then a count of its bytes whose top
    // bit marks a negative number. Channel 3 gives 03 01, channel -2 gives 02 81, and channel 0
    // has no magnitude, just 00. So "x" on -1 is 78 01 81 behind the length 3.
    struct row {
        int channel;
        std::string payload;
        bool vint;
        std::string wire_hex;
    } rows[] = {
        {3, "ab", false, "0000000461620301"},
        {3, "ab", true, "0461620301"},
        {0, "", false, "0000000100"},
        {-2, "", true, "020281"},
        {-1, "x", true, "03780181"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(hex(rptChannel::frame(r.channel, netbuf::from_string(r.payload), r.vint).to_string()),
                  r.wire_hex)
            << r.channel << " " << r.vint;
}

TEST_F(channel_fixture, frames_cut_in_order_and_half_frames_wait) {
    const std::string one = rptChannel::frame(3, netbuf::from_string("ab"), false).to_string();
    const std::string two = rptChannel::frame(-2, netbuf::from_string("hello"), false).to_string();
    // two is 11 bytes: 00 00 00 07, hello, 02 81. The cuts fall inside the length and then after
    // "hel", so neither a half length nor a half body may yield a frame.
    feed(one + two.substr(0, 2));
    ASSERT_EQ(sink->frames.size(), 1u);
    feed(two.substr(2, 5));
    EXPECT_EQ(sink->frames.size(), 1u);
    feed(two.substr(7));
    ASSERT_EQ(sink->frames.size(), 2u);
    EXPECT_EQ(sink->frames[0], std::make_pair(3, std::string("ab")));
    EXPECT_EQ(sink->frames[1], std::make_pair(-2, std::string("hello")));
    EXPECT_EQ(sink->broken_calls, 0);
}

TEST_F(channel_fixture, a_byte_at_a_time_gives_the_same_frames) {
    std::string stream;
    for (int i = 0; i < 20; ++i)
        stream += rptChannel::frame(i % 5 - 2, netbuf::from_string(std::string(size_t(i * 7), 'a' + i)), false)
                      .to_string();
    for (char c : stream)
        feed(std::string(1, c));
    ASSERT_EQ(sink->frames.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(sink->frames[size_t(i)], std::make_pair(i % 5 - 2, std::string(size_t(i * 7), 'a' + i)));
}

TEST_F(channel_fixture, rfb_peer_is_passed_through_from_its_first_byte) {
    feed("RF");
    feed("B");
    // Three bytes do not decide the mode, so they are held back and must come out with the rest
    // once the fourth arrives.
    EXPECT_EQ(sink->raw, "");
    feed(" 003.008\n");
    // These bytes would start a frame of length 4, but in raw mode they pass through untouched.
    feed(bytes({0, 0, 0, 4, 1, 2}));
    EXPECT_EQ(sink->raw, "RFB 003.008\n" + bytes({0, 0, 0, 4, 1, 2}));
    EXPECT_TRUE(sink->frames.empty());
}

TEST_F(channel_fixture, three_bytes_leave_the_mode_open_and_the_fourth_decides) {
    feed(bytes({0, 0, 0}));
    EXPECT_TRUE(sink->frames.empty());
    // Now the length reads 00 00 00 01, and its one body byte is the trailer of channel 0, with an
    // empty payload.
    feed(bytes({1, 0}));
    ASSERT_EQ(sink->frames.size(), 1u);
    EXPECT_EQ(sink->frames[0], std::make_pair(0, std::string()));
}

TEST_F(channel_fixture, varint_switched_by_the_sink_applies_to_the_next_frame_of_the_buffer) {
    sink->switch_to_vint = true;
    // The second frame is 03 62 02 01. If the reader still took four-byte lengths it would see
    // 0x03620201, which is over the limit, so vint_lengths has to be looked at for each frame.
    feed(rptChannel::frame(1, netbuf::from_string("a"), false).to_string() +
         rptChannel::frame(2, netbuf::from_string("b"), true).to_string());
    ASSERT_EQ(sink->frames.size(), 2u);
    EXPECT_EQ(sink->frames[1], std::make_pair(2, std::string("b")));
}

// Lengths are checked before use in both forms: 0xFFFFFF waits for its body,
// one more stops the channel.
TEST(rpt_channel_limits, lengths_above_the_limit_stop_the_channel) {
    // The varint FF FF FF 07 is 0xFFFFFF and 80 80 80 08 is 0x1000000; FF FF FF FF 7F needs 35
    // bits. The four-byte heads that start with 80 or FF are negative as a signed int, so a signed
    // comparison with the upper limit alone would let them by.
    struct row {
        bool vint;
        std::string head;
        bool stops;
    } rows[] = {
        {true, bytes({0xFF, 0xFF, 0xFF, 0x07}), false},
        {true, bytes({0x80, 0x80, 0x80, 0x08}), true},
        {true, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), true},
        {false, bytes({0x00, 0xFF, 0xFF, 0xFF}), false},
        {false, bytes({0x01, 0x00, 0x00, 0x00}), true},
        {false, bytes({0x80, 0x00, 0x00, 0x00}), true},
        {false, bytes({0xFF, 0xFF, 0xFF, 0xFF}), true},
        {false, bytes({0x00, 0x00, 0x00, 0x00}), true},  // no room for the trailer
    };
    for (const auto& r : rows) {
        object<recording_sink> sink(new recording_sink);
        object<rptChannel> channel(new rptChannel(object<rptChannelSink>(sink.get())));
        object<capture_transport> transport(new capture_transport);
        channel->start(object<rptTransport>(transport.get()));
        channel->vint_lengths = r.vint;
        // A first frame fixes the framed mode.
        channel->received(rptChannel::frame(0, netbuf(), r.vint));
        channel->received(netbuf::from_string(r.head));
        EXPECT_EQ(sink->broken_calls, r.stops ? 1 : 0) << hex(r.head);
        EXPECT_EQ(transport->disconnects, r.stops ? 1 : 0) << hex(r.head);
        channel->stop();
    }
}

// A frame wholly inside one received buffer is read in place; one split
// across buffers goes the general way. Both must agree on every number and
// on what is malformed: a count byte beyond the body or beyond an int, a
// magnitude above an int's range.
TEST(rpt_channel_limits, sub_channel_numbers_read_whole_or_split_alike) {
    // Magnitude 0x80000000 fits an int only as the negative number, so count byte 84 passes and 04
    // does not. 0C asks for 12 bytes, which the twelve p's could supply, but no int holds them; 03
    // behind "pp" asks for more than the body has.
    struct row {
        std::string body;  // the frame body, number included
        bool stops;
        int channel;
    } rows[] = {
        {"pppppppppppp" + bytes({0x00}), false, 0},
        {"pppppppppppp" + bytes({0x03, 0x01}), false, 3},
        {"pppppppppppp" + bytes({0x02, 0x81}), false, -2},
        {"pppppppppppp" + bytes({0xFF, 0xFF, 0xFF, 0x7F, 0x04}), false, 2147483647},
        {"pppppppppppp" + bytes({0x00, 0x00, 0x00, 0x80, 0x84}), false, -2147483647 - 1},
        {"pppppppppppp" + bytes({0x00, 0x00, 0x00, 0x80, 0x04}), true, 0},
        {"pppppppppppp" + bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x05}), true, 0},
        {"pppppppppppp" + bytes({0x0C}), true, 0},
        {"pp" + bytes({0x03}), true, 0},
    };
    for (const auto& r : rows) {
        for (int vint = 0; vint < 2; ++vint) {
            const int n = int(r.body.size());
            // Bodies here are at most 18 bytes, so one byte holds the length in both forms.
            const std::string frame = (vint ? bytes({n}) : bytes({0, 0, 0, n})) + r.body;
            for (const bool split : {false, true}) {
                object<recording_sink> sink(new recording_sink);
                object<rptChannel> channel(new rptChannel(object<rptChannelSink>(sink.get())));
                object<capture_transport> transport(new capture_transport);
                channel->start(object<rptTransport>(transport.get()));
                channel->vint_lengths = vint != 0;
                // Settles the framed mode and becomes frames[0], so the frame under test is
                // frames[1].
                channel->received(rptChannel::frame(0, netbuf(), vint != 0));
                if (split) {
                    for (char c : frame)
                        channel->received(netbuf::from_string(std::string(1, c)));
                } else {
                    channel->received(netbuf::from_string(frame));
                }
                EXPECT_EQ(sink->broken_calls, r.stops ? 1 : 0) << hex(r.body) << " split " << split;
                if (!r.stops) {
                    ASSERT_EQ(sink->frames.size(), 2u) << hex(r.body);
                    EXPECT_EQ(sink->frames[1].first, r.channel) << hex(r.body);
                    EXPECT_EQ(sink->frames[1].second, std::string(12, 'p')) << hex(r.body);
                }
                channel->stop();
            }
        }
    }
}

TEST(rpt_channel_send, sends_before_start_go_out_in_one_write) {
    object<recording_sink> sink(new recording_sink);
    object<rptChannel> channel(new rptChannel(object<rptChannelSink>(sink.get())));
    channel->send(1, netbuf::from_string("a"));
    // A raw send adds no length or trailer, and keeps its place in the queue between framed sends.
    channel->send(netbuf::from_string("raw"));
    object<capture_transport> transport(new capture_transport);
    channel->start(object<rptTransport>(transport.get()));
    EXPECT_EQ(transport->sends, 1);
    channel->send(2, netbuf::from_string("b"));
    EXPECT_EQ(transport->take(), rptChannel::frame(1, netbuf::from_string("a"), false).to_string() + "raw" +
                                     rptChannel::frame(2, netbuf::from_string("b"), false).to_string());
    // The payload alone is at the limit; the trailer's one byte for channel 0 takes the length to
    // 0x1000000.
    EXPECT_NE(velmora_test::error_of([&] { channel->send(0, netbuf::from_string(std::string(0xFFFFFF, 'x'))); }),
              velmora_test::no_error);
    channel->stop();
}

TEST_F(channel_fixture, stop_and_broken_tell_the_sink_once) {
    channel->stop();
    channel->broken();
    channel->stop();
    EXPECT_EQ(sink->broken_calls, 1);
    EXPECT_EQ(transport->disconnects, 1);
    // A sink that throws ends the channel the same way.
    object<recording_sink> s2(new recording_sink);
    struct thrower : recording_sink {
        void received_channel(int, netbuf&) override { throw tovu::exception("boom"); }
    };
    object<thrower> t(new thrower);
    object<rptChannel> c(new rptChannel(object<rptChannelSink>(t.get())));
    object<capture_transport> tr(new capture_transport);
    c->start(object<rptTransport>(tr.get()));
    // The exception must not come out of received(): the channel turns it into one break and one
    // disconnect.
    c->received(rptChannel::frame(1, netbuf::from_string("x"), false));
    EXPECT_EQ(t->broken_calls, 1);
    EXPECT_EQ(tr->disconnects, 1);
}

}  // namespace
