// A peer's VP8 frames fed to one decoder in turn: each is two bytes of
// little-endian length and its bytes. Errors are fine; crashes, reads out of
// bounds and unbounded allocations are not.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/test_support.h"
#include "xvideo/vpx_codec.h"

namespace {
const velmora_test::netbuf_start g_start;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto dec = XVideo::createVideoDecoder("vp8", XVideo::VideoFormat(), XVideo::VideoFormat(0, 0, XVideo::fourcc("BGR4")),
                                          false);
    XVideo::VideoFramePtr out(new XVideo::VideoFrame);
    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = size_t(data[at]) | size_t(data[at + 1]) << 8;
        at += 2;
        if (n > size - at)
            n = size - at;
        try {
            dec->decode(XVideo::makeFrame(XVideo::VideoFormat(), netbuf::from_buffer(data + at, int(n))), out);
        } catch (const tovu::exception&) {
            // The next frame may decode again.
        }
        if (!out->data.empty() && size_t(out->data.size()) != size_t(out->format.width) * out->format.height * 4)
            __builtin_trap();
        at += n;
    }
    return 0;
}
