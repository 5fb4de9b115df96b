#include "plugins/talk/tessik/audio_format.h"

namespace tessik {

namespace {

// Indexed by the sample type code; codes 5 to 7 are unused.
const uint32_t bits_table[8] = {8, 8, 16, 32, 32, 0, 0, 0};
const uint32_t bytes_table[8] = {1, 1, 2, 4, 4, 0, 0, 0};

}  // namespace

audio_format::~audio_format() = default;

std::string audio_format::to_string() const {
    return std::to_string(sample_rate) + "/" + std::to_string(bits_per_sample()) + "/" +
           std::to_string(channels);
}

uint32_t audio_format::bits_per_sample() const { return sample_type < 8 ? bits_table[sample_type] : 0; }

uint32_t audio_format::bytes_per_sample() const { return sample_type < 8 ? bytes_table[sample_type] : 0; }

audio_dsp_metrics::~audio_dsp_metrics() = default;

audio_dsp_packet::audio_dsp_packet()
    : format(audio_format(sample_s16, 16000, 1)), metrics(new audio_dsp_metrics) {}

}  // namespace tessik
