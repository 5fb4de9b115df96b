/*
 * Pins down the value types of a video frame: the defaults, the bit count derived from a fourcc,
 * equality, the text form and the byte size of a picture. The bit count is a stored field, so
 * equality and the text form depend on it as well as on the code. A size of -1 and a null data
 * pointer are the two refusals checked here.
 */
#include "xvideo/video_frame.h"

#include <gtest/gtest.h>

#include "tovu-rpt/tests/test_support.h"

namespace {

using XVideo::fourcc;
using XVideo::VideoFormat;

const velmora_test::netbuf_start g_start;

TEST(XVideoFrame, NewFrameAndFormatDefaults) {
    EXPECT_EQ(fourcc("RGB3"), 859981650u);
    XVideo::VideoFramePtr f(new XVideo::VideoFrame);
    EXPECT_EQ(f->format.width, 320u);
    EXPECT_EQ(f->format.height, 240u);
    EXPECT_EQ(f->format.bitsPerPixel, 32u);
    EXPECT_EQ(f->format.fourcc, fourcc("BGR4"));
    EXPECT_TRUE(f->data.empty());
    EXPECT_TRUE(f->codecParams.empty());
    EXPECT_EQ(f->flags, 0u);
    EXPECT_EQ(f->timestamp, 0u);
}

TEST(XVideoFrame, BitsPerPixelTable) {
    const struct {
        const char* code;
        uint32_t bits;
    } cases[] = {{"RGB3", 24}, {"BGR3", 24}, {"YU12", 12}, {"YV12", 12}, {"NV21", 12}, {"YUYV", 16},
                 {"YUY2", 16}, {"UYVY", 16}, {"BA81", 8},  {"GBRG", 8},  {"GRBG", 8},  {"RGGB", 8},
                 {"BGR4", 32}, {"RGB4", 32}, {"ARGB", 32}, {"Y04 ", 4},  {"Y10 ", 10}, {"YVU9", 9},
                 {"BGRH", 18}, {"I420", 0},  {"JPEG", 0},  {"MJPG", 0},  {"ZZZZ", 0}};
    for (const auto& c : cases) {
        VideoFormat f;
        // The first character goes in the low byte, as in fourcc(): "RGB3" is 0x33424752, or
        // 859981650. Assigning the field leaves the bit count stale until computeBitsPerPixel()
        // runs.
        f.fourcc = uint32_t(uint8_t(c.code[0])) | uint32_t(uint8_t(c.code[1])) << 8 |
                   uint32_t(uint8_t(c.code[2])) << 16 | uint32_t(uint8_t(c.code[3])) << 24;
        f.computeBitsPerPixel();
        EXPECT_EQ(f.bitsPerPixel, c.bits) << c.code;
    }
}

TEST(XVideoFrame, EqualityCountsI420AsYU12ButComparesBits) {
    VideoFormat i420(320, 240, fourcc("I420")), yu12(320, 240, fourcc("YU12"));
    EXPECT_NE(i420, yu12);  // 0 bits against 12
    i420.bitsPerPixel = 12;
    EXPECT_EQ(i420, yu12);
    EXPECT_EQ(yu12, i420);
    EXPECT_NE(VideoFormat(320, 240, fourcc("YU12")), VideoFormat(322, 240, fourcc("YU12")));
    EXPECT_NE(VideoFormat(320, 240, fourcc("YU12")), VideoFormat(320, 240, fourcc("YV12")));
}

TEST(XVideoFrame, PixelFormatText) {
    EXPECT_EQ(XVideo::pixelFormatText(VideoFormat(320, 240, fourcc("BGR4"))), "32,877807426");
    EXPECT_EQ(XVideo::pixelFormatText(VideoFormat(320, 240, fourcc("YU12"))), "12,842093913");
}

TEST(XVideoFrame, PictureBytesRefusesOddSubsampledSizesAndShortData) {
    EXPECT_EQ(XVideo::pictureBytes(VideoFormat(4, 2, fourcc("I420"))), 12);
    EXPECT_EQ(XVideo::pictureBytes(VideoFormat(5, 2, fourcc("I420"))), -1);
    EXPECT_EQ(XVideo::pictureBytes(VideoFormat(4, 3, fourcc("UYVY"))), -1);
    EXPECT_EQ(XVideo::pictureBytes(VideoFormat(5, 3, fourcc("RGB3"))), 45);
    EXPECT_EQ(XVideo::pictureBytes(VideoFormat(5, 3, fourcc("JPEG"))), -1);
    // 65535 x 65535 x 4 is about 17.2 billion bytes, more than a 32-bit int holds, so the size is
    // refused instead of wrapping.
    EXPECT_EQ(XVideo::pictureBytes(VideoFormat(65535, 65535, fourcc("BGR4"))), -1);
    // 2 x 2 at 32 bits needs 16 bytes. With 15 there is no picture; the byte appended below
    // completes it, so the length has to be checked at the time of the call.
    auto f = XVideo::makeFrame(VideoFormat(2, 2, fourcc("BGR4")), netbuf::from_string(std::string(15, 'x')));
    EXPECT_EQ(XVideo::pictureData(*f), nullptr);
    f->data.append('x');
    EXPECT_NE(XVideo::pictureData(*f), nullptr);
}

}  // namespace
