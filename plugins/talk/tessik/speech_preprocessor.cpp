#include "speech_preprocessor.h"

#include <algorithm>
#include <cmath>

#include "exception.h"

namespace tessik {

namespace {

constexpr double pi = 3.14159265358979323846;

int16_t saturate(float v) {
    v = std::round(v);
    if (v > 32767.0f) return 32767;
    if (v < -32768.0f) return -32768;
    return int16_t(v);
}

}  // namespace

tessik_echo_canceller::tessik_echo_canceller(int frame_size, int filter_length)
    : st_(speex_echo_state_init(frame_size, filter_length)), frame_size_(frame_size) {}

tessik_echo_canceller::~tessik_echo_canceller() { speex_echo_state_destroy(st_); }

int tessik_echo_canceller::ctl(int request, void* ptr) {
    if (request == echo_get_residual_ratio) {
        *static_cast<float*>(ptr) = residual_ratio_;
        return 0;
    }
    return speex_echo_ctl(st_, request, ptr);
}

void tessik_echo_canceller::playback(const int16_t* far) {
    double e = 0;
    for (int i = 0; i < frame_size_; ++i) e += double(far[i]) * far[i];
    far_energy_ = e;
    speex_echo_playback(st_, far);
}

void tessik_echo_canceller::capture(const int16_t* near, int16_t* out) {
    speex_echo_capture(st_, near, out);
    // The library keeps its own ratio inside; this one is formed the same way
    // from the frame's figures: error e = out, echo estimate y = near - out,
    // the leak taken as the squared correlation of the two.
    double see = 0, syy = 0, sey = 0;
    for (int i = 0; i < frame_size_; ++i) {
        const double e = out[i], y = double(near[i]) - out[i];
        see += e * e;
        syy += y * y;
        sey += e * y;
    }
    const double leak = sey * sey / (1.0 + see * syy);
    double rer = (0.0001 * far_energy_ + 3.0 * leak * syy) / (see + 1.0);
    rer = std::max(rer, leak);
    residual_ratio_ = float(std::min(rer, 0.5));
}

tessik_fft::tessik_fft(int n) : n_(n), twiddles_(size_t(n)), half_(size_t(n)) {
    // n = odd x 2^k: radix-2 transforms of 2^k points on each of the odd
    // interleaved sub-sequences, then one odd-point combining pass.
    odd_ = n;
    while (odd_ % 2 == 0) odd_ /= 2;
    m_ = n / odd_;
    reversed_.resize(size_t(m_));
    int bits = 0;
    while ((1 << bits) < m_) ++bits;
    for (int i = 0; i < m_; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        reversed_[size_t(i)] = r;
    }
    for (int i = 0; i < n; ++i) {
        twiddles_[size_t(i)] = std::polar(1.0f, float(-2.0 * pi * i / n));
        half_[size_t(i)] = std::polar(1.0f, float(-pi * i / n));
    }
    sub_.resize(size_t(n));
    packed_.resize(size_t(n));
    spectrum_.resize(size_t(n));
}

namespace {

// Plain products: std::complex's operator* checks for infinities on every call.
inline std::complex<float> mul(std::complex<float> a, std::complex<float> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

void tessik_fft::forward(const std::complex<float>* in, std::complex<float>* out) {
    const int m = m_, p = odd_;
    for (int r = 0; r < p; ++r) {
        std::complex<float>* y = sub_.data() + r * m;
        for (int i = 0; i < m; ++i) y[reversed_[size_t(i)]] = in[i * p + r];
        for (int len = 2; len <= m; len <<= 1) {
            const int half = len / 2, step = (m / len) * p;  // W_len^j = W_n^(j x step)
            for (int start = 0; start < m; start += len) {
                for (int j = 0; j < half; ++j) {
                    const std::complex<float> t = mul(y[start + j + half], twiddles_[size_t(j * step)]);
                    y[start + j + half] = y[start + j] - t;
                    y[start + j] += t;
                }
            }
        }
    }
    if (p == 1) {
        std::copy(sub_.begin(), sub_.end(), out);
        return;
    }
    if (p == 5) {
        const float c1 = float(std::cos(2 * pi / 5)), c2 = float(std::cos(4 * pi / 5));
        const float s1 = float(std::sin(2 * pi / 5)), s2 = float(std::sin(4 * pi / 5));
        for (int k = 0; k < m; ++k) {
            std::complex<float> t[5];
            t[0] = sub_[size_t(k)];
            for (int r = 1; r < 5; ++r) t[r] = mul(sub_[size_t(r * m + k)], twiddles_[size_t(r * k)]);
            const std::complex<float> s14 = t[1] + t[4], d14 = t[1] - t[4], s23 = t[2] + t[3], d23 = t[2] - t[3];
            const std::complex<float> b1 = t[0] + c1 * s14 + c2 * s23, b2 = t[0] + c2 * s14 + c1 * s23;
            const std::complex<float> e1 = s1 * d14 + s2 * d23, e2 = s2 * d14 - s1 * d23;
            // b - i e and b + i e
            out[k] = t[0] + s14 + s23;
            out[k + m] = {b1.real() + e1.imag(), b1.imag() - e1.real()};
            out[k + 4 * m] = {b1.real() - e1.imag(), b1.imag() + e1.real()};
            out[k + 2 * m] = {b2.real() + e2.imag(), b2.imag() - e2.real()};
            out[k + 3 * m] = {b2.real() - e2.imag(), b2.imag() + e2.real()};
        }
        return;
    }
    for (int s = 0; s < p; ++s) {
        for (int k = 0; k < m; ++k) {
            const int bin = k + s * m;
            std::complex<float> x = sub_[size_t(k)];
            int e = 0;
            for (int r = 1; r < p; ++r) {
                e += bin;
                if (e >= n_) e -= n_;
                x += mul(sub_[size_t(r * m + k)], twiddles_[size_t(e)]);
            }
            out[bin] = x;
        }
    }
}

void tessik_fft::real_power(const float* in, float* power) {
    const int n = n_;
    for (int i = 0; i < n; ++i) packed_[size_t(i)] = {in[2 * i], in[2 * i + 1]};
    forward(packed_.data(), spectrum_.data());
    for (int k = 0; k < n; ++k) {
        const std::complex<float> a = spectrum_[size_t(k)], b = std::conj(spectrum_[size_t(k ? n - k : 0)]);
        const std::complex<float> even = 0.5f * (a + b), odd = 0.5f * (a - b);
        const std::complex<float> rotated = mul(odd, half_[size_t(k)]);
        const std::complex<float> x = {even.real() + rotated.imag(), even.imag() - rotated.real()};
        power[k] = x.real() * x.real() + x.imag() * x.imag();
    }
}

tessik_gain_control::tessik_gain_control(int spectrum_size, int rate)
    : weights(size_t(spectrum_size)), spectrum_size_(spectrum_size), rate_(rate) {
    set_increment_db(40);
    set_decrement_db(-40);
    for (int i = 0; i < spectrum_size; ++i) {
        const float f = float(i) * 0.5f * float(rate) / float(spectrum_size);
        float w = 0.35f - 0.35f * f / 16000.0f + 0.73f * std::exp(-0.5f * (f - 3800.0f) * (f - 3800.0f) / 900000.0f);
        if (w < 0.01f) w = 0.01f;
        weights[size_t(i)] = w * w;
    }
}

float tessik_gain_control::loudness(const float* power) const {
    float sum = 0;
    const float two_n = 2.0f * float(spectrum_size_);
    for (int i = 2; i < spectrum_size_; ++i) sum += two_n * power[i] * weights[size_t(i)];
    return std::min(std::sqrt(1.0f + sum), 32768.0f);
}

void tessik_gain_control::set_level(float v) { level = std::min(std::max(v, 1.0f), 32768.0f); }
void tessik_gain_control::set_max_gain_db(int32_t d) { max_gain = std::exp(0.11513f * float(d)); }
void tessik_gain_control::set_increment_db(int32_t d) {
    increase_step = std::exp(0.11513f * float(d) * float(spectrum_size_) / float(rate_));
}
void tessik_gain_control::set_decrement_db(int32_t d) {
    decrease_step = std::exp(0.11513f * float(d) * float(spectrum_size_) / float(rate_));
}

int32_t tessik_gain_control::gain_db() const { return int32_t(std::lround(std::log(gain) * 8.6858f)); }

void tessik_gain_control::push_history(float g) {
    if (history_count == history_size) {
        history_start_ = (history_start_ + 1) % history_size;
        --history_count;
    }
    history[(history_start_ + history_count) % history_size] = g;
    ++history_count;
}

void tessik_gain_control::update(float p, float smoothed, float sum, int frame_count) {
    const float q = smoothed / (sum + 0.0001f);
    const float target = float(double(0.001f * level) * std::pow(double(q), -0.3333333432674408));
    if (!(p > 0.5f && frame_count >= 21) && !(gain > target)) return;
    float t = std::min(increase_step * gain, target);
    if (gain * decrease_step > t && 10.0f * previous_loudness > smoothed) t = gain * decrease_step;
    gain = std::min(start_limit, std::max(0.001f, std::min(max_gain, t)));
}

void tessik_gain_control::run(float x, const speech_flags& flags, float pframe, float echo_ratio, int frame_count) {
    if (!enabled) return;
    const float g0 = gain;
    if (flags.result_active) {
        if (pframe > 0.99f && !flags.unsteady) {
            const double r = 0.03 * double(pframe) * double(pframe);
            smoothed_loudness = float((1.0 - r) * double(smoothed_loudness) + r * std::pow(0.001 * double(x), 3.0));
            const float rf = float(r);
            weight_sum = (1.0f - rf) * weight_sum + rf;
            if (max_gain > start_limit && frame_count >= 21) start_limit *= 1.0f + 0.1f * pframe * pframe;
        }
        if (smoothed_loudness > 10.0f * x) smoothed_loudness = 10.0f * x;
        if (!(echo_ratio >= 0.2f)) update(pframe, smoothed_loudness, weight_sum, frame_count);
    }
    if (flags.unsteady) {
        hold = 1;
        unwinding = 0;
    }
    if (hold) {
        if (g0 > gain && !unwinding) {
            push_history(gain);
        } else {
            unwinding = 1;
            if (history_count > 0) {
                --history_count;
                gain = history[(history_start_ + history_count) % history_size];
                if (history_count == 0) {
                    hold = 0;
                    update(pframe, x, weight_sum, frame_count);
                }
            }
        }
    }
    previous_loudness = x;
}

tessik_preprocessor::tessik_preprocessor(int frame_size, int rate)
    : agc(frame_size, rate),
      st_(speex_preprocess_state_init(frame_size, rate)),
      frame_size_(frame_size),
      fft_(frame_size),
      window_(size_t(2 * frame_size)),
      previous_(size_t(frame_size)),
      delayed_(size_t(frame_size)),
      in_(size_t(2 * frame_size)),
      power_(size_t(frame_size)),
      samples_(size_t(frame_size)) {
    // The library's own detector and gain control start off and stay off
    // (ctl answers those requests): ours replace them.
    for (int i = 0; i < 2 * frame_size; ++i) window_[size_t(i)] = float(std::sin(pi * (i + 0.5) / (2.0 * frame_size)));
}

tessik_preprocessor::~tessik_preprocessor() { speex_preprocess_state_destroy(st_); }

void tessik_preprocessor::set_echo(tessik_echo_canceller* echo) {
    echo_ = echo;
    speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo ? echo->state() : nullptr);
}

int tessik_preprocessor::ctl(int request, void* ptr) {
    int32_t* value = static_cast<int32_t*>(ptr);
    switch (request) {
    case preprocess_get_detector: *static_cast<tessik_speech_detector**>(ptr) = &detector; return 0;
    case SPEEX_PREPROCESS_SET_ECHO_STATE: set_echo(static_cast<tessik_echo_canceller*>(ptr)); return 0;
    case SPEEX_PREPROCESS_GET_ECHO_STATE: *static_cast<tessik_echo_canceller**>(ptr) = echo_; return 0;
    case SPEEX_PREPROCESS_SET_DENOISE:
        denoise_ = *value ? 1 : 0;
        return speex_preprocess_ctl(st_, request, ptr);
    case SPEEX_PREPROCESS_SET_DEREVERB:
        dereverb_ = *value ? 1 : 0;
        return speex_preprocess_ctl(st_, request, ptr);
    case SPEEX_PREPROCESS_SET_VAD: vad_ = *value ? 1 : 0; return 0;
    case SPEEX_PREPROCESS_GET_VAD: *value = vad_; return 0;
    case SPEEX_PREPROCESS_SET_AGC: agc.enabled = *value ? 1 : 0; return 0;
    case SPEEX_PREPROCESS_GET_AGC: *value = agc.enabled; return 0;
    case SPEEX_PREPROCESS_SET_AGC_LEVEL: agc.set_level(*static_cast<float*>(ptr)); return 0;
    case SPEEX_PREPROCESS_GET_AGC_LEVEL: *static_cast<float*>(ptr) = agc.level; return 0;
    case SPEEX_PREPROCESS_SET_AGC_TARGET: agc.set_level(float(*value)); return 0;
    case SPEEX_PREPROCESS_GET_AGC_TARGET: *value = int32_t(agc.level); return 0;
    case SPEEX_PREPROCESS_SET_AGC_MAX_GAIN: agc.set_max_gain_db(*value); return 0;
    case SPEEX_PREPROCESS_SET_AGC_INCREMENT: agc.set_increment_db(*value); return 0;
    case SPEEX_PREPROCESS_SET_AGC_DECREMENT: agc.set_decrement_db(*value); return 0;
    case SPEEX_PREPROCESS_GET_AGC_GAIN: *value = agc.gain_db(); return 0;
    case SPEEX_PREPROCESS_GET_AGC_LOUDNESS: *value = int32_t(last_loudness); return 0;
    default: return speex_preprocess_ctl(st_, request, ptr);
    }
}

int tessik_preprocessor::run(int16_t* frame) {
    frame_count_ = std::min(frame_count_ + 1, 20000);
    if (denoise_ || dereverb_ || echo_ || agc.enabled) {
        speex_preprocess_run(st_, frame);
    } else {
        // With nothing to suppress, the library's output is its input one
        // frame late, bit for bit; a state run only for its activity flags
        // (the far end's) is spared the analysis.
        for (int i = 0; i < frame_size_; ++i) std::swap(frame[i], delayed_[size_t(i)]);
    }

    // The loudness is taken from the suppressed output, over a window of the
    // last two output frames, scaled as the library scales its spectra.
    const int n = frame_size_;
    for (int i = 0; i < n; ++i) {
        in_[size_t(i)] = previous_[size_t(i)] * window_[size_t(i)];
        in_[size_t(n + i)] = float(frame[i]) * window_[size_t(n + i)];
        previous_[size_t(i)] = float(frame[i]);
    }
    fft_.real_power(in_.data(), power_.data());
    const float scale = 1.0f / (4.0f * float(n) * float(n));
    for (int i = 0; i < n; ++i) power_[size_t(i)] *= scale;
    const float x = agc.loudness(power_.data());
    last_loudness = x;

    speech_flags flags;
    const bool detected = x != 1.0f;
    if (detected) flags = detector.process(x);

    if (agc.enabled) {
        int32_t percent = 0;
        speex_preprocess_ctl(st_, SPEEX_PREPROCESS_GET_PROB, &percent);
        // The library reports whole percent, truncated: 99 stands for 0.99 ... 0.999.
        const float pframe = std::min(std::max((float(percent) + 0.5f) / 100.0f, 0.1f), 0.999f);
        agc.run(x, flags, pframe, echo_ ? echo_->residual_ratio() : -1.0f, frame_count_);
        float peak = 0;
        for (int i = 0; i < n; ++i) {
            samples_[size_t(i)] = float(frame[i]) * agc.gain;
            peak = std::max(peak, std::fabs(samples_[size_t(i)]));
        }
        const float limit = peak > 28000.0f ? 28000.0f / peak : 1.0f;
        for (int i = 0; i < n; ++i) frame[i] = saturate(samples_[size_t(i)] * limit);
    }
    if (!vad_) return 3;
    if (!detected) return 0;
    return (flags.result_active ? 2 : 0) + (flags.activity ? 1 : 0);
}

}  // namespace tessik
