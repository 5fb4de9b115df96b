// JPG rectangle payloads from a peer: flags, cached parts, header offset and
// scan, decoded one after another by one decompressor so that the cached
// parts carry over.
#include <cstddef>
#include <cstdint>

#include "plugins/desktop/vexa/jpeg_tile.h"
#include "plugins/desktop/vexa/streams.h"

namespace {
struct null_sink : vexa::rect_sink {
    void image_rect(const tovu_abi::Rect&, const uint8_t*, int) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    // The rectangle's size comes from the first two bytes, kept small.
    tovu_abi::Rect r{0, 0, 1 + data[0] % 96, 1 + data[1] % 96};
    vexa::jpeg_decompressor d;
    null_sink sink;
    vexa::stream_in_mem in(data + 2, size - 2);
    in.compact = 1;
    for (int tile = 0; tile < 4 && in.remaining(); ++tile) {
        try {
            decode_jpeg(d, sink, r, in);
        } catch (const vexa::incomplete&) {
            break;
        } catch (const tovu::exception&) {
        }
    }
    return 0;
}
