// The two backends behind tessik::create_audio_system.
#pragma once

#include "plugins/talk/tessik/audio_system.h"

namespace velmora_audio {

// The in-process devices of virtual_hardware.
tovu::refc_obj<tessik::i_audio_system> create_virtual_audio_system(
    const tovu::refc_obj<tessik::i_audio_system_sink>& sink);
// PulseAudio through libpulse; throws when no server answers.
tovu::refc_obj<tessik::i_audio_system> create_pulse_audio_system(
    const tovu::refc_obj<tessik::i_audio_system_sink>& sink);

}  // namespace velmora_audio
