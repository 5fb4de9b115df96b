// JPEG pictures from a peer, decoded whole and as chunks: both must agree,
// and nothing may crash or allocate without bound.
#include <cstddef>
#include <cstdint>

#include "xvideo/jpeg_codec.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/test_support.h"

namespace {
const velmora_test::netbuf_start g_start;

// Output formats a decoder can be made for; the first byte chooses one.
const XVideo::VideoFormat g_formats[] = {
    XVideo::VideoFormat(0, 0, XVideo::fourcc("RGB3")),
    XVideo::VideoFormat(160, 120, XVideo::fourcc("BGR4")),
    XVideo::VideoFormat(0, 0, XVideo::fourcc("YU12")),
    XVideo::VideoFormat(33, 17, XVideo::fourcc("RGB3")),
};

bool decode(const netbuf& data, const XVideo::VideoFormat& format, bool flip, std::string& out) {
    auto dec = XVideo::createVideoDecoder("jpeg", XVideo::VideoFormat(), format, flip);
    XVideo::VideoFramePtr frame(new XVideo::VideoFrame);
    try {
        dec->decode(XVideo::makeFrame(XVideo::VideoFormat(0, 0, XVideo::fourcc("JPEG")), data), frame);
    } catch (const tovu::exception&) {
        return false;
    }
    out = frame->data.to_string();
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    const XVideo::VideoFormat& format = g_formats[control & 3];
    const bool flip = control & 4;
    const size_t cut = size_t(control >> 3) + 1;
    netbuf pieces;
    for (size_t at = 0; at < size; at += cut)
        pieces.append_raw_static(data + at, int(size - at < cut ? size - at : cut), false);
    std::string a, b;
    const bool whole_ok = decode(netbuf::from_buffer(data, int(size)), format, flip, a);
    const bool pieces_ok = decode(pieces, format, flip, b);
    if (whole_ok != pieces_ok || a != b) __builtin_trap();
    return 0;
}
