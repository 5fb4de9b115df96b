/*
 * Drives the speex capture processor through its public calls and checks its helper functions one
 * by one. The signal tests make a far end from synthesized speech, pass it through a simulated
 * room to get the microphone signal, feed both in 320-sample frames and collect what process_frame
 * yields. With echo cancelling on, the order of add_playback and add_capture decides which frames
 * are paired. The speech needs espeak-ng and sox on the machine, and the offline test also needs
 * python3 and the built tool.
 */
#include <gtest/gtest.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "plugins/talk/tessik/dsp_graph.h"
#include "tovu-rpt/tests/test_support.h"

using namespace tessik;
using velmora_test::error_of;

namespace {

const velmora_test::netbuf_start g_start;

using pcm = std::vector<int16_t>;

// The offset counts samples and the length counts bytes: frame 2 starts at sample 640 and takes
// 640 bytes. v must hold at least (frame + 1) x 320 samples.
netbuf frame_of(const pcm& v, size_t frame) { return netbuf::from_buffer(v.data() + frame * 320, 640); }

pcm samples_of(const netbuf& b) {
    pcm v(size_t(b.size()) / 2);
    b.copy_front(v.data(), b.size());
    return v;
}

audio_dsp_config config(bool agc, bool ec, bool attenuate) {
    audio_dsp_config c;
    c.auto_gain = agc;
    c.echo_cancel = ec;
    c.echo_attenuate = attenuate;
    return c;
}

// 10 s of espeak-ng speech at 16 kHz, with pauses between the sentences.
pcm speech() {
    // Rendered once per process and handed out as copies. A failed render leaves the cache empty,
    // so the next caller tries again and the tests assert that they got samples.
    static pcm cached;
    if (!cached.empty()) return cached;
    velmora_test::temp_dir dir("tessik-dsp");
    const int rc = velmora_test::shell(
        dir.path(),
        "espeak-ng -w a.wav 'The echo canceller learns the room. Then the far side talks again, and again.' && "
        "espeak-ng -w b.wav 'Every frame is twenty milliseconds long. Pauses let the detector see onsets.' && "
        "sox a.wav b.wav a.wav b.wav -r 16000 -b 16 -c 1 s.wav pad 0 10 trim 0 10 && "
        "sox s.wav -t raw -e signed -b 16 s.raw");
    if (rc != 0) return cached;
    const std::string raw = velmora_test::read_file(dir / "s.raw");
    cached.resize(raw.size() / 2);
    std::memcpy(cached.data(), raw.data(), cached.size() * 2);
    return cached;
}

// A 100 ms room: a direct path after 5 ms, then a decaying diffuse tail.
pcm in_room(const pcm& far, double gain) {
    std::mt19937 rng(7);
    std::normal_distribution<double> n(0, 1);
    std::vector<double> h(1600);
    h[80] = 0.6;
    for (size_t i = 81; i < h.size(); ++i) h[i] = 0.25 * n(rng) * std::exp(-double(i - 80) / 300.0);
    pcm out(far.size());
    for (size_t t = 0; t < far.size(); ++t) {
        double acc = 0;
        // Plain convolution: taps below 80 are zero and are skipped, and k <= t keeps t - k from
        // running below the first far sample.
        for (size_t k = 80; k < h.size() && k <= t; ++k) acc += h[k] * far[t - k];
        // The clamp comes before the cast because converting an out-of-range double to int16_t is
        // undefined.
        out[t] = int16_t(std::max(-32768.0, std::min(32767.0, gain * acc + n(rng) * 3)));
    }
    return out;
}

double energy(const pcm& v, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to && i < v.size(); ++i) e += double(v[i]) * v[i];
    return e;
}

TEST(SpeexDsp, FramesNeedWholeFrameBytes) {
    auto dsp = create_speex_dsp();
    const audio_dsp_config c = dsp->get_config();
    EXPECT_FALSE(c.auto_gain || c.echo_cancel || c.echo_attenuate);
    EXPECT_EQ(c.format.frame_bytes(), 640u);
    audio_dsp_packet p;
    EXPECT_EQ(dsp->add_capture(netbuf::from_string(std::string(639, '\0'))), 1278u);
    EXPECT_FALSE(dsp->process_frame(p));
    // 639 + 641 = 1280 bytes, exactly two frames: one comes out here and leaves one as backlog,
    // the second comes out below, and the third call finds nothing.
    dsp->add_capture(netbuf::from_string(std::string(641, '\0')));
    ASSERT_TRUE(dsp->process_frame(p));
    EXPECT_EQ(p.data.size(), 640);
    EXPECT_EQ(p.format->sample_rate, 16000u);
    EXPECT_EQ(p.metrics->capture_backlog, 1u);
    EXPECT_EQ(p.metrics->residual_echo, 0.0f);
    // Holding the first object keeps its memory in use, so the second cannot land at the same
    // address by chance.
    auto first = p.metrics;
    ASSERT_TRUE(dsp->process_frame(p));
    EXPECT_NE(first.get(), p.metrics.get()) << "a new metrics object per frame";
    EXPECT_FALSE(dsp->process_frame(p));
}

TEST(SpeexDsp, EchoCancelPairsQueuesDropsAfterResetAndResetsOnDrift) {
    auto dsp = create_speex_dsp();
    dsp->configure(config(false, true, false));
    const std::string f(640, '\1');
    audio_dsp_packet p;
    // No far end: the capture queue grows until it is more than the drift
    // limit (2 x 640) ahead, then both are emptied.
    dsp->add_capture(netbuf::from_string(f));
    dsp->add_playback(netbuf::from_string(f));  // dropped: the first far frame after a reset
    EXPECT_FALSE(dsp->process_frame(p));
    // Now 1280 against 0, which is exactly the limit and not yet over it, so nothing is reset.
    dsp->add_capture(netbuf::from_string(f));
    EXPECT_FALSE(dsp->process_frame(p));
    dsp->add_capture(netbuf::from_string(f));
    EXPECT_FALSE(dsp->process_frame(p)) << "1920 against 0: more than 1280 apart";
    dsp->add_playback(netbuf::from_string(f));
    dsp->add_capture(netbuf::from_string(f));
    EXPECT_FALSE(dsp->process_frame(p)) << "the reset dropped the queues; this far frame is dropped again";
    dsp->add_playback(netbuf::from_string(f));
    ASSERT_TRUE(dsp->process_frame(p));
    // Only the capture block added after the reset was left to pair. With the three earlier ones
    // still queued, the backlog here would be 3.
    EXPECT_EQ(p.metrics->capture_backlog, 0u);
    EXPECT_EQ(p.metrics->playback_backlog, 0u);
    EXPECT_FALSE(dsp->process_frame(p));
    // A larger block raises the drift limit to twice its size.
    EXPECT_EQ(dsp->add_capture(netbuf::from_string(std::string(6400, '\0'))), 12800u);
    EXPECT_FALSE(dsp->process_frame(p)) << "6400 apart is within 12800";
    dsp->add_playback(netbuf::from_string(std::string(6400, '\0')));
    int frames = 0;
    while (dsp->process_frame(p)) ++frames;
    EXPECT_EQ(frames, 10);
}

TEST(SpeexDsp, OnlySixteenBitMonoConfigures) {
    auto dsp = create_speex_dsp();
    dsp->configure(config(true, false, false));
    struct row {
        uint32_t type, rate, channels, samples;
    } rows[] = {{sample_s16, 16000, 2, 320}, {sample_float, 16000, 1, 320}, {sample_s16, 0, 1, 320},
                {sample_s16, 16000, 1, 0}, {sample_s16, 16000, 1, 15}};
    // Each row breaks one field of the default format. The flags are the reverse of the accepted
    // configuration's, so a refused call that had stored part of its input would show in
    // get_config.
    for (const row& r : rows) {
        audio_dsp_config c = config(false, true, true);
        c.format.sample_type = r.type;
        c.format.sample_rate = r.rate;
        c.format.channels = r.channels;
        c.format.samples_per_frame = r.samples;
        EXPECT_EQ(error_of([&] { dsp->configure(c); }), "/unsupported_format") << r.channels << " " << r.samples;
        EXPECT_TRUE(dsp->get_config().auto_gain) << "the previous configuration stays";
        EXPECT_FALSE(dsp->get_config().echo_cancel);
    }
    audio_dsp_config c = config(false, false, false);
    // 160 samples are 320 bytes, so the block below is one whole frame; at the default 640 bytes
    // it would give none.
    c.format.samples_per_frame = 160;
    dsp->configure(c);
    audio_dsp_packet p;
    dsp->add_capture(netbuf::from_string(std::string(320, '\0')));
    ASSERT_TRUE(dsp->process_frame(p));
    EXPECT_EQ(p.data.size(), 320);
}

// With our additions off, the graph is speexdsp's canceller and
// preprocessor called directly, frame for frame (far frame k + 1 against
// near frame k: the first far frame after the reset is dropped).
TEST(SpeexDsp, WithoutOurAdditionsEqualsTheLibrary) {
    const pcm far = speech();
    ASSERT_FALSE(far.empty());
    const pcm near = in_room(far, 0.5);
    for (bool ec : {true, false}) {
        SCOPED_TRACE(ec);
        auto dsp = create_speex_dsp();
        dsp->configure(config(false, ec, false));
        // These sizes and the settings below must equal the graph's own, or the outputs part. 3840
        // filter taps are 240 ms at 16 kHz.
        SpeexEchoState* echo = speex_echo_state_init(320, 3840);
        int32_t rate = 16000;
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        SpeexPreprocessState* pre = speex_preprocess_state_init(320, 16000);
        auto set = [&](int request, int32_t v) { speex_preprocess_ctl(pre, request, &v); };
        set(SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, -12);
        set(SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, -40);
        set(SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, -15);
        // Here the state itself is the argument, not the address of a variable as in set(); null
        // leaves the preprocessor without an echo state.
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, ec ? echo : nullptr);
        set(SPEEX_PREPROCESS_SET_DENOISE, 1);
        set(SPEEX_PREPROCESS_SET_VAD, 0);
        set(SPEEX_PREPROCESS_SET_AGC, 0);
        int differing = 0;
        for (size_t k = 0; k + 1 < far.size() / 320 && k < 300; ++k) {
            dsp->add_playback(frame_of(far, k));
            dsp->add_capture(frame_of(near, k));
            audio_dsp_packet p;
            // With the canceller on, round 0 gives no frame: its far frame is dropped and near
            // frame 0 waits. From then on far frame k pairs with near frame k - 1, so round 5
            // compares far 5 with near 4.
            ASSERT_EQ(dsp->process_frame(p), !ec || k > 0) << k;
            if (ec && k == 0) continue;
            pcm out(320);
            const size_t nk = ec ? k - 1 : k;
            if (ec) {
                speex_echo_playback(echo, far.data() + k * 320);
                speex_echo_capture(echo, near.data() + nk * 320, out.data());
            } else {
                std::memcpy(out.data(), near.data() + nk * 320, 640);
            }
            speex_preprocess_run(pre, out.data());
            if (samples_of(p.data) != out) ++differing;
        }
        EXPECT_EQ(differing, 0);
        speex_preprocess_state_destroy(pre);
        speex_echo_state_destroy(echo);
    }
}

// Far speech through a 100 ms room into a silent near end: after 5 s the
// sent frames carry at least 15 dB less than the microphone, and the
// activity correlation of the echo latches "echo_detected".
TEST(SpeexDsp, CancelsRoomEchoAndDetectsIt) {
    const pcm far = speech();
    ASSERT_FALSE(far.empty());
    const pcm near = in_room(far, 0.8);
    auto dsp = create_speex_dsp();
    dsp->configure(config(false, true, false));
    pcm out;
    bool latched = false;
    float residual = 0;
    const size_t frames = far.size() / 320;
    for (size_t k = 0; k < frames; ++k) {
        dsp->add_playback(frame_of(far, k));
        // The near signal is fed one frame late to match the far frame dropped in round 0. Each
        // later round has a pair ready, and out lines up with near sample by sample, which the
        // energy ratio needs.
        if (k > 0) dsp->add_capture(frame_of(near, k - 1));
        audio_dsp_packet p;
        if (!dsp->process_frame(p)) continue;
        const pcm s = samples_of(p.data);
        out.insert(out.end(), s.begin(), s.end());
        latched |= p.metrics->echo_detected != 0;
        residual = std::max(residual, p.metrics->residual_echo);
        EXPECT_LE(p.metrics->residual_echo, 0.5f);
        if (!p.metrics->lag_correlations.empty()) {
            EXPECT_EQ(p.metrics->lag_correlations.size(), 15u);
        }
    }
    ASSERT_GT(out.size(), 9 * 16000u);
    // The added 1 keeps the division defined when the output is fully silent. Both sums start at
    // sample 80000, and 15 dB means about 1/32 of the energy is left.
    const double erle = 10 * std::log10(energy(near, 5 * 16000, out.size()) / (1 + energy(out, 5 * 16000, out.size())));
    EXPECT_GE(erle, 15.0) << "ERLE in dB after 5 s";
    EXPECT_GT(residual, 0.0f);
    EXPECT_TRUE(latched);
}

// The offline tool on a scene sox makes: the far end played into a room
// with sox's own echo effect, heard 60 ms late; numpy measures the ERLE.
TEST(SpeexDsp, OfflineToolCancelsSoxEcho) {
    velmora_test::temp_dir dir("tessik-dsp-offline");
    // The microphone hears the far end at 60 ms and again at 100 ms, the pad plus sox's 40 ms
    // echo. The trim cuts it back to the far end's length.
    ASSERT_EQ(velmora_test::shell(dir.path(),
                                  "espeak-ng -w a.wav 'The far side talks, and the room answers with its echo.' && "
                                  "sox a.wav -r 16000 -b 16 -c 1 far.wav pad 0 0.5 repeat 3 && "
                                  "sox far.wav room.wav echo 0.8 0.9 40 0.5 2>/dev/null && "
                                  "sox room.wav mic.wav pad 0.06 0 trim 0 $(soxi -D far.wav)"),
              0);
    int status = -1;
    const std::string tool = std::string(VELMORA_BINARY_DIR) + "/tools/tessik_offline";
    const std::string said =
        velmora_test::run(tool + " dsp " + (dir / "mic.wav") + " " + (dir / "far.wav") + " " + (dir / "out.wav"), &status);
    ASSERT_EQ(status, 0) << said;
    const std::string erle = velmora_test::run(
        "/usr/bin/python3 " + velmora_test::test_file("erle.py") + " " + (dir / "mic.wav") + " " + (dir / "out.wav") + " 5",
        &status);
    ASSERT_EQ(status, 0);
    EXPECT_GE(std::stod(erle), 15.0) << "ERLE in dB after 5 s";
}

// With a negative k, an m of 0.95, 0.75 or 0.6 adds 8, 3 or 1, and the score stops at 10, as 5 + 8
// shows. A positive k can lower it, to 0 at the least: 7 falls to 2 at k = 1 and to 0 at k = 3.5.
// With m at 0 the score stays 3 even for k = 5.
TEST(SpeexDsp, EchoScoreSteps) {
    struct row {
        int score;
        float m, k;
        int after;
    } rows[] = {
        {0, 0.95f, -1.0f, 8},  {5, 0.95f, -1.0f, 10}, {0, 0.75f, -0.5f, 3}, {0, 0.6f, -0.5f, 1},
        {4, 0.4f, 1.0f, 1},    {4, 0.6f, 1.0f, 0},    {7, -0.5f, 1.0f, 2},  {7, -0.5f, 3.5f, 0},
        {7, -0.5f, -1.0f, 7},  {3, 0.0f, 5.0f, 3},    {2, 0.3f, -1.0f, 2},
    };
    for (const row& r : rows)
        EXPECT_EQ(dsp_detail::echo_score_step(r.score, r.m, r.k), r.after) << r.score << " " << r.m << " " << r.k;
}

TEST(SpeexDsp, ActivityCorrelationOverLags) {
    // Near activity follows far activity three frames later.
    std::vector<float> far(60), near(60);
    for (size_t i = 0; i < 60; ++i) far[i] = (i / 5) % 2 ? 1.0f : 0.0f;
    for (size_t i = 3; i < 60; ++i) near[i] = far[i - 3];
    dsp_detail::lag_result r = dsp_detail::correlate_activity(near, far);
    ASSERT_EQ(r.correlations.size(), 15u);
    // The accumulator runs on across lags: lag 3 adds the most.
    EXPECT_GT(r.correlations[0], -1.0f);
    float best_step = -1e9f;
    size_t best = 0;
    // Subtracting the neighbour undoes the running sum and leaves what each lag added by itself.
    // Lag 0 has no neighbour, so the search starts at 1; on equal steps the smaller lag stays.
    for (size_t l = 1; l < 15; ++l) {
        const float step = r.correlations[l] - r.correlations[l - 1];
        if (step > best_step) best_step = step, best = l;
    }
    EXPECT_EQ(best, 3u);
    EXPECT_EQ(r.largest, *std::max_element(r.correlations.begin(), r.correlations.end()));
    // A shorter far sequence: only pairs inside both are used.
    far.resize(20);
    EXPECT_NO_FATAL_FAILURE(dsp_detail::correlate_activity(near, far));
    std::vector<float> flat(40, 0.0f);
    EXPECT_EQ(dsp_detail::correlate_activity(flat, std::vector<float>()).kurtosis, 0.0f) << "no spread, no kurtosis";
}

TEST(SpeexDsp, AttenuationStaircase) {
    pcm f(320, 10000);
    uint32_t level = 0;
    // With 16 samples per millisecond, the level goes up one step before each millisecond is
    // scaled. Samples 0 to 15 are thus at level 1, 1 dB down: 10000 x 29204 / 32767 = 8912,
    // rounded down.
    dsp_detail::attenuate(f.data(), 320, 16, &level, true);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(f[i], 8912) << i;
    EXPECT_EQ(f[16], 10000 * 26028 / 32767);
    // Sample 143 ends the ninth millisecond, at level 9. Sample 144 = 9 x 16 starts the tenth, at
    // level 10, where the staircase stops: 10 dB down, 3162.
    EXPECT_GT(f[143], 3162);
    for (size_t i = 144; i < 320; ++i) ASSERT_EQ(f[i], 3162) << i;
    EXPECT_EQ(level, 10u);
    // Down: one step per millisecond, then the frame passes unchanged.
    pcm g(320, 10000);
    // On the way down the scaling comes before the step, so the first millisecond is still at
    // level 10. Ten steps later, at sample 10 x 16 = 160, the level is 0.
    dsp_detail::attenuate(g.data(), 320, 16, &level, false);
    EXPECT_EQ(g[0], 3162);
    EXPECT_EQ(level, 0u);
    for (size_t i = 160; i < 320; ++i) ASSERT_EQ(g[i], 10000) << i;
    pcm h(320, 10000);
    dsp_detail::attenuate(h.data(), 320, 16, &level, false);
    EXPECT_EQ(h, pcm(320, 10000));
    for (size_t l = 0; l < 11; ++l)
        EXPECT_EQ(dsp_detail::attenuation_gains[l], int32_t(std::lround(32767 * std::pow(10.0, -double(l) / 20))));
}

TEST(SpeexDsp, AutoGainRaisesQuietSpeech) {
    const pcm s = speech();
    ASSERT_FALSE(s.empty());
    pcm quiet(s.size());
    for (size_t i = 0; i < s.size(); ++i) quiet[i] = int16_t(s[i] / 8);
    auto dsp = create_speex_dsp();
    dsp->configure(config(true, false, false));
    pcm out;
    int32_t last_gain = 0;
    for (size_t k = 0; k < quiet.size() / 320; ++k) {
        dsp->add_capture(frame_of(quiet, k));
        audio_dsp_packet p;
        ASSERT_TRUE(dsp->process_frame(p));
        const pcm f = samples_of(p.data);
        out.insert(out.end(), f.begin(), f.end());
        EXPECT_LE(*std::max_element(f.begin(), f.end()), 28000);
        last_gain = p.metrics->agc_gain;
    }
    EXPECT_GT(last_gain, 3) << "dB";
    // Both sums skip the first 5 s, while the gain is still climbing. Four times the energy is a
    // rise of 6 dB, well below the 18 dB taken off by the division by 8.
    EXPECT_GT(energy(out, 80000, out.size()), 4 * energy(quiet, 80000, out.size()));
}

}  // namespace
