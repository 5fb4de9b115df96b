// The speech processing between the microphone and the encoder: echo
// cancelling against what is played, the preprocessor (noise, gain, echo
// suppression, activity), a detector of echo that survives the canceller
// and a softening of the sent frame while it is heard.
#pragma once

#include <cstdint>
#include <vector>

#include "plugins/talk/tessik/audio_format.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"

namespace tessik {

struct audio_dsp_config {
    bool auto_gain = false;
    bool echo_cancel = false;
    bool echo_attenuate = false;
    audio_frame_format format;  // only 16-bit mono
};

class i_audio_dsp_graph : public tovu::refc_obj_class {
public:
    // Rebuilds the speech channels and resets; "/unsupported_format" for
    // anything but 16-bit mono, leaving the previous configuration.
    virtual void configure(const audio_dsp_config& config) = 0;
    virtual audio_dsp_config get_config() const = 0;
    // Empties both queues; the next frame of far-end audio is dropped.
    virtual void reset() = 0;
    // Both answer twice the appended length.
    virtual uint32_t add_capture(const netbuf& pcm) = 0;
    virtual uint32_t add_playback(const netbuf& pcm) = 0;
    // One processed near-end frame with its metrics, or false.
    virtual bool process_frame(audio_dsp_packet& packet) = 0;
};

tovu::refc_obj<i_audio_dsp_graph> create_speex_dsp();

namespace dsp_detail {

// 32767 x 10^(-level / 20), level 0 to 10.
extern const int32_t attenuation_gains[11];

// Scales the frame in place at *level, stepping the level (up to 10 or down
// to 0) after every samples_per_step samples.
void attenuate(int16_t* samples, uint32_t count, uint32_t samples_per_step, uint32_t* level, bool up);

struct lag_result {
    std::vector<float> correlations;  // lag 0 to 14
    float largest = -1.0f;
    float kurtosis = 0;  // excess; 0 when the values do not spread
};
lag_result correlate_activity(const std::vector<float>& near, const std::vector<float>& far);

// The echo score after one detector run, limited to 0 ... 10.
int echo_score_step(int score, float largest, float kurtosis);

}  // namespace dsp_detail

}  // namespace tessik
