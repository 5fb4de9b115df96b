/*
 * Decides for each frame, from its loudness alone, whether someone is speaking. process keeps the
 * loudness of recent frames, takes their minimum or a fixed value as the noise floor, and compares
 * the level above that floor with a threshold. The third frame above the threshold confirms
 * speech; from then on the mean and spread of the levels move the threshold, and a hangover
 * bridges pauses. All of this is state carried from call to call, so frames must come in order,
 * one call each.
 */
#include "plugins/talk/tessik/speech_detector.h"

#include <algorithm>
#include <cmath>

namespace tessik {

void tessik_speech_detector::reset() {
    floor = fixed_floor;
    level = level_db = minimum = 0;
    above_count = hang_count = unsteady_count = loud_count = 0;
    active = unsteady = false;
    window.clear();
    onset_values.clear();
    level_mean = moving_average();
    db_mean = basic_moving_average<50>();
    threshold = 20.0f;
    threshold_offset = 0;
    highest_mean = 20.0f;
    lowest_mean = 150.0f;
}

speech_flags tessik_speech_detector::process(float x) {
    if (window.size() == window_size) {
        const float y = window.front();
        window.pop_front();
        if (y > loud && loud_count > 0) --loud_count;
        // A new search is needed only when the smallest value itself leaves the window.
        if (y == minimum) minimum = *std::min_element(window.begin(), window.end());
    }
    window.push_back(x);
    if (x > loud) ++loud_count;
    // The size test covers the first frame after reset, when minimum is 0 and no positive loudness
    // would be below it.
    if (x < minimum || window.size() == 1) minimum = x;
    if (fixed_floor != 0) minimum = fixed_floor;
    floor = minimum;

    active = false;
    bool above = false;
    const bool over_floor = x > 4 * floor;
    if (!over_floor) {
        level_db = 0;
        level = x;
    } else {
        // The count rises further down, so the first three frames above the threshold come here
        // with 0, 1 and 2: they use the raw loudness and are stored. Later ones use the running
        // mean.
        if (above_count > 2) {
            level = level_mean.add(x);
        } else {
            onset_values.push_back(x);
            level = x;
        }
        level_db = 20 * std::log(level / floor);
        unsteady = false;
        if (level_db > threshold + threshold_offset) {
            above = true;
            ++above_count;
            if (above_count >= 3) {
                active = true;
                float sd = 0;
                if (db_mean.full) {
                    const float m = db_mean.average;
                    float variance = 0;
                    for (float v : db_mean.values)
                        variance += (v - m) * (v - m);
                    sd = float(std::sqrt(double(variance / float(db_mean.window))));
                    if (sd > 7.0f || loud_count >= 61) {
                        // Only the first five such frames of a run are marked unsteady. They lower
                        // the threshold by 0, 1, 2, 3 and 4 percent: by these steps alone 40
                        // becomes 40, 39.6, 38.8, 37.6 and 36.1.
                        if (unsteady_count <= 4) {
                            unsteady = true;
                            threshold = threshold * (1 - float(unsteady_count) / 100);
                            ++unsteady_count;
                        } else if (unsteady_count <= 99) {
                            ++unsteady_count;
                        }
                    } else {
                        unsteady = false;
                    }
                }
                if (above_count == 3) {
                    for (float v : onset_values)
                        db_mean.add(20 * std::log(v / floor));
                    onset_values.clear();
                }
                const float m = db_mean.add(unsteady ? 20.0f : level_db);
                if (db_mean.full) {
                    if (m > highest_mean && !unsteady) highest_mean = m;
                    if (m < lowest_mean) lowest_mean = m;
                    const float a = m - 3 * sd, b = 9 * sd * sd;
                    if (a > threshold) {
                        // A wide spread slows the rise: with m 50, sd 1 and threshold 20, a is 47
                        // and b is 9, so the step is 27 / 10 and the threshold becomes 22.7.
                        threshold = std::min((a - threshold) / (b + 1) + threshold,
                                             std::min(60.0f, (highest_mean + lowest_mean) / 2));
                        threshold = std::min(threshold, m - 12.0f);
                    } else if (above_count >= 11) {
                        // Here a is not above the threshold, so it falls, and more slowly the
                        // longer the run lasts.
                        threshold = threshold + (a - threshold) / (float(above_count) * (b + 1));
                    }
                }
                if (threshold < 20.0f) threshold = 20.0f;
            }
        }
    }

    speech_flags f;
    // Must be read before the hangover below sets active.
    f.activity = active || above;
    f.unsteady = unsteady;
    if (active) {
        hang_count = 0;
        f.result_active = true;
    } else if (hang_count < hangover) {
        ++hang_count;
        active = true;
        f.result_active = true;
    } else if (!above) {
        if (over_floor) onset_values.clear();
        unsteady_count = 0;
        above_count = 0;
    }
    return f;
}

}  // namespace tessik
