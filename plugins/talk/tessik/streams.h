// Streams a mixer channel pulls PCM from in the stream's output format: the
// stream buffer its owner writes into, and the stream jitter buffer fed with
// timed packets from the network side.
#pragma once

#include <cstdint>

#include "plugins/talk/tessik/audio_format.h"
#include "plugins/talk/tessik/jitter.h"
#include "tovu-rpt/refc.h"

namespace tessik {

class i_audio_stream : public virtual tovu::refc_obj_class {
public:
    // Appends up to frames frames to out and answers how many. flag in: the
    // caller runs short of audio; the stream buffer sets it to its ended flag.
    virtual uint32_t read(uint32_t frames, netbuf& out, bool& flag) = 0;
    virtual audio_format output_format() = 0;
    // Drops the audio held when the format changes.
    virtual void set_output_format(const audio_format& format) = 0;
};

class i_audio_stream_buffer : public i_audio_stream {
public:
    virtual audio_format input_format() = 0;
    // Drops the audio held, even when the format is the same.
    virtual void set_input_format(const audio_format& format) = 0;
    virtual void write(const netbuf& data) = 0;
    virtual void mark_end() = 0;
};

class i_audio_stream_jitter_buffer : public i_audio_stream {
public:
    virtual void set_input_format(const audio_frame_format& format) = 0;
    virtual void put(uint16_t sequence, const audio_jitter_packet& packet) = 0;
};

// Output starts as 16-bit 16000 Hz mono; a transform is made when the
// formats differ ("no_transform" and "unsupported_transform" pass through).
tovu::refc_obj<i_audio_stream_buffer> create_audio_buffer(const audio_format& input_format);
// kind as for create_jitter_buffer; the output is always mono.
tovu::refc_obj<i_audio_stream_jitter_buffer> create_stream_jitter_buffer(int32_t kind,
                                                                        const audio_frame_format& input_format);

}  // namespace tessik
