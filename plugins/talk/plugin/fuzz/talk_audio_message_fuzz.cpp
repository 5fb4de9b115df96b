// The audio socket's reader of peer messages and what an "audio" message
// goes on to: any bytes give a command and its fields, or a refusal, and
// the decoder takes any "audio" rest, never a crash.
#include <cstddef>
#include <cstdint>

#include "plugins/talk/tessik/codecs.h"
#include "plugins/talk/plugin/talk_plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tovu::refc_obj<tessik::i_audio_codec> decoder = tessik::create_speex_decoder();
    netbuf nb;
    nb.append(reinterpret_cast<const char*>(data), size);
    talk::audio_message msg;
    if (talk::read_audio_message(nb, msg) && msg.command == "audio") {
        netbuf samples;
        try {
            decoder.get()->process(msg.rest, samples);
        } catch (const tovu::exception&) {
        }
    }
    return 0;
}
