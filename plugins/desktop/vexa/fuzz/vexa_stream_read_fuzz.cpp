// The protocol's primitives, pixel-format records and compressed blocks read
// from arbitrary peer bytes, compact and plain.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/exception.h"
#include "plugins/desktop/vexa/pixel_format.h"
#include "plugins/desktop/vexa/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int compact = 0; compact < 2; ++compact) {
        vexa::stream_in_mem in(data, size);
        in.compact = uint8_t(compact);
        // Each pass rereads the input from its first byte with new zlib state, which the
        // compressed blocks within that pass share.
        vexa::zlib_handle zlib;
        try {
            while (in.remaining()) {
                // One byte picks the next operation, so 4 and 10 both select a compressed block.
                // Consuming that byte also guarantees that the loop ends.
                switch (in.read_u8() % 6) {
                case 0: {
                    tovu_abi::Rect r;
                    int32_t e;
                    in.read_rect_header(r, e);
                    break;
                }
                case 1: {
                    int a, b;
                    in.read_version(a, b);
                    break;
                }
                case 2: {
                    vexa::PixelFormat pf = vexa::read_pixel_format(in);
                    vexa::PixelTranslator t;
                    t.init(pf, nullptr, vexa::PixelFormat(), nullptr);
                    uint32_t px[4] = {0xFFFFFFFF, 0, 0x12345678, 0x80808080};
                    uint32_t out[4];
                    // The sample pixels are 32 bits wide, so formats of other depths stop after
                    // init.
                    if (pf.bpp == 32)
                        t.translate_pixels(px, 4, out);
                    break;
                }
                case 3:
                    in.read_string(4096);
                    break;
                case 4: {
                    vexa::stream_in_zip zip(in, zlib, 1 << 16);
                    uint8_t buf[64];
                    // The read asks for no more than inflate_all reports and no more than buf
                    // holds: 200 available bytes still give a read of 64.
                    zip.read_bytes(buf, zip.inflate_all(0) < 64 ? size_t(zip.inflate_all(0)) : 64);
                    break;
                }
                default:
                    in.read_point();
                    in.read_u32();
                }
            }
        } catch (const vexa::incomplete&) {
        } catch (const tovu::exception&) {
        }
    }
    return 0;
}
