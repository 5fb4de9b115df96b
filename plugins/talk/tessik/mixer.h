// The mixer: sums mono streams into one interleaved buffer in a fixed
// format, on the playback device's demand.
#pragma once

#include <cstdint>

#include "plugins/talk/tessik/audio_format.h"
#include "tovu-rpt/refc.h"
#include "plugins/talk/tessik/streams.h"

namespace tessik {

// Implemented by a channel's owner.
class i_audio_mixer_channel_sink : public tovu::refc_obj_class {
public:
    // Once, when the mixer lets the channel go (it ended, or the mixer went).
    virtual void ended() = 0;
};

class i_audio_mixer_channel : public tovu::refc_obj_class {
public:
    // Ends the channel at the next mix.
    virtual void stop() = 0;
    // Ends the channel at the first mix in which its stream has no frame.
    virtual void finish() = 0;
};

class i_audio_mixer : public tovu::refc_obj_class {
public:
    virtual audio_format format() = 0;
    // An empty stream throws "invalid_stream"; sink may be empty.
    virtual tovu::refc_obj<i_audio_mixer_channel> add_channel(const tovu::refc_obj<i_audio_stream>& stream,
                                                              const tovu::refc_obj<i_audio_mixer_channel_sink>& sink) = 0;
    // Fills out (frames frames in the mixer's format) and answers how many
    // frames carry audio.
    virtual uint32_t mix(void* out, uint32_t frames) = 0;
    // The device played frames more frames.
    virtual void advance(uint32_t frames) = 0;
};

tovu::refc_obj<i_audio_mixer> create_audio_mixer(const audio_format& format);

}  // namespace tessik
