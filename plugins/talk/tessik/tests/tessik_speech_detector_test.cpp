/*
 * Feeds a speech detector one level per frame and checks the flags that process returns together
 * with the public counters it keeps. Each result depends on the frames before it, so every
 * detector test builds its own detector and sends frames in a fixed order. Tests that need exact
 * numbers pin the floor first, because otherwise it follows the input.
 */
#include "plugins/talk/tessik/speech_detector.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tovu-rpt/tests/test_support.h"

using namespace tessik;
using velmora_test::error_of;

namespace {

TEST(SpeechDetector, FirstHangoverFramesReportActive) {
    tessik_speech_detector d;
    // A new detector starts inside its hangover: 25 frames report active without any activity, and
    // the 26th is the first that does not.
    for (int i = 0; i < 25; ++i) {
        const speech_flags f = d.process(100.0f);
        EXPECT_TRUE(f.result_active) << i;
        EXPECT_FALSE(f.activity) << i;
    }
    EXPECT_FALSE(d.process(100.0f).result_active);
    EXPECT_EQ(d.level_db, 0.0f) << "a steady level never rises above 4 x floor";
    EXPECT_EQ(d.floor, 100.0f);
}

TEST(SpeechDetector, FixedFloorPinnedNumbers) {
    // The comparison with 4 x floor is strict, so 4000 fails and 4001 passes at a floor of 1000.
    // activity follows at once, while the active result waits for the third such frame in a row.
    struct row {
        float x;
        bool activity, detector_active;
        float level_db;
    } rows[] = {
        {4000.0f, false, false, 0.0f},
        {4001.0f, true, false, 27.7f},
        {4001.0f, true, false, 27.7f},
        {4001.0f, true, true, 27.7f},
        {4001.0f, true, true, 27.7f},
    };
    tessik_speech_detector d;
    d.set_fixed_floor(1000.0f);
    d.set_hangover(0);
    int frame = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(frame++);
        const speech_flags f = d.process(r.x);
        EXPECT_EQ(f.activity, r.activity);
        EXPECT_EQ(f.result_active, r.detector_active);
        EXPECT_NEAR(d.level_db, r.level_db, 0.05f);
        EXPECT_EQ(d.floor, 1000.0f);
    }
    // The level uses the natural logarithm, not log10: 20 * ln(4.001) is about 27.7.
    EXPECT_FLOAT_EQ(20 * std::log(4.001f), d.level_db);
}

TEST(SpeechDetector, HangoverAfterSpeechThenCountersClear) {
    tessik_speech_detector d;
    d.set_fixed_floor(1000.0f);
    d.set_hangover(8);
    for (int i = 0; i < 9; ++i)
        d.process(1000.0f);  // spend the start-up hangover
    for (int i = 0; i < 5; ++i)
        d.process(8000.0f);
    EXPECT_EQ(d.above_count, 5u);
    // Eight quiet frames are still reported active; the ninth ends the hangover and also clears
    // above_count.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(d.process(1000.0f).result_active) << "hangover frame " << i;
    EXPECT_FALSE(d.process(1000.0f).result_active);
    EXPECT_EQ(d.above_count, 0u);
}

TEST(SpeechDetector, LoudWindowMakesFiveUnsteadyFramesAndThresholdStaysAbove20) {
    tessik_speech_detector d;
    d.set_fixed_floor(1000.0f);
    d.set_hangover(0);
    // Speech long enough to fill the 50-value mean, at a steady level.
    for (int i = 0; i < 60; ++i)
        d.process(8000.0f);
    ASSERT_TRUE(d.db_mean.full);
    EXPECT_FALSE(d.unsteady);
    // 61 loud values in the window.
    int unsteady = 0;
    std::vector<float> thresholds;
    for (int i = 0; i < 70; ++i) {
        const float before = d.threshold;
        const speech_flags f = d.process(30000.0f);
        if (f.unsteady) {
            ++unsteady;
            thresholds.push_back(before);
        }
        EXPECT_GE(d.threshold, 20.0f);
    }
    EXPECT_EQ(d.loud_count, 70u);
    // Loud frames 61 to 70 raise unsteady_count to 10, but only five of them carry the flag.
    EXPECT_EQ(unsteady, 5);
    EXPECT_EQ(d.unsteady_count, 10u) << "counted on past the five unsteady frames";
}

TEST(SpeechDetector, LoudValuesLeaveWithTheWindow) {
    tessik_speech_detector d;
    d.process(30000.0f);
    EXPECT_EQ(d.loud_count, 1u);
    // The window holds 250 values: one loud and 249 quiet ones fill it, and the next quiet value
    // pushes the loud one out.
    for (int i = 0; i < 249; ++i)
        d.process(10.0f);
    EXPECT_EQ(d.loud_count, 1u);
    d.process(10.0f);
    EXPECT_EQ(d.loud_count, 0u);
    EXPECT_EQ(d.minimum, 10.0f);
}

TEST(SpeechDetector, AverageIndexedRead) {
    basic_moving_average<50> m;
    m.add(1);
    m.add(3);
    EXPECT_EQ(m.get_val(0), 1.0f);
    EXPECT_EQ(m.get_val(1), 3.0f);
    EXPECT_EQ(m.get_val(2), 2.0f) << "past the values held: the mean";
    // An index equal to the template size throws, unlike an index that is merely not filled yet.
    EXPECT_EQ(error_of([&] { m.get_val(50); }), "get_val");
}

}  // namespace
