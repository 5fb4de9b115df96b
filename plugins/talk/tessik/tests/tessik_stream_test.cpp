/*
 * Exercises the two stream types that sit between audio input and playback: a plain buffer that is
 * written and read, and a jitter buffer that takes numbered packets and hands them out in order.
 * Both append PCM in their output format and return the number of frames, which may be less than
 * was asked for. Packets carry their number as the sample value, so order, loss and duplication
 * can be read straight from the output.
 */
#include "plugins/talk/tessik/streams.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <set>
#include <vector>

#include "tovu-rpt/tests/test_support.h"

using namespace tessik;
using velmora_test::error_of;

namespace {

const velmora_test::netbuf_start g_start;

template <class T>
netbuf pcm(size_t n, T value) {
    std::vector<T> v(n, value);
    return netbuf::from_buffer(v.data(), int(n * sizeof(T)));
}

// T has to match the stream's output format, as nothing here checks it. The division drops an
// incomplete last sample.
template <class T>
std::vector<T> samples(const netbuf& b) {
    std::vector<T> v(size_t(b.size()) / sizeof(T));
    b.copy_front(v.data(), int(v.size() * sizeof(T)));
    return v;
}

const audio_format s16_mono(sample_s16, 16000, 1);

TEST(StreamBuffer, ReadsWhatWasWrittenThenRunsDry) {
    auto b = create_audio_buffer(s16_mono);
    netbuf out;
    bool flag = false;
    EXPECT_EQ(b->read(80, out, flag), 0u);
    EXPECT_TRUE(flag) << "a new buffer has ended";
    b->write(pcm<int16_t>(100, 7));
    EXPECT_EQ(b->read(80, out, flag), 80u);
    EXPECT_FALSE(flag);
    EXPECT_EQ(out.size(), 160);
    // Only 20 of the 100 frames are left. read returns that count and appends, so out grows from
    // 160 to 200 bytes.
    EXPECT_EQ(b->read(80, out, flag), 20u);
    EXPECT_EQ(out.size(), 200);
    b->mark_end();
    // At two bytes per frame this request does not fit in 32 bits when turned into a byte count.
    EXPECT_EQ(b->read(0xffffffffu, out, flag), 0u) << "a huge request does not wrap";
    EXPECT_TRUE(flag);
}

TEST(StreamBuffer, ConvertsAndDropsOnFormatChange) {
    auto b = create_audio_buffer({sample_u8, 8000, 1});
    b->write(pcm<uint8_t>(80, 192));
    netbuf out;
    bool flag = true;
    const uint32_t n = b->read(1000, out, flag);
    // Two bytes per frame: the output is 16-bit mono although no output format was set.
    EXPECT_EQ(n, uint32_t(out.size() / 2));
    EXPECT_NEAR(n, 160, 32) << "8000 to 16000 Hz";
    b->set_output_format({sample_float, 8000, 2});
    b->write(pcm<uint8_t>(4, 192));
    netbuf f;
    // The rate stays at 8000 Hz, so the count is exact: four frames of two floats, each (192 -
    // 128) / 128 = 0.5.
    EXPECT_EQ(b->read(10, f, flag), 4u);
    EXPECT_EQ(samples<float>(f), std::vector<float>(8, 0.5f));
    b->write(pcm<uint8_t>(4, 192));
    b->set_input_format({sample_u8, 8000, 1});
    EXPECT_EQ(b->read(10, f, flag), 0u) << "held audio dropped even without a change";
    EXPECT_EQ(error_of([&] { b->set_output_format({sample_u8, 8000, 2}); }), "unsupported_transform");
    EXPECT_EQ(b->output_format(), audio_format(sample_float, 8000, 2)) << "a refused format changes nothing";
    // Here only the channel count would change, from two to one between float formats, and that is
    // refused.
    EXPECT_EQ(error_of([&] { create_audio_buffer({sample_float, 16000, 2})->set_output_format({sample_float, 16000, 1}); }),
              "unsupported_transform");
}

// Packet n starts at n * 20 ms and lasts 20 ms, which is 320 samples at 16000 Hz.
audio_jitter_packet packet(uint32_t n, int16_t value) {
    return {n * 20, 20, pcm<int16_t>(320, value)};
}

TEST(StreamJitterBuffer, GapReturnsOnlyWhatIsPending) {
    auto s = create_stream_jitter_buffer(0, audio_frame_format());
    s->put(0, packet(0, 1));
    s->put(2, packet(2, 3));
    netbuf out;
    bool urgent = true;
    EXPECT_EQ(s->read(500, out, urgent), 320u) << "the gap at 20 stops the fetch";
    EXPECT_EQ(s->read(500, out, urgent), 0u) << "the next read asks again";
    // The late packet closes the gap, so the next read delivers packets 1 and 2 together, 640
    // frames behind the 320 already in out.
    s->put(1, packet(1, 2));
    EXPECT_EQ(s->read(640, out, urgent), 640u);
    const std::vector<int16_t> v = samples<int16_t>(out);
    EXPECT_EQ(v.front(), 1);
    EXPECT_EQ(v[320], 2);
    EXPECT_EQ(v.back(), 3);
}

TEST(StreamJitterBuffer, OutputIsMonoAndConverted) {
    auto s = create_stream_jitter_buffer(2, audio_frame_format());
    s->set_output_format({sample_float, 48000, 2});
    // The requested second channel is dropped while type and rate are kept.
    EXPECT_EQ(s->output_format(), audio_format(sample_float, 48000, 1));
    for (uint32_t n = 0; n < 10; ++n)
        s->put(uint16_t(n), packet(n, 16000));
    netbuf out;
    bool urgent = false;
    const uint32_t got = s->read(960, out, urgent);
    EXPECT_EQ(got, 960u);
    EXPECT_EQ(out.size(), 960 * 4);
    // Asking for two channels again resets the stream each time.
    s->set_output_format({sample_float, 48000, 2});
    netbuf more;
    // At most nine packets remain, and each gives about 960 frames at 48000 Hz, 8640 in all and
    // below the bound of 9000.
    EXPECT_LE(s->read(20000, more, urgent), 9u * 1000u);
}

// A talk stream through the speexdsp kind: 30 % of the packets swap places
// with later ones and 5 % never come. Playback pulls 320 samples per 20 ms
// tick; each packet's samples carry its number, so order shows in the PCM.
TEST(StreamJitterBuffer, ReorderedLossyStreamPlaysInOrder) {
    auto s = create_stream_jitter_buffer(2, audio_frame_format());
    // The fixed seed makes losses and delays the same in each run.
    std::mt19937 rng(142);
    std::multimap<uint32_t, uint32_t> arrivals;
    std::set<uint32_t> lost;
    for (uint32_t n = 0; n < 1000; ++n) {
        const uint32_t r = rng() % 100;
        if (r < 5) {
            lost.insert(n);
            continue;
        }
        // Values 5 to 34 of r add 20 to 80 ms. Packet n delayed by 20 ms arrives together with an
        // undelayed packet n + 1, so the map must allow equal keys.
        arrivals.emplace(n * 20 + 5 + (r < 35 ? 20 + rng() % 61 : 0), n);
    }
    std::vector<int> played;
    auto next = arrivals.begin();
    // The extra 2000 ms are 100 more ticks, time for late and still buffered packets to play out.
    for (uint32_t now = 0; now < 1000 * 20 + 2000; now += 20) {
        for (; next != arrivals.end() && next->first <= now; ++next)
            s->put(uint16_t(next->second), packet(next->second, int16_t(next->second)));
        netbuf out;
        bool urgent = true;
        s->read(320, out, urgent);
        for (int16_t v : samples<int16_t>(out))
            if (played.empty() || played.back() != v) played.push_back(v);
    }
    ASSERT_GT(played.size(), 900u);
    // Strictly rising numbers rule out repeated packets as well as swapped ones.
    for (size_t i = 1; i < played.size(); ++i)
        ASSERT_LT(played[i - 1], played[i]) << "in order";
    for (int n : played)
        EXPECT_EQ(lost.count(uint32_t(n)), 0u);
}

// put runs on the owner's executor while read runs on the playback
// thread: the stream's lock keeps both whole.
TEST(StreamJitterBuffer, PutAndReadOnTwoThreads) {
    for (int32_t kind : {0, 1}) {
        auto s = create_stream_jitter_buffer(kind, audio_frame_format());
        std::vector<int16_t> got;
        std::thread producer([&] {
            for (uint32_t n = 0; n < 500; ++n)
                s->put(uint16_t(n), packet(n, int16_t(n)));
        });
        netbuf out;
        bool urgent = false;
        for (int i = 0; i < 500; ++i)
            s->read(320, out, urgent);
        producer.join();
        // Once the producer has been joined, a read of 0 means the stream is empty and not that
        // the writer is behind.
        while (s->read(320, out, urgent))
            ;
        got = samples<int16_t>(out);
        ASSERT_EQ(got.size(), 500u * 320u) << kind;
        // Sample i belongs to packet i / 320, so one lost, doubled or torn packet shifts or breaks
        // the sequence.
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], int16_t(i / 320)) << kind;
    }
}

}  // namespace
