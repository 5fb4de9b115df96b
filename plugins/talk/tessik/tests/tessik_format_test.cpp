/*
 * Checks the audio format types and the moving average as plain values: defaults, derived sizes,
 * text form, equality, and how the averaging window slides once full.
 */
#include "plugins/talk/tessik/audio_format.h"

#include <gtest/gtest.h>

#include "tovu-rpt/tests/test_support.h"

using namespace tessik;

namespace {

const velmora_test::netbuf_start g_start;

TEST(AudioFormat, DefaultFrameFormat) {
    audio_frame_format f;
    EXPECT_EQ(f.to_string(), "16000/16/1");
    // 320 samples at 16000 Hz last 20 ms, and at 2 bytes each they take 640 bytes.
    EXPECT_EQ(f.duration_ms(), 20u);
    EXPECT_EQ(f.frame_bytes(), 640u);
    audio_frame_format g(160);
    EXPECT_EQ(g.samples_per_frame, 160u);
    EXPECT_TRUE(f == g) << "the frame size takes no part in equality";
    g.sample_rate = 8000;
    EXPECT_TRUE(f != g);
}

TEST(AudioFormat, SampleTypeTable) {
    struct row {
        uint32_t type;
        uint32_t bits, bytes;
        const char* text;
    } rows[] = {
        {sample_s8, 8, 1, "8000/8/2"},     {sample_u8, 8, 1, "8000/8/2"},     {sample_s16, 16, 2, "8000/16/2"},
        {sample_s32, 32, 4, "8000/32/2"},  {sample_float, 32, 4, "8000/32/2"}, {5, 0, 0, "8000/0/2"},
        {7, 0, 0, "8000/0/2"},             {1000, 0, 0, "8000/0/2"},
    };
    // Types outside the table count as 0 bits instead of failing. The text carries the width only,
    // so signed and unsigned 8-bit samples both read 8000/8/2.
    for (const row& r : rows) {
        audio_format f(r.type, 8000, 2);
        EXPECT_EQ(f.bits_per_sample(), r.bits) << r.type;
        EXPECT_EQ(f.bytes_per_sample(), r.bytes) << r.type;
        EXPECT_EQ(f.to_string(), r.text) << r.type;
    }
}

TEST(AudioFormat, PacketsStartAsTheEngineExpects) {
    audio_dsp_packet p;
    EXPECT_EQ(*p.format, audio_format(sample_s16, 16000, 1));
    EXPECT_TRUE(p.data.empty());
    EXPECT_TRUE(p.metrics->lag_correlations.empty());
    audio_dsp_packet q;
    EXPECT_NE(p.metrics.get(), q.metrics.get()) << "a new metrics object per packet";
}

TEST(MovingAverage, GrowsThenSlides) {
    moving_average m;
    EXPECT_FLOAT_EQ(m.add(1), 1.0f);
    EXPECT_FLOAT_EQ(m.add(2), 1.5f);
    EXPECT_FLOAT_EQ(m.add(3), 2.0f);
    for (int v = 4; v <= 100; ++v)
        m.add(float(v));
    // The values 1 to 100 sum to 5050 and fill the window of 100 exactly, so the index has wrapped
    // to 0, the slot of the oldest value.
    EXPECT_TRUE(m.full);
    EXPECT_EQ(m.index, 0u);
    EXPECT_FLOAT_EQ(m.average, 50.5f);
    // The 101st value replaces the 1st: (5050 - 1 + 101) / 100.
    EXPECT_FLOAT_EQ(m.add(101), 51.5f);
    EXPECT_EQ(m.index, 1u);
}

}  // namespace
