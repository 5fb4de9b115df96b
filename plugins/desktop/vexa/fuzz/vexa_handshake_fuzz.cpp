// Server bytes from the first one, fed to the decoder in pieces: the version
// line, the security types and result, ServerInit with any size, pixel
// format and name, and what follows. The host's frames are small, so that a
// large declared desktop meets a host that has no frame for it.
#include <cstddef>
#include <cstdint>

#include "plugins/desktop/vexa/tests/decoder_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const size_t piece = 1 + data[0] % 32;
    tovu::refc_obj<vexa_test::test_transport> t(new vexa_test::test_transport);
    t->trap_frames = true;
    t->frame_version = data[1] & 1 ? 3 : 4;
    t->max_frame_pixels = 1 << 20;
    {
        tovu::refc_obj<vexa::decoder> d(new vexa::decoder(t.get(), tovu::executor::immediate));
        for (size_t i = 2; i < size; i += piece) {
            size_t n = size - i < piece ? size - i : piece;
            d->received(netbuf::from_buffer(data + i, int(n)));
        }
        d->stop();
    }
    return 0;
}
