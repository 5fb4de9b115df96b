// Frames whose formats and lengths disagree (a decoded peer picture, a bad
// row) through every frame operation: no read outside the data.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/tests/test_support.h"
#include "xvideo/video_ops.h"

namespace {
const velmora_test::netbuf_start g_start;

const uint32_t g_codes[] = {
    XVideo::fourcc("I420"), XVideo::fourcc("YU12"), XVideo::fourcc("YV12"), XVideo::fourcc("RGB3"),
    XVideo::fourcc("BGR3"), XVideo::fourcc("RGB4"), XVideo::fourcc("BGR4"), XVideo::fourcc("YUYV"),
    XVideo::fourcc("YUY2"), XVideo::fourcc("YVYU"), XVideo::fourcc("UYVY"), XVideo::fourcc("BA81"),
    XVideo::fourcc("GBRG"), XVideo::fourcc("GRBG"), XVideo::fourcc("RGGB"), XVideo::fourcc("NV21"),
};
}  // namespace

// Bytes: width, height, source code, target code, target width, target
// height, angle / 90, then the picture.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) return 0;
    const XVideo::VideoFormat format(data[0], data[1], g_codes[data[2] & 15]);
    const uint32_t to = g_codes[data[3] & 15];
    auto frame = XVideo::makeFrame(format, netbuf::from_buffer(data + 7, int(size - 7)));
    XVideo::convertFrame(frame, to);
    XVideo::scaleFrame(frame, data[4], data[5]);
    XVideo::rotateFrame(frame, int32_t(data[6]) * 90 - 180);
    XVideo::mirrorFrame(frame);
    return 0;
}
