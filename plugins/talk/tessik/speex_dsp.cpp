#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>

#include "plugins/talk/tessik/dsp_graph.h"
#include "plugins/talk/tessik/speech_preprocessor.h"

namespace tessik {

namespace dsp_detail {

const int32_t attenuation_gains[11] = {32767, 29204, 26028, 23197, 20675, 18426, 16422, 14636, 13045, 11626, 10362};

void attenuate(int16_t* samples, uint32_t count, uint32_t samples_per_step, uint32_t* level, bool up) {
    if (up && *level == 0) *level = 1;
    if (*level == 0) return;
    for (uint32_t i = 0; i < count; ++i) {
        samples[i] = int16_t(int32_t(samples[i]) * attenuation_gains[*level] / 32767);
        if ((i + 1) % samples_per_step == 0) {
            if (up) {
                *level = std::min(*level + 1, 10u);
            } else if (*level > 0) {
                --*level;
            }
        }
    }
}

lag_result correlate_activity(const std::vector<float>& near, const std::vector<float>& far) {
    lag_result r;
    r.correlations.resize(15);
    const size_t n = near.size();
    if (n < 30) return r;
    // Pair far value i with near value i + lag only where both exist.
    const size_t pairs = std::min(n - 15, far.size());
    float acc = -1.0f, sum = 0;
    for (size_t lag = 0; lag < 15; ++lag) {
        for (size_t i = 0; i < pairs; ++i) {
            const float s = near[i + lag] + far[i];
            if (s <= 2.0f) acc += (int(s) % 2) ? -1.0f : 1.0f;
        }
        const float v = acc / float(n - 14);
        r.correlations[lag] = v;
        if (v > r.largest) r.largest = v;
        sum += v;
    }
    const float mean = sum / 15.0f;
    float m2 = 0, m4 = 0;
    for (float v : r.correlations) {
        const float d = v - mean;
        m2 += d * d;
        m4 += d * d * d * d;
    }
    m2 /= 15.0f;
    m4 /= 15.0f;
    // Fifteen equal values (up to rounding) have no kurtosis; 0 leaves the
    // score as it is.
    r.kurtosis = m2 > 1e-12f ? m4 / (m2 * m2) - 3.0f : 0.0f;
    return r;
}

int echo_score_step(int score, float m, float k) {
    if (m > 0) {
        if (m > 0.5f && k < 0) score += 1;
        if (m > 0.7f && k < 0) score += 2;
        if (m > 0.9f && k < 0) score += 5;
        if (m < 0.5f && k > 0) score -= 3;
        if (m > 0.5f && k > 0) score -= 5;
    } else if (m < 0) {
        if (k > 0) score -= 5;
        if (k > 3.0f) score = 0;
    }
    return std::min(std::max(score, 0), 10);
}

}  // namespace dsp_detail

namespace {

struct speech_channel {
    std::unique_ptr<tessik_preprocessor> pre;
    std::unique_ptr<tessik_echo_canceller> echo;
    tessik_speech_detector* detector = nullptr;

    void ctl(int request, int32_t value) { pre->ctl(request, &value); }
    void vad_on() {
        ctl(SPEEX_PREPROCESS_SET_VAD, 1);
        detector->reset();
    }
};

class tessik_speex_dsp : public i_audio_dsp_graph {
public:
    tessik_speex_dsp() { configure(audio_dsp_config()); }

    void configure(const audio_dsp_config& config) override {
        const audio_frame_format& f = config.format;
        // A frame shorter than a millisecond leaves the attenuation ramp no step.
        if (f.sample_type != sample_s16 || f.channels != 1 || f.sample_rate == 0 ||
            f.samples_per_frame * 1000u < f.sample_rate || f.samples_per_frame > 48000)
            throw tovu::exception("/unsupported_format");
        config_ = config;
        fb_ = f.frame_bytes();
        const int n = int(f.samples_per_frame * f.channels), rate = int(f.sample_rate);

        a_ = make_channel(n, rate);
        a_.echo.reset(new tessik_echo_canceller(n, 12 * n));
        int32_t r = rate;
        a_.echo->ctl(SPEEX_ECHO_SET_SAMPLING_RATE, &r);
        a_.ctl(SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, -12);
        a_.ctl(SPEEX_PREPROCESS_SET_AGC_TARGET, 12800);
        a_.ctl(SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, 20);
        a_.ctl(SPEEX_PREPROCESS_SET_AGC_DECREMENT, -3);
        a_.ctl(SPEEX_PREPROCESS_SET_AGC_INCREMENT, 2);
        a_.ctl(SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, -40);
        a_.ctl(SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, -15);
        a_.pre->set_echo(config.echo_cancel ? a_.echo.get() : nullptr);
        a_.ctl(SPEEX_PREPROCESS_SET_DENOISE, 1);
        a_.vad_on();
        a_.ctl(SPEEX_PREPROCESS_SET_AGC, config.auto_gain ? 1 : 0);

        b_ = make_channel(n, rate);
        b_.ctl(SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, -12);
        b_.ctl(SPEEX_PREPROCESS_SET_DENOISE, 1);
        b_.vad_on();
        b_.ctl(SPEEX_PREPROCESS_SET_AGC, 0);

        c_ = make_channel(n, rate);
        c_.ctl(SPEEX_PREPROCESS_SET_DENOISE, 0);
        c_.vad_on();
        c_.ctl(SPEEX_PREPROCESS_SET_AGC, 0);
        c_.detector->set_fixed_floor(1000.0f);
        c_.detector->set_hangover(8);

        near_.assign(size_t(n), 0);
        far_.assign(size_t(n), 0);
        out_.assign(size_t(n), 0);
        copy_.assign(size_t(n), 0);
        drift_limit_ = 2 * fb_;
        echo_pending_ = attenuation_ = 0;
        latch_ = false;
        metrics_ = new audio_dsp_metrics;
        score_ = 0;
        reset();
    }

    audio_dsp_config get_config() const override { return config_; }

    void reset() override {
        capture_.clear();
        playback_.clear();
        drop_ = 1;
    }

    uint32_t add_capture(const netbuf& pcm) override { return add(capture_, pcm); }
    uint32_t add_playback(const netbuf& pcm) override { return add(playback_, pcm); }

    bool process_frame(audio_dsp_packet& packet) override {
        const bool ec = config_.echo_cancel;
        const int fb = int(fb_);
        uint32_t usable;
        if (ec) {
            if (drop_ > 0) {
                if (uint32_t(playback_.size()) < drop_ * fb_) return false;
                playback_.erase_front(int(drop_ * fb_));
                drop_ = 0;
            }
            const uint32_t c = uint32_t(capture_.size()), p = uint32_t(playback_.size());
            if ((c > p ? c - p : p - c) > drift_limit_) {
                reset();
                return false;
            }
            usable = std::min(c, p);
        } else {
            usable = uint32_t(capture_.size());
        }
        if (usable < fb_) return false;

        audio_dsp_metrics& m = *metrics_;
        const uint32_t n = uint32_t(near_.size());
        if (ec) {
            playback_.copy_front(far_.data(), fb);
            m.far_vad = 0;
            copy_ = far_;
            m.far_vad = uint32_t(c_.pre->run(copy_.data()));
            m.far_level = c_.detector->level;
            m.far_floor = c_.detector->floor;
            far_activity(m.far_vad);
            a_.echo->playback(far_.data());
            echo_pending_ = 1;
            playback_.erase_front(fb);
        } else {
            playback_.clear();
        }

        capture_.copy_front(near_.data(), fb);
        if (echo_pending_) {
            if (ec) {
                a_.echo->capture(near_.data(), out_.data());
                a_.echo->ctl(echo_get_residual_ratio, &m.residual_echo);
            } else {
                m.residual_echo = 0;
                out_ = near_;
            }
            echo_pending_ = 0;
        } else {
            out_ = near_;
        }

        m.near_vad = uint32_t(a_.pre->run(out_.data()));
        const tessik_speech_detector& d = *a_.detector;
        m.near_level = d.level;
        m.near_floor = d.floor;
        m.near_level_db = d.level_db;
        m.near_threshold_db = d.threshold + d.threshold_offset;
        m.near_clipping = d.loud_count > 60 ? 1 : 0;
        a_.pre->ctl(SPEEX_PREPROCESS_GET_AGC_GAIN, &m.agc_gain);

        uint32_t near_flags = m.near_vad;
        if (ec) {
            copy_ = near_;
            near_flags = uint32_t(b_.pre->run(copy_.data()));
        }
        if (near_countdown_ != 0) {
            near_seq_.push_back((near_flags & 1) ? 1.0f : 0.0f);
            near_countdown_ = far_countdown_;
        }

        if (ec) {
            detect_echo(m);
            const uint32_t per_ms = config_.format.samples_per_frame / config_.format.duration_ms();
            dsp_detail::attenuate(out_.data(), n, per_ms, &attenuation_,
                                  latch_ && m.far_vad != 0 && config_.echo_attenuate);
        }

        capture_.erase_front(fb);
        packet.format = tovu::refc<audio_format>(audio_format(config_.format.sample_type, config_.format.sample_rate,
                                                              config_.format.channels));
        packet.data = netbuf::from_buffer(out_.data(), fb);
        m.capture_backlog = uint32_t(capture_.size()) / fb_;
        m.playback_backlog = uint32_t(playback_.size()) / fb_;
        packet.metrics = metrics_;
        metrics_ = new audio_dsp_metrics;
        return true;
    }

private:
    static speech_channel make_channel(int n, int rate) {
        speech_channel ch;
        ch.pre.reset(new tessik_preprocessor(n, rate));
        ch.pre->set_echo(nullptr);
        ch.pre->ctl(preprocess_get_detector, &ch.detector);
        ch.detector->reset();
        return ch;
    }

    uint32_t add(netbuf& queue, const netbuf& pcm) {
        const uint32_t twice = 2u * uint32_t(pcm.size());
        drift_limit_ = std::max(drift_limit_, twice);
        queue.append(pcm);
        return twice;
    }

    void far_activity(uint32_t flags) {
        if (!(flags & 1)) {
            far_seq_.push_back(0.0f);
            if (far_countdown_ > 0) {
                --far_countdown_;
            } else {
                ++without_far_;
            }
        } else if (without_far_ >= 10) {
            far_seq_.push_back(1.0f);
            far_countdown_ = near_countdown_ = 10;
        } else {
            without_far_ = 0;
        }
    }

    void detect_echo(audio_dsp_metrics& m) {
        m.echo_probability = 0;
        const size_t n = near_seq_.size();
        if (n >= 30 && (far_countdown_ == 0 || n >= 500)) {
            const std::vector<float> near(near_seq_.begin(), near_seq_.end());
            const std::vector<float> far(far_seq_.begin(), far_seq_.end());
            near_seq_.clear();
            far_seq_.clear();
            without_far_ = 0;
            dsp_detail::lag_result r = dsp_detail::correlate_activity(near, far);
            score_ = dsp_detail::echo_score_step(score_, r.largest, r.kurtosis);
            m.echo_probability = float(score_) / 10.0f;
            if (m.echo_probability > 0.7f) latch_ = true;
            m.lag_correlations = std::move(r.correlations);
        }
        m.echo_detected = latch_ ? 1 : 0;
    }

    audio_dsp_config config_;
    uint32_t fb_ = 640;
    tovu::refc_obj<audio_dsp_metrics> metrics_;
    netbuf capture_, playback_;
    uint32_t drift_limit_ = 0;
    speech_channel a_, b_, c_;
    bool latch_ = false;
    uint32_t attenuation_ = 0;
    uint32_t echo_pending_ = 0;
    uint32_t drop_ = 1;
    std::deque<float> far_seq_, near_seq_;
    uint32_t far_countdown_ = 0;
    uint32_t without_far_ = 0;
    uint32_t near_countdown_ = 0;
    int score_ = 0;
    std::vector<int16_t> near_, far_, out_, copy_;
};

}  // namespace

tovu::refc_obj<i_audio_dsp_graph> create_speex_dsp() { return tovu::refc_obj<i_audio_dsp_graph>(new tessik_speex_dsp); }

}  // namespace tessik
