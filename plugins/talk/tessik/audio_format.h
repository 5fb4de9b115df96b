// The value types every stage of the audio engine describes PCM with, and
// the packets handed between the stages. PCM in a netbuf is interleaved, in
// native byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"

namespace tessik {

enum sample_type : uint32_t {
    sample_s8 = 0,
    sample_u8 = 1,
    sample_s16 = 2,
    sample_s32 = 3,
    sample_float = 4,
};

class audio_format {
public:
    audio_format() = default;
    audio_format(uint32_t type, uint32_t rate, uint32_t channel_count)
        : sample_type(type), sample_rate(rate), channels(channel_count) {}
    audio_format(const audio_format&) = default;
    audio_format& operator=(const audio_format&) = default;
    virtual ~audio_format();
    // "<rate>/<bits>/<channels>"
    virtual std::string to_string() const;

    bool operator==(const audio_format& other) const {
        return channels == other.channels && sample_rate == other.sample_rate &&
               sample_type == other.sample_type;
    }
    bool operator!=(const audio_format& other) const { return !(*this == other); }

    // Codes 5 to 7 read as 0; codes past the table as well.
    uint32_t bits_per_sample() const;
    uint32_t bytes_per_sample() const;

    uint32_t sample_type = sample_s16;
    uint32_t sample_rate = 16000;
    uint32_t channels = 1;
};

class audio_frame_format : public audio_format {
public:
    audio_frame_format() : audio_format(sample_s16, 16000, 1) {}
    explicit audio_frame_format(uint32_t frame_samples)
        : audio_format(sample_s16, 16000, 1), samples_per_frame(frame_samples) {}
    audio_frame_format(const audio_frame_format&) = default;
    audio_frame_format& operator=(const audio_frame_format&) = default;

    // Truncating 32-bit arithmetic: 320 samples at 16000 Hz last 20 ms.
    uint32_t duration_ms() const { return samples_per_frame * 1000u / sample_rate; }
    uint32_t frame_bytes() const { return bytes_per_sample() * samples_per_frame * channels; }

    uint32_t samples_per_frame = 320;
};

// A timed piece of audio on its way through a jitter buffer; data is empty
// in packets that only report a gap or a loss.
struct audio_jitter_packet {
    uint32_t timestamp = 0;
    uint32_t span = 0;
    netbuf data;
};

// One captured block as a capture device hands it on.
struct audio_packet {
    tovu::refc<audio_format> format;
    netbuf data;
};

// What the speech processing measured on one processed frame.
class audio_dsp_metrics : public tovu::refc_obj_class {
public:
    ~audio_dsp_metrics() override;

    float near_level = 0;
    float near_floor = 0;
    float near_level_db = 0;
    float near_threshold_db = 0;
    uint32_t near_vad = 0;
    uint32_t near_clipping = 0;
    uint32_t capture_backlog = 0;
    float far_level = 0;
    float far_floor = 0;
    uint32_t far_vad = 0;
    uint32_t playback_backlog = 0;
    int32_t agc_gain = 0;
    uint8_t echo_detected = 0;
    float echo_probability = 0;
    float residual_echo = 0;
    std::vector<float> lag_correlations;
};

// One processed capture block with its measurements.
struct audio_dsp_packet {
    audio_dsp_packet();

    tovu::refc<audio_format> format;
    netbuf data;
    tovu::refc_obj<audio_dsp_metrics> metrics;
};

// Running average over the last N values, in single precision; the sum is
// kept running, never recomputed from the ring.
template <uint32_t N>
struct basic_moving_average {
    static constexpr uint32_t window = N;

    float add(float value) {
        if (full) sum -= values[index];
        sum += value;
        values[index] = value;
        ++index;
        if (index < window && !full) {
            average = sum / float(index);
        } else {
            if (index == window) {
                index = 0;
                full = true;
            }
            average = sum / float(window);
        }
        return average;
    }

    // Each held value once over the indexes below the count held; before the
    // ring is full a higher index reads the mean. Past the window: "get_val".
    float get_val(uint32_t i) const {
        if (i >= window) throw tovu::exception("get_val");
        if (!full && i >= index) return average;
        return values[i];
    }

    float values[N] = {};
    uint32_t index = 0;
    float sum = 0;
    float average = 0;
    bool full = false;
};

using moving_average = basic_moving_average<100>;

}  // namespace tessik
