// The one-operation interface of the engine's transforms, codecs and WAV
// decoder, and the factory of the sample format and rate transforms.
#pragma once

#include <cstdint>

#include "plugins/talk/tessik/audio_format.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"

namespace tessik {

class i_audio_processor {
public:
    virtual ~i_audio_processor();
    // Reads in without changing it and appends to the end of out; what the
    // count means is each processor's own.
    virtual uint32_t process(const netbuf& in, netbuf& out) = 0;
};

// A transform appends converted PCM and answers the bytes it appended.
class i_audio_transform : public i_audio_processor, public tovu::refc_obj_class {};

// Converts sample type, channel count and rate between from and to. Throws
// "no_transform" for equal formats and "unsupported_transform" for a pair
// the engine has no transform for (also a zero rate or channel count).
tovu::refc_obj<i_audio_transform> create_audio_transform(const audio_format& from, const audio_format& to);

}  // namespace tessik
