// The Speex wideband codec (Debian's libspeex) in length-prefixed records,
// and the incremental RIFF/RIFX WAV reader.
//
// Record: a 4-byte little-endian signed length L, then L bytes of one Speex
// wideband frame (20 ms, 320 samples at 16000 Hz).
#pragma once

#include "plugins/talk/tessik/audio_format.h"
#include "plugins/talk/tessik/audio_processor.h"
#include "tovu-rpt/refc.h"

namespace tessik {

class i_audio_codec : public tovu::refc_obj_class, public i_audio_processor {};

class i_wav_decoder : public i_audio_codec {
public:
    // True once the "data" chunk header has been read.
    virtual bool has_format() = 0;
    // The "fmt " chunk's format (type 1 for 8-bit files, 2 otherwise), or
    // 16-bit 16000 Hz mono before it.
    virtual audio_format get_format() = 0;
};

// process: 16-bit mono 16000 Hz PCM in, records out; answers the bytes
// appended. A frame left incomplete is completed by the next call.
tovu::refc_obj<i_audio_codec> create_speex_encoder();
// process: records in, 16-bit PCM out (640 bytes per record); an empty
// input conceals one lost frame and answers 640, otherwise the answer is
// the input bytes of the records decoded.
tovu::refc_obj<i_audio_codec> create_speex_decoder();
// process: file bytes in any pieces; once the data chunk is reached its
// bytes are appended as stored. A bad header or a non-PCM format fails the
// decoder for good: it then appends nothing.
tovu::refc_obj<i_wav_decoder> create_wav_decoder();

}  // namespace tessik
