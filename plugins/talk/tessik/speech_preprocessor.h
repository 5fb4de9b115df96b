// The speech preprocessor and echo canceller the DSP graph runs: Debian's
// speexdsp states, called through their public API, with what this engine
// adds beside them: the speech activity detector fed with each frame's
// loudness, the engine's own automatic gain control, the detector request
// and the echo canceller's residual-to-error ratio. The library's own AGC
// and VAD stay off; ours run on each frame after speex_preprocess_run.
#pragma once

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "plugins/talk/tessik/speech_detector.h"

namespace tessik {

// Copies the residual-to-error ratio of the last cancelled frame (float,
// at most 0.5) into the caller's float.
constexpr int echo_get_residual_ratio = 500;
// Stores the state's detector pointer into the caller's pointer.
constexpr int preprocess_get_detector = 501;

// The echo canceller over speexdsp's, measuring the residual-to-error ratio
// from its input and output frames (the library does not report its own).
class tessik_echo_canceller {
public:
    tessik_echo_canceller(int frame_size, int filter_length);
    ~tessik_echo_canceller();
    tessik_echo_canceller(const tessik_echo_canceller&) = delete;
    tessik_echo_canceller& operator=(const tessik_echo_canceller&) = delete;

    // SPEEX_ECHO_* requests go to the library; echo_get_residual_ratio is ours.
    int ctl(int request, void* ptr);
    void playback(const int16_t* far);
    void capture(const int16_t* near, int16_t* out);
    SpeexEchoState* state() const { return st_; }
    float residual_ratio() const { return residual_ratio_; }

private:
    SpeexEchoState* st_;
    int frame_size_;
    double far_energy_ = 0;  // of the last frame handed to playback
    float residual_ratio_ = 0;
};

// A fixed-size complex FFT: radix 2 over the power-of-two part of the
// size, a direct pass over its odd part.
class tessik_fft {
public:
    explicit tessik_fft(int n);
    void forward(const std::complex<float>* in, std::complex<float>* out);
    // |X[k]|^2 for k < n of the unscaled transform of 2n real samples.
    void real_power(const float* in, float* power);
    // The sum over k from `from` to n - 1, in that order, of
    // factor x (|X[k]|^2 x scale) x weights[k].
    float real_weighted_sum(const float* in, float scale, float factor, const float* weights, int from);
    int size() const { return n_; }

private:
    // |X[k]|^2 of one bin from the packed transform.
    float real_bin(int k) const;

    int n_, odd_ = 1, m_ = 1;
    // Where each input sample goes: sub-sequence r's bit-reversed order,
    // the odd-point pass's sub-sequences one after the other.
    std::vector<int> source_;
    std::vector<std::complex<float>> twiddles_;  // W_n^i
    std::vector<std::complex<float>> half_;      // W_2n^i
    // Each radix-2 stage's twiddles from 4 points up, in the order the
    // butterflies take them.
    std::vector<std::complex<float>> stage_twiddles_;
    // The five-point pass's W_n^(r k), r = 1 ... 4, each r's run over k.
    std::vector<std::complex<float>> five_twiddles_;
    std::vector<std::complex<float>> sub_, spectrum_;
};

// The gain control the microphone channel runs: a smoothed loudness adapted
// on steady speech, gain steps per frame, a hold while residual echo is
// strong, and the history that walks the gain back up after an unsteady
// passage. Public so that tests can drive it frame by frame.
class tessik_gain_control {
public:
    static constexpr int history_size = 500;

    tessik_gain_control(int spectrum_size, int rate);

    // The frame loudness from a power spectrum of spectrum_size bins.
    float loudness(const float* power) const;
    // The same from 2 x spectrum_size windowed samples, their power spectrum
    // scaled by scale.
    float loudness(tessik_fft& fft, const float* windowed, float scale) const;
    static float loudness_of_sum(float sum);
    // One frame, after the detector ran on loudness x (flags all false when
    // it did not). echo_ratio < 0: the state has no echo canceller.
    void run(float x, const speech_flags& flags, float pframe, float echo_ratio, int frame_count);
    void update(float p, float smoothed, float weight_sum, int frame_count);
    int32_t gain_db() const;

    void set_level(float v);
    void set_max_gain_db(int32_t d);
    void set_increment_db(int32_t d);
    void set_decrement_db(int32_t d);

    int32_t enabled = 0;
    float level = 8000.0f;
    float gain = 1.0f;
    float max_gain = 30.0f;
    float increase_step;
    float decrease_step;
    float smoothed_loudness = 1e-15f;
    float weight_sum = 0;
    float start_limit = 1.0f;
    float previous_loudness = 1.0f;
    float history[history_size] = {};
    int32_t history_count = 0;
    int32_t hold = 0;
    int32_t unwinding = 0;
    std::vector<float> weights;

private:
    void push_history(float g);

    int spectrum_size_;
    int rate_;
    int history_start_ = 0;  // ring: oldest value
};

class tessik_preprocessor {
public:
    tessik_preprocessor(int frame_size, int rate);
    ~tessik_preprocessor();
    tessik_preprocessor(const tessik_preprocessor&) = delete;
    tessik_preprocessor& operator=(const tessik_preprocessor&) = delete;

    // The speexdsp requests; VAD, AGC, the AGC settings, the echo state and
    // preprocess_get_detector are answered here, the rest by the library.
    int ctl(int request, void* ptr);
    void set_echo(tessik_echo_canceller* echo);
    // Runs the frame in place; answers the detector's result flags (bit 0
    // activity, bit 1 active with hangover) with VAD on, else 3.
    int run(int16_t* frame);

    tessik_speech_detector detector;
    tessik_gain_control agc;
    float last_loudness = 1.0f;

private:
    SpeexPreprocessState* st_;
    tessik_echo_canceller* echo_ = nullptr;
    int frame_size_;
    int32_t vad_ = 0;
    int32_t denoise_ = 1;  // the library's defaults
    int32_t dereverb_ = 0;
    int frame_count_ = 0;
    tessik_fft fft_;
    std::vector<float> window_;
    std::vector<float> previous_;  // the last output frame, first half of the analysis window
    std::vector<int16_t> delayed_;  // the last input frame, while the library is not run
    std::vector<float> in_, samples_;
};

}  // namespace tessik
