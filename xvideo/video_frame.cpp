/*
 * Works out sizes and layouts from pixel codes. A format built from a code gets its bits per pixel
 * from a table; the byte count of a picture comes from separate rules that cover fewer codes, and
 * pictureData sets that count against the bytes a frame really holds before it hands out a
 * pointer.
 */
#include "xvideo/video_frame.h"

#include <climits>

namespace XVideo {

namespace {

struct bpp_row {
    uint32_t bits;
    const char* codes;  // four characters each
};

// Codes stand back to back in each string, short ones padded with a space. A new code must add
// exactly four characters, or the ones after it are misread and the loop in computeBitsPerPixel
// can step past the end.
const bpp_row bpp_table[] = {
    {4, "Y04 "},
    {6, "Y06 "},
    {8, "RGB1GREYPAL8HI24HM12BA81GBRGGRBGRGGB"},
    {9, "YVU9YUV9"},
    {10, "Y10 BA10GB10BG10RG10"},
    {12, "YU12YV12NV12NV21Y41P"},
    {16, "Y16 RGBORGBPRGBQRGBRYUYVYUY2YYUVYVYUUYVYVYUY422P411PY444R444YUVOYUVPNV16NV61"},
    {18, "BGRH"},
    {24, "RGB3BGR3"},
    {32, "RGB4BGR4YUV4ARGBABGR"},
};

uint32_t same_code(uint32_t code) { return code == fourcc("I420") ? fourcc("YU12") : code; }

}  // namespace

void VideoFormat::computeBitsPerPixel() {
    bitsPerPixel = 0;
    for (const bpp_row& row : bpp_table)
        for (const char* c = row.codes; *c; c += 4)
            if (fourcc == (uint32_t(uint8_t(c[0])) | uint32_t(uint8_t(c[1])) << 8 |
                           uint32_t(uint8_t(c[2])) << 16 | uint32_t(uint8_t(c[3])) << 24)) {
                bitsPerPixel = row.bits;
                return;
            }
}

bool VideoFormat::operator==(const VideoFormat& other) const {
    return width == other.width && height == other.height && bitsPerPixel == other.bitsPerPixel &&
           same_code(fourcc) == same_code(other.fourcc);
}

std::string pixelFormatText(const VideoFormat& format) {
    return std::to_string(format.bitsPerPixel) + "," + std::to_string(format.fourcc);
}

VideoFramePtr makeFrame(const VideoFormat& format, netbuf data) {
    VideoFramePtr frame(new VideoFrame);
    frame->format = format;
    frame->data.swap(data);
    return frame;
}

bool isPlanar420(uint32_t code) {
    return code == fourcc("I420") || code == fourcc("YU12") || code == fourcc("YV12") || code == fourcc("NV21");
}

bool isPacked422(uint32_t code) {
    return code == fourcc("YUYV") || code == fourcc("YUY2") || code == fourcc("YVYU") || code == fourcc("UYVY");
}

bool isBayer(uint32_t code) {
    return code == fourcc("BA81") || code == fourcc("GBRG") || code == fourcc("GRBG") || code == fourcc("RGGB");
}

int64_t pictureBytes(const VideoFormat& format) {
    // 64-bit arithmetic, because the product of two 32-bit sides can overflow 32 bits. 320 x 240
    // in YU12 is 76,800 pixels and 76,800 * 3 / 2 = 115,200 bytes.
    const int64_t pixels = int64_t(format.width) * format.height;
    const uint32_t code = format.fourcc;
    int64_t bytes = -1;
    if (code == fourcc("RGB3") || code == fourcc("BGR3")) {
        bytes = pixels * 3;
    } else if (code == fourcc("RGB4") || code == fourcc("BGR4") || code == fourcc("ARGB") || code == fourcc("ABGR")) {
        bytes = pixels * 4;
    } else if (isBayer(code)) {
        bytes = pixels;
    } else if (isPlanar420(code) || isPacked422(code)) {
        if (format.width % 2 || format.height % 2)
            return -1;
        bytes = isPacked422(code) ? pixels * 2 : pixels * 3 / 2;
    }
    return bytes > INT_MAX ? -1 : bytes;
}

const uint8_t* pictureData(const VideoFrame& frame) {
    const int64_t need = pictureBytes(frame.format);
    // The first test covers both -1 for no layout and 0 for an empty picture. Extra bytes after
    // the picture are allowed.
    if (need <= 0 || frame.data.size() < need)
        return nullptr;
    const char* p = nullptr;
    int length = 0;
    frame.data.whole(p, length);
    return reinterpret_cast<const uint8_t*>(p);
}

}  // namespace XVideo
