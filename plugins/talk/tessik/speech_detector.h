// The speech activity detector the speech preprocessor channels run on each
// frame's loudness: a noise floor over the last 250 frames, a threshold that
// adapts to the talker, a hangover after speech and a count of loud frames.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "plugins/talk/tessik/audio_format.h"

namespace tessik {

struct speech_flags {
    bool result_active = false;  // active, hangover included
    bool unsteady = false;
    bool activity = false;  // active before the hangover, or above the threshold this frame
};

class tessik_speech_detector {
public:
    static constexpr uint32_t window_size = 250;
    static constexpr float loud = 28000.0f;

    tessik_speech_detector() { reset(); }

    // Keeps the hangover and the fixed floor.
    void reset();
    // Not 0: used as the floor in place of the window's minimum.
    void set_fixed_floor(float v) {
        fixed_floor = v;
        floor = v;
    }
    void set_hangover(uint32_t n) { hangover = n; }
    speech_flags process(float x);

    float floor = 0;
    float level = 0;
    float level_db = 0;  // 20 x ln(level / floor); 0 unless above 4 x floor
    float minimum = 0;
    float threshold = 20.0f;
    float threshold_offset = 0;
    float highest_mean = 20.0f;
    float lowest_mean = 150.0f;
    uint32_t above_count = 0;
    uint32_t hang_count = 0;
    bool active = false;
    bool unsteady = false;
    uint32_t unsteady_count = 0;
    uint32_t loud_count = 0;
    std::deque<float> window;
    std::vector<float> onset_values;
    moving_average level_mean;
    basic_moving_average<50> db_mean;
    uint32_t hangover = 25;
    float fixed_floor = 0;
};

}  // namespace tessik
