#include <cstdlib>
#include <cstring>

#include "plugins/talk/audio/audio_backends.h"

namespace tessik {

tovu::refc_obj<i_audio_system> create_audio_system(const tovu::refc_obj<i_audio_system_sink>& sink) {
    try {
        const char* backend = std::getenv("VELMORA_AUDIO");
        if (backend && std::strcmp(backend, "virtual") == 0) return velmora_audio::create_virtual_audio_system(sink);
        return velmora_audio::create_pulse_audio_system(sink);
    } catch (...) {
        return tovu::refc_obj<i_audio_system>();
    }
}

}  // namespace tessik
