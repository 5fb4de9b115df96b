// Server bytes after a valid handshake, fed to the decoder in pieces: every
// message and rectangle encoding, on a plain 3.8 or a compact 3.9
// connection, in one of the pixel formats the presets ask for.
#include <cstddef>
#include <cstdint>

#include "plugins/desktop/vexa/tests/decoder_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    static const char* const presets[] = {"ZRLE_24", "ZRLE_16", "ZRLE_8", "ZRLE_6", "VEXA_24_low", "high_speed"};
    const bool compact = data[0] & 1;
    const char* preset = presets[(data[0] >> 1) % 6];
    const size_t piece = 1 + data[1] % 64;
    tovu::refc_obj<vexa_test::test_transport> t(new vexa_test::test_transport);
    t->trap_frames = true;
    {
        tovu::refc_obj<vexa::decoder> d(new vexa::decoder(t.get(), tovu::executor::immediate));
        d->set_quality(preset);
        vexa_test::server_stream s;
        s.handshake(compact ? 9 : 8, 64, 48, vexa::PixelFormat(), "fuzz");
        d->received(netbuf::from_string(s.bytes()));
        for (size_t i = 2; i < size; i += piece) {
            size_t n = size - i < piece ? size - i : piece;
            d->received(netbuf::from_buffer(data + i, int(n)));
        }
        d->stop();
    }
    return 0;
}
