// Encoder settings bodies as they arrive over the streamer's connection.
#include <cstddef>
#include <cstdint>

#include "plugins/desktop/vexa/encoder_settings.h"
#include "tovu-rpt/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    netbuf p = netbuf::from_buffer(data, int(size));
    vexa::encoder_settings s;
    try {
        vexa::read_encoder_settings(p, s);
    } catch (const tovu::exception&) {
    }
    return 0;
}
