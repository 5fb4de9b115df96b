#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "plugins/talk/tessik/speech_preprocessor.h"

using namespace tessik;

namespace {

const speech_flags steady_speech{true, false, true};
const speech_flags unsteady_speech{true, true, true};
const speech_flags silence{};

// The microphone channel's settings: N = 320 at 16000 Hz, target 12800,
// 20 dB at most, +2 / -3 dB per second.
tessik_gain_control dsp_agc() {
    tessik_gain_control g(320, 16000);
    g.enabled = 1;
    g.set_level(12800);
    g.set_max_gain_db(20);
    g.set_increment_db(2);
    g.set_decrement_db(-3);
    return g;
}

TEST(GainControl, SettingsGiveThePerFrameSteps) {
    tessik_gain_control g = dsp_agc();
    EXPECT_NEAR(g.increase_step, 1.004616f, 1e-6f);
    EXPECT_NEAR(g.decrease_step, 0.993116f, 1e-6f);
    EXPECT_NEAR(g.max_gain, 10.0f, 1e-3f);
    tessik_gain_control d(320, 16000);
    EXPECT_NEAR(d.increase_step, std::exp(0.11513f * 40 * 0.02f), 1e-6f);
    EXPECT_EQ(d.level, 8000.0f);
    d.set_level(0.5f);
    EXPECT_EQ(d.level, 1.0f);
    d.set_level(1e6f);
    EXPECT_EQ(d.level, 32768.0f);
    // Weights: falling with frequency, the 3800 Hz bump on top, a floor of
    // 0.01 before squaring (reached only above 16 kHz).
    auto weight = [](double f) {
        const double w = 0.35 - 0.35 * f / 16000 + 0.73 * std::exp(-0.5 * (f - 3800) * (f - 3800) / 900000);
        return float(std::max(w, 0.01) * std::max(w, 0.01));
    };
    for (int i : {0, 100, 152, 319}) EXPECT_NEAR(d.weights[size_t(i)], weight(i * 25.0), 1e-6f) << i;
    EXPECT_GT(d.weights[152], d.weights[0]) << "bin 152 is 3800 Hz";
    tessik_gain_control wide(960, 48000);
    EXPECT_FLOAT_EQ(wide.weights[959], 0.01f * 0.01f);
}

TEST(GainControl, LoudnessFromThePowerSpectrum) {
    tessik_gain_control g(320, 16000);
    std::vector<float> p(320, 0.0f);
    EXPECT_EQ(g.loudness(p.data()), 1.0f) << "digital silence";
    p[0] = p[1] = 1e9f;
    EXPECT_EQ(g.loudness(p.data()), 1.0f) << "bins 0 and 1 are left out";
    p[2] = 1.0f;
    EXPECT_FLOAT_EQ(g.loudness(p.data()), std::sqrt(1.0f + 640.0f * g.weights[2]));
    p.assign(320, 1e9f);
    EXPECT_EQ(g.loudness(p.data()), 32768.0f);
    tessik_gain_control tiny(2, 16000);
    EXPECT_EQ(tiny.loudness(p.data()), 1.0f);
}

// From windowed samples in one pass, the loudness is the same float as from
// the scaled power spectrum: sizes that leave one, two or three bins past
// the four- and two-bin passes, and one too small for either.
TEST(GainControl, LoudnessOfSamplesIsThatOfTheirSpectrum) {
    for (int n : {320, 160, 15, 10, 6, 2}) {
        SCOPED_TRACE(n);
        tessik_gain_control g(n, 16000);
        tessik_fft fft(n);
        std::vector<float> in(2 * static_cast<size_t>(n)), power(static_cast<size_t>(n));
        for (int i = 0; i < 2 * n; ++i) in[size_t(i)] = float(9000 * std::sin(0.07 * i) + (i * 7919) % 401 - 200);
        const float scale = 1.0f / (4.0f * float(n) * float(n));
        fft.real_power(in.data(), power.data());
        for (float& v : power) v *= scale;
        EXPECT_EQ(g.loudness(fft, in.data(), scale), g.loudness(power.data()));
        // All bins from 0: the sum in bin order.
        float sum = 0;
        for (int k = 0; k < n; ++k) sum += 3.0f * power[size_t(k)] * g.weights[size_t(k)];
        EXPECT_EQ(fft.real_weighted_sum(in.data(), scale, 3.0f, g.weights.data(), 0), sum);
    }
}

// Quiet speech wants all the gain there is: the gain climbs by at most one
// step per frame and never past the start limit or the maximum.
TEST(GainControl, GainRisesByAtMostOneStepWithinItsLimits) {
    tessik_gain_control g = dsp_agc();
    float before = g.gain;
    for (int frame = 21; frame < 2000; ++frame) {
        g.run(300.0f, steady_speech, 0.999f, -1.0f, frame);
        EXPECT_LE(g.gain / before, 1.004616f * (1 + 1e-6f)) << frame;
        EXPECT_GE(g.gain, 0.001f);
        EXPECT_LE(g.gain, std::min(g.max_gain, g.start_limit) * (1 + 1e-6f));
        before = g.gain;
    }
    EXPECT_NEAR(g.gain, 10.0f, 1e-3f);
    EXPECT_EQ(g.gain_db(), 20);
    // Before frame 21 nothing raises the start limit: the gain stays at 1.
    tessik_gain_control early = dsp_agc();
    for (int frame = 1; frame < 21; ++frame) early.run(300.0f, steady_speech, 0.999f, -1.0f, frame);
    EXPECT_EQ(early.gain, 1.0f);
    EXPECT_EQ(early.start_limit, 1.0f);
}

TEST(GainControl, WhatStopsAnUpdate) {
    struct row {
        const char* what;
        int enabled;
        speech_flags flags;
        float echo_ratio;
        bool changes;
    } rows[] = {
        {"off", 0, steady_speech, -1, false},
        {"no speech", 1, silence, -1, false},
        {"strong residual echo", 1, steady_speech, 0.2f, false},
        {"weaker residual echo", 1, steady_speech, 0.19f, true},
        {"no echo canceller", 1, steady_speech, -1, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tessik_gain_control g = dsp_agc();
        g.enabled = r.enabled;
        g.gain = 5.0f;
        g.start_limit = 10.0f;
        g.run(20000.0f, r.flags, 0.999f, r.echo_ratio, 100);  // loud: the target is below the gain
        EXPECT_EQ(g.gain != 5.0f, r.changes);
        EXPECT_EQ(g.previous_loudness, r.enabled ? 20000.0f : 1.0f);
    }
}

TEST(GainControl, SmoothedLoudnessIsCutToTenTimesTheFrame) {
    tessik_gain_control g = dsp_agc();
    g.smoothed_loudness = 50000.0f;
    g.run(1000.0f, steady_speech, 0.9f, -1.0f, 100);
    EXPECT_EQ(g.smoothed_loudness, 10000.0f);
}

// A talker at loudness x heard long enough for the smoothed loudness to be
// (0.001 x)^3: the target is 12800 / x. One unsteady frame then steady
// ones, each lowering the gain by one step during the hold they start.
std::vector<float> lowered_in_a_hold(tessik_gain_control& g, float gain, float x, int frames) {
    g.gain = gain;
    g.start_limit = 10.0f;
    g.smoothed_loudness = float(std::pow(0.001 * x, 3.0));
    g.weight_sum = 1.0f;
    g.previous_loudness = x;
    std::vector<float> stored;
    for (int i = 0; i < frames; ++i) {
        g.run(x, i == 0 ? unsteady_speech : steady_speech, 0.999f, -1.0f, 100);
        stored.push_back(g.gain);
    }
    return stored;
}

// Three lowering updates during a hold store g1 > g2 > g3; the frames after
// walk back g3, g2, g1, and taking g1 ends the hold with one update.
TEST(GainControl, HoldAndUnwindReplayTheStoredGains) {
    tessik_gain_control g = dsp_agc();
    const std::vector<float> stored = lowered_in_a_hold(g, 8.0f, 20000.0f, 3);
    ASSERT_EQ(g.history_count, 3);
    EXPECT_GT(stored[0], stored[1]);
    EXPECT_GT(stored[1], stored[2]);
    EXPECT_EQ(g.hold, 1);
    g.run(5000.0f, silence, 0.5f, -1.0f, 100);
    EXPECT_EQ(g.gain, stored[2]);
    EXPECT_EQ(g.unwinding, 1);
    g.run(5000.0f, silence, 0.5f, -1.0f, 100);
    EXPECT_EQ(g.gain, stored[1]);
    g.run(5000.0f, silence, 0.5f, -1.0f, 100);
    EXPECT_EQ(g.hold, 0);
    EXPECT_EQ(g.history_count, 0);
    // The closing update used the frame loudness: 12800 / 5000 is below g1.
    EXPECT_FLOAT_EQ(g.gain, stored[0] * g.decrease_step);
    g.run(5000.0f, silence, 0.5f, -1.0f, 100);
    EXPECT_FLOAT_EQ(g.gain, stored[0] * g.decrease_step) << "no hold, no speech: nothing changes";
}

TEST(GainControl, HistoryKeepsTheNewest500) {
    tessik_gain_control g = dsp_agc();
    g.decrease_step = 0.999f;  // 501 steps down stay above the target
    const std::vector<float> stored = lowered_in_a_hold(g, 10.0f, 32000.0f, 501);
    ASSERT_EQ(stored.size(), 501u);
    EXPECT_EQ(g.history_count, 500);
    for (int i = 0; i < 500; ++i) {
        g.run(32000.0f, silence, 0.5f, -1.0f, 100);
        if (i < 499) {
            EXPECT_EQ(g.gain, stored[size_t(500 - i)]) << i;
        }
    }
    EXPECT_EQ(g.hold, 0) << "the oldest stored gain was dropped, so 500 steps empty the history";
}

// The preprocessor around speexdsp's: silence skips the detector, the
// result flags follow VAD, and the gain is applied under the 28000 peak.
TEST(Preprocessor, DetectorHookFlagsAndPeakLimit) {
    tessik_preprocessor pre(320, 16000);
    tessik_speech_detector* d = nullptr;
    ASSERT_EQ(pre.ctl(preprocess_get_detector, &d), 0);
    EXPECT_EQ(d, &pre.detector);
    std::vector<int16_t> frame(320, 0);
    EXPECT_EQ(pre.run(frame.data()), 3) << "VAD off";
    int32_t on = 1;
    pre.ctl(SPEEX_PREPROCESS_SET_VAD, &on);
    EXPECT_EQ(pre.run(frame.data()), 0) << "digital silence does not reach the detector";
    EXPECT_TRUE(pre.detector.window.empty());
    EXPECT_EQ(pre.last_loudness, 1.0f);

    std::vector<int16_t> tone(320);
    for (int i = 0; i < 320; ++i) tone[size_t(i)] = int16_t(10000 * std::sin(2 * M_PI * 1000 * i / 16000.0));
    int32_t off = 0;
    pre.ctl(SPEEX_PREPROCESS_SET_DENOISE, &off);  // a steady tone would be taken for noise
    frame = tone;
    pre.run(frame.data());  // the library's output lags its input by one frame
    frame = tone;
    EXPECT_EQ(pre.run(frame.data()), 2) << "the first 25 frames are active";
    EXPECT_EQ(pre.detector.window.size(), 1u) << "the first analysis window held silence only";
    EXPECT_GT(pre.last_loudness, 1000.0f);

    pre.ctl(SPEEX_PREPROCESS_SET_AGC, &on);
    // A steady tone without hangover is no speech: nothing updates the gain.
    pre.detector.set_hangover(0);
    pre.agc.gain = pre.agc.start_limit = 10.0f;
    int peak = 0;
    for (int i = 0; i < 5; ++i) {
        frame = tone;
        pre.run(frame.data());
        for (int16_t s : frame) peak = std::max(peak, std::abs(int(s)));
    }
    EXPECT_GT(peak, 27000);
    EXPECT_LE(peak, 28000);
    int32_t db = 0;
    pre.ctl(SPEEX_PREPROCESS_GET_AGC_GAIN, &db);
    EXPECT_EQ(db, int32_t(std::lround(std::log(pre.agc.gain) * 8.6858f)));
}

// A state with nothing to suppress gives what the library gives: its
// input one frame late.
TEST(Preprocessor, WithoutSuppressionMatchesTheLibrary) {
    tessik_preprocessor ours(320, 16000);
    SpeexPreprocessState* lib = speex_preprocess_state_init(320, 16000);
    int32_t off = 0;
    ours.ctl(SPEEX_PREPROCESS_SET_DENOISE, &off);
    speex_preprocess_ctl(lib, SPEEX_PREPROCESS_SET_DENOISE, &off);
    uint32_t seed = 3;
    for (int k = 0; k < 60; ++k) {
        std::vector<int16_t> a(320);
        for (int i = 0; i < 320; ++i) {
            seed = seed * 1664525u + 1013904223u;
            a[size_t(i)] = int16_t((k % 20 < 10 ? 9000 * std::sin(0.02 * (k * 320 + i)) : 0) + int(seed >> 24) - 128);
        }
        std::vector<int16_t> b = a;
        ours.run(a.data());
        speex_preprocess_run(lib, b.data());
        ASSERT_EQ(a, b) << k;
    }
    speex_preprocess_state_destroy(lib);
}

TEST(Fft, MatchesTheDirectTransform) {
    for (int n : {640, 320, 24, 15, 10, 8, 5, 4, 1}) {
        SCOPED_TRACE(n);
        tessik_fft fft(n);
        std::vector<std::complex<float>> in(static_cast<size_t>(n)), out(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) in[size_t(i)] = {float(std::sin(0.3 * i) * 100 + i % 7), float(i % 3)};
        fft.forward(in.data(), out.data());
        for (int k = 0; k < n; ++k) {
            std::complex<double> x;
            for (int i = 0; i < n; ++i)
                x += std::complex<double>(in[size_t(i)]) * std::polar(1.0, -2 * M_PI * double(i) * k / n);
            ASSERT_NEAR(out[size_t(k)].real(), x.real(), 0.05 + std::abs(x) * 1e-4) << k;
            ASSERT_NEAR(out[size_t(k)].imag(), x.imag(), 0.05 + std::abs(x) * 1e-4) << k;
        }
    }
    // The power of 2n real samples through the n-point transform (an odd
    // n leaves the last bin to the scalar path).
    for (int n : {320, 15}) {
        SCOPED_TRACE(n);
        tessik_fft half(n);
        std::vector<float> real(2 * static_cast<size_t>(n)), power(static_cast<size_t>(n));
        for (int i = 0; i < 2 * n; ++i)
            real[size_t(i)] = float(1000 * std::sin(0.05 * i) + 300 * std::cos(1.3 * i) + i % 11);
        half.real_power(real.data(), power.data());
        for (int k = 0; k < n; ++k) {
            std::complex<double> x;
            for (int i = 0; i < 2 * n; ++i)
                x += double(real[size_t(i)]) * std::polar(1.0, -M_PI * double(i) * k / n);
            ASSERT_NEAR(power[size_t(k)], std::norm(x), 1.0 + std::norm(x) * 1e-3) << k;
        }
    }
}

}  // namespace
