#include "audio_backends.h"

namespace velmora_audio {

tovu::refc_obj<tessik::i_audio_system> create_pulse_audio_system(const tovu::refc_obj<tessik::i_audio_system_sink>&) {
    throw tovu::exception("pa_context_connect");
}

}  // namespace velmora_audio
