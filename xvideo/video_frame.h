// Video frames and their pixel formats.
//
// A frame is the unit every video path moves: camera pictures, converted and
// scaled pictures, compressed pictures and decoded ones. Its format says how
// to read its bytes. Rows run top to bottom without padding; "BGR4" is
// B, G, R, 255 per pixel, "I420"/"YU12" the Y, U and V planes, "YV12" Y, V, U.
#pragma once
#include <cstdint>
#include <string>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"

namespace XVideo {

// A pixel code's four characters as a little-endian word: the first
// character is the lowest byte, so the characters lie in memory in reading
// order.
constexpr uint32_t fourcc(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 |
           uint32_t(uint8_t(code[2])) << 16 | uint32_t(uint8_t(code[3])) << 24;
}

// Pictures from peers and files larger than this on either side are refused
// before anything is allocated for them.
constexpr uint32_t maxPictureSide = 4096;

struct VideoFormat {
    uint32_t width = 320;
    uint32_t height = 240;
    uint32_t bitsPerPixel = 32;
    uint32_t fourcc = XVideo::fourcc("BGR4");

    VideoFormat() = default;
    // Bits per pixel follow from the code.
    VideoFormat(uint32_t w, uint32_t h, uint32_t code) : width(w), height(h), bitsPerPixel(0), fourcc(code) {
        computeBitsPerPixel();
    }

    // Sets bitsPerPixel from fourcc; 0 for codes without a fixed size
    // ("I420" among them, although its layout is that of "YU12").
    void computeBitsPerPixel();

    // Width, height and bits per pixel equal, and the codes equal where
    // "I420" and "YU12" count as one.
    bool operator==(const VideoFormat& other) const;
    bool operator!=(const VideoFormat& other) const { return !(*this == other); }
};

// "<bits per pixel>,<fourcc>", both unsigned decimal.
std::string pixelFormatText(const VideoFormat& format);

class VideoFrame : public tovu::refc_obj_class {
public:
    enum Flags : uint32_t { KeyFrame = 1 };

    netbuf data;
    VideoFormat format;
    std::string codecParams;
    uint32_t flags = 0;
    uint64_t timestamp = 0;
};

using VideoFramePtr = tovu::refc_obj<VideoFrame>;

// A new frame of the given format over data.
VideoFramePtr makeFrame(const VideoFormat& format, netbuf data = netbuf());

// Codes whose 4:2:0 or 4:2:2 layouts need even sides.
bool isPlanar420(uint32_t code);
bool isPacked422(uint32_t code);
bool isBayer(uint32_t code);

// Bytes a picture of this format needs, or -1 when its code has no fixed
// layout here (compressed codes among them) or the size does not fit an int.
// 4:2:0 and 4:2:2 pictures of odd width or height have no layout (-1).
int64_t pictureBytes(const VideoFormat& format);

// The frame's bytes when it holds at least the whole picture its format
// describes (and that picture is not empty), else null; its data is made
// contiguous.
const uint8_t* pictureData(const VideoFrame& frame);

}  // namespace XVideo
