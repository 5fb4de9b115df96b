// The audio socket's reader of peer messages: any bytes give a command and
// its fields, or a refusal, never a crash.
#include <cstddef>
#include <cstdint>

#include "talk_plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    netbuf nb;
    nb.append(reinterpret_cast<const char*>(data), size);
    talk::audio_message msg;
    if (talk::read_audio_message(nb, msg) && msg.command == "audio")
        (void)msg.rest.size();
    return 0;
}
