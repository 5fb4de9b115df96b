/*
 * Feeds an audio mixer with streams of constant samples and checks the mixed output, the frame
 * counts and the channel life cycle. A mix call reads each live channel's stream, adds the samples
 * into the caller's buffer and returns how many frames the longest one supplied. constant_stream
 * records what the mixer asked of it, and counting_sink how often a channel reported its end.
 * Constant input makes each expected sample a plain sum that can be worked out by hand.
 */
#include "plugins/talk/tessik/mixer.h"

#include <gtest/gtest.h>

#include <vector>

#include "tovu-rpt/tests/test_support.h"

using namespace tessik;
using velmora_test::error_of;

namespace {

const velmora_test::netbuf_start g_start;

// A mono stream handing out constant samples, up to `left` frames in all,
// cut into two pieces so samples straddle views; records the short flags.
template <class T>
class constant_stream : public i_audio_stream {
public:
    constant_stream(T value, uint32_t left) : m_value(value), m_left(left) {}
    uint32_t read(uint32_t frames, netbuf& out, bool& flag) override {
        // The flag is only recorded, and its value is whatever the mixer passed in, so shorts
        // shows the mixer's own view of its queue, one entry per read.
        shorts.push_back(flag);
        ++reads;
        const uint32_t n = std::min(frames, m_left);
        m_left -= n;
        // The pieces handed out point into m_bytes, which the next read refills, so a reader has
        // to use them up before it reads again.
        m_bytes.assign(n, m_value);
        const char* p = reinterpret_cast<const char*>(m_bytes.data());
        // For 16 int16_t samples size is 32 and half is 17, so the ninth sample is split between
        // the pieces. A single int16_t sample gives half = 2 = size and thus one piece.
        const int size = int(n * sizeof(T)), half = size / 2 + 1;
        if (n) {
            out.append_raw_static(p, std::min(half, size), false);
            if (half < size) out.append_raw_static(p + half, size - half, false);
        }
        return n;
    }
    audio_format output_format() override { return {sizeof(T) == 2 ? sample_s16 : sample_float, 16000, 1}; }
    void set_output_format(const audio_format&) override {}

    std::vector<bool> shorts;
    int reads = 0;

private:
    T m_value;
    uint32_t m_left;
    std::vector<T> m_bytes;
};

class counting_sink : public i_audio_mixer_channel_sink {
public:
    void ended() override { ++count; }
    int count = 0;
};

template <class T>
tovu::refc_obj<constant_stream<T>> stream(T value, uint32_t left = 1u << 30) {
    return tovu::refc_obj<constant_stream<T>>(new constant_stream<T>(value, left));
}

TEST(Mixer, SumsAndSaturates) {
    auto m = create_audio_mixer({sample_s16, 16000, 2});
    // Filled with 99, so the zeros expected below show that mix writes silence even when it
    // returns 0.
    std::vector<int16_t> out(2 * 160, 99);
    EXPECT_EQ(m->mix(out.data(), 160), 0u);
    EXPECT_EQ(out, std::vector<int16_t>(320, 0)) << "silence without channels";
    EXPECT_EQ(error_of([&] { m->add_channel({}, {}); }), "invalid_stream");

    struct row {
        int16_t a, b, mixed;
    } rows[] = {{20000, 20000, 32000}, {-20000, -20000, -32000}, {100, -300, -200}, {32767, -32767, -767}};
    for (const row& r : rows) {
        auto mixer = create_audio_mixer({sample_s16, 16000, 2});
        mixer->add_channel(stream<int16_t>(r.a), {});
        mixer->add_channel(stream<int16_t>(r.b), {});
        std::vector<int16_t> o(2 * 16);
        EXPECT_EQ(mixer->mix(o.data(), 16), 16u);
        // Clamped at each addition, in channel order: only the end value
        // is the same whichever channel comes first when neither saturates.
        if (r.a != 32767) {
            EXPECT_EQ(o, std::vector<int16_t>(32, r.mixed)) << r.a << " + " << r.b;
        } else {
            EXPECT_TRUE(o[0] == -767 || o[0] == 767) << o[0];
            EXPECT_EQ(o[0], o[1]);
        }
    }

    auto f = create_audio_mixer({sample_float, 48000, 2});
    f->add_channel(stream<float>(0.75f), {});
    f->add_channel(stream<float>(0.5f), {});
    std::vector<float> fo(2 * 8);
    EXPECT_EQ(f->mix(fo.data(), 8), 8u);
    EXPECT_EQ(fo, std::vector<float>(16, 1.0f));
}

TEST(Mixer, ShortStreamLeavesTheRestToOthers) {
    auto m = create_audio_mixer({sample_s16, 16000, 1});
    m->add_channel(stream<int16_t>(1000, 100), {});
    m->add_channel(stream<int16_t>(10, 1u << 30), {});
    std::vector<int16_t> out(160);
    EXPECT_EQ(m->mix(out.data(), 160), 160u);
    EXPECT_EQ(out[99], 1010);
    EXPECT_EQ(out[100], 10);
    EXPECT_EQ(out[159], 10);

    // out still holds 10 at index 100 from the mix above, so the 0 expected there proves that the
    // tail is overwritten with silence.
    auto alone = create_audio_mixer({sample_s16, 16000, 1});
    alone->add_channel(stream<int16_t>(1000, 100), {});
    EXPECT_EQ(alone->mix(out.data(), 160), 100u);
    EXPECT_EQ(out[100], 0);
}

TEST(Mixer, LowWaterAndAdvance) {
    auto m = create_audio_mixer({sample_s16, 16000, 1});
    auto s = stream<int16_t>(1);
    m->add_channel(s, {});
    // The mixed frames add up as queued audio. The reads see 0, 639 and 640 queued, and only the
    // last is no longer below the mark of 640.
    std::vector<int16_t> out(639);
    m->mix(out.data(), 639);
    m->mix(out.data(), 1);
    m->mix(out.data(), 1);
    EXPECT_EQ(s->shorts, (std::vector<bool>{true, true, false})) << "low water 640 at 16000 Hz";
    // 641 frames are queued and 1000 are taken off: the count has to stop at 0, since a wrapped
    // unsigned value would look like a full queue.
    m->advance(1000);
    m->mix(out.data(), 1);
    EXPECT_TRUE(s->shorts.back()) << "queued back to 0";
}

TEST(Mixer, StopFinishAndDestruction) {
    // The sinks are declared outside the block below, so their counts can still be read once the
    // mixer is gone.
    tovu::refc_obj<counting_sink> stopped(new counting_sink), finished(new counting_sink), kept(new counting_sink);
    auto a = stream<int16_t>(1), b = stream<int16_t>(2, 30), c = stream<int16_t>(3);
    std::vector<int16_t> out(20);
    {
        auto m = create_audio_mixer({sample_s16, 16000, 1});
        auto ca = m->add_channel(a, stopped);
        auto cb = m->add_channel(b, finished);
        m->add_channel(c, kept);
        ca->stop();
        // finish lets the stream play out. Its 30 frames go as 20, then 10, and the third read
        // returns 0, which is what ends the channel; a short read alone does not.
        cb->finish();
        m->mix(out.data(), 20);
        EXPECT_EQ(a->reads, 0) << "a stopped channel is not read";
        EXPECT_EQ(stopped->count, 1);
        EXPECT_EQ(finished->count, 0) << "still has audio";
        m->mix(out.data(), 20);
        EXPECT_EQ(finished->count, 0);
        m->mix(out.data(), 20);
        EXPECT_EQ(finished->count, 1) << "ends when its read returns 0";
        m->mix(out.data(), 20);
        EXPECT_EQ(stopped->count, 1);
        EXPECT_EQ(finished->count, 1);
        EXPECT_EQ(b->reads, 3) << "an ended channel is never mixed again";
        EXPECT_EQ(kept->count, 0);
    }
    EXPECT_EQ(kept->count, 1) << "the mixer's end lets the last channel go";
}

// A real stream: the stream buffer, converted to float for the mixer.
TEST(Mixer, MixesStreamBuffers) {
    auto m = create_audio_mixer({sample_float, 16000, 2});
    auto b = create_audio_buffer({sample_s16, 16000, 1});
    b->set_output_format({sample_float, 16000, 1});
    std::vector<int16_t> pcm(50, 16384);
    // 100 bytes are 50 mono samples, so the mix below returns 50 of the 80 frames asked for. In
    // the stereo output, index 100 is the left sample of frame 50, the first one without audio.
    b->write(netbuf::from_buffer(pcm.data(), 100));
    m->add_channel(tovu::refc_obj<i_audio_stream>(b.get()), {});
    std::vector<float> out(2 * 80);
    EXPECT_EQ(m->mix(out.data(), 80), 50u);
    EXPECT_FLOAT_EQ(out[0], 16384 / 32767.0f);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[100], 0.0f);
}

}  // namespace
