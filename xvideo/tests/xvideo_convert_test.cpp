/*
 * Checks XVideo::convertFrame in three ways: against small pictures with hand-worked bytes,
 * against its formulas written out pixel by pixel, and against the ffmpeg command. The cases build
 * a source from a byte string, convert it, and compare the result as a byte string, so plane order
 * and channel order are tested along with values. The ffmpeg fixture writes one gradient picture
 * to a temporary directory before each of its tests, and those tests need an ffmpeg program that
 * the shell can find.
 */
#include "xvideo/video_ops.h"

#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "tovu-rpt/tests/test_support.h"

namespace {

using XVideo::fourcc;
using XVideo::VideoFormat;
using XVideo::VideoFramePtr;

// Namespace-scope object, so it is constructed before a test body here creates its first netbuf.
const velmora_test::netbuf_start g_start;

// Passes the bytes on without checking them against the size and code; the cases with short data
// depend on that.
VideoFramePtr frame(uint32_t w, uint32_t h, uint32_t code, const std::string& bytes) {
    return XVideo::makeFrame(VideoFormat(w, h, code), netbuf::from_string(bytes));
}

// A missing frame becomes a visible text, so a refused conversion shows up as a mismatch instead
// of a null dereference.
std::string bytes_of(const VideoFramePtr& f) { return f ? f->data.to_string() : std::string("<empty>"); }

// Takes ints so that values above 127 can be written plainly; the cast to char keeps the low eight
// bits, so 235 is stored as byte 0xeb.
std::string repeat(std::initializer_list<int> unit, int times) {
    std::string s;
    for (int i = 0; i < times; ++i)
        for (int b : unit)
            s += char(b);
    return s;
}

TEST(XVideoConvert, SameCodeAndI420YU12GiveTheSourceItself) {
    auto bgr4 = frame(2, 2, fourcc("BGR4"), std::string(16, '\x10'));
    EXPECT_EQ(XVideo::convertFrame(bgr4, fourcc("BGR4")).get(), bgr4.get());
    auto i420 = frame(2, 2, fourcc("I420"), std::string(6, '\x10'));
    auto same = XVideo::convertFrame(i420, fourcc("YU12"));
    // Pointer identity shows that nothing was copied, and the source therefore keeps its own code:
    // asking for YU12 returns a frame still marked I420.
    EXPECT_EQ(same.get(), i420.get());
    EXPECT_EQ(same->format.fourcc, fourcc("I420"));
    EXPECT_FALSE(XVideo::convertFrame(VideoFramePtr(), fourcc("BGR4")));
}

TEST(XVideoConvert, WhiteAndBlackToStudioRangeYuv) {
    auto white = XVideo::convertFrame(frame(2, 2, fourcc("RGB3"), std::string(12, '\xff')), fourcc("I420"));
    // White luma is (28270 * 255 + 524288) >> 15 = 235, where 28270 is the sum of the three luma
    // weights. The chroma weights add up to 0, so any grey gives 4210688 >> 15 = 128. A 2 x 2
    // picture has four luma bytes and one byte for each chroma plane.
    EXPECT_EQ(bytes_of(white), repeat({235}, 4) + "\x80\x80");
    auto black = XVideo::convertFrame(frame(2, 2, fourcc("RGB3"), std::string(12, '\0')), fourcc("YV12"));
    EXPECT_EQ(bytes_of(black), repeat({16}, 4) + "\x80\x80");
    EXPECT_EQ(black->format, VideoFormat(2, 2, fourcc("YV12")));
}

TEST(XVideoConvert, YuvToRgbShiftsAndClamps) {
    // Y 16 grey, and Y 235 with U 240 whose blue overflows (235 + 225).
    auto grey = XVideo::convertFrame(frame(2, 2, fourcc("YU12"), repeat({16}, 4) + "\x80\x80"), fourcc("RGB3"));
    // Luma is not widened from studio range: 16 stays 16 instead of becoming 0.
    EXPECT_EQ(bytes_of(grey), repeat({16}, 12));
    auto blue = XVideo::convertFrame(frame(2, 2, fourcc("YU12"), repeat({235}, 4) + "\xf0\x80"), fourcc("BGR4"));
    // With u = 240 - 128 = 112 and v = 0, green is 235 - 42 = 193, red stays 235 and blue is
    // clamped from 460 to 255. The fourth byte is the filled-in alpha.
    EXPECT_EQ(bytes_of(blue), repeat({255, 235 - ((3 * 112) >> 3), 235, 255}, 4));
}

TEST(XVideoConvert, PackedOrdersGiveTheSamePlanarPicture) {
    // Y0 10, Y1 20, U 100, V 200 in a 4 x 2 picture of each order.
    const std::string yuyv = repeat({10, 100, 20, 200}, 4), yvyu = repeat({10, 200, 20, 100}, 4),
                      uyvy = repeat({100, 10, 200, 20}, 4);
    // Eight luma bytes, then two U and two V. Both source rows carry the same chroma, so the
    // result does not depend on how the rows are combined for 4:2:0.
    const std::string want = repeat({10, 20}, 4) + repeat({100}, 2) + repeat({200}, 2);
    for (const auto& c : {std::make_pair("YUYV", yuyv), std::make_pair("YUY2", yuyv), std::make_pair("YVYU", yvyu),
                          std::make_pair("UYVY", uyvy)}) {
        // fourcc takes a reference to a five-byte array, and the literal has decayed to a pointer,
        // so the cast restores that type. Names in these tables must be exactly four characters
        // plus the terminating zero.
        const uint32_t code = fourcc(reinterpret_cast<const char(&)[5]>(*c.first));
        auto out = XVideo::convertFrame(frame(4, 2, code, c.second), fourcc("I420"));
        EXPECT_EQ(bytes_of(out), want) << c.first;
        EXPECT_EQ(out->data.size(), 12);
    }
}

TEST(XVideoConvert, GbrgMosaicToRgb) {
    auto out = XVideo::convertFrame(frame(4, 2, fourcc("GBRG"), repeat({10, 20, 30, 40, 50, 60, 70, 80}, 1)),
                                    fourcc("RGB3"));
    // The rows are G B G B and R G R G, and a missing colour is the mean of the neighbours that
    // exist. Pixel (1, 0) is a blue site: green is (10 + 30 + 60) / 3 = 33 and red (50 + 70) / 2 =
    // 60. Pixel (2, 1) has green (30 + 60 + 80) / 3 = 56.67, expected as 57, so the mean is
    // rounded, not truncated.
    EXPECT_EQ(bytes_of(out), repeat({50, 10, 20, 60, 33, 20, 70, 30, 30, 70, 55, 40,  //
                                     50, 35, 20, 60, 60, 20, 70, 57, 30, 70, 80, 40},
                                    1));
}

TEST(XVideoConvert, MosaicToYuvWeightsAndEdgeRule) {
    // 4 x 4 GBRG, sample 10 * (4y + x + 1). Pixel (0, 1) is red at the left
    // edge of an inner row: three greens at 5516, two blues at 1661.
    std::string m;
    for (int i = 1; i <= 16; ++i)
        m += char(10 * i);
    auto out = XVideo::convertFrame(frame(4, 4, fourcc("GBRG"), m), fourcc("I420"));
    // 16 luma, 4 U and 4 V bytes. It must be an ASSERT, since the indexes below would run past a
    // shorter result.
    ASSERT_EQ(out->data.size(), 24);
    const std::string b = out->data.to_string();
    // Comes to 2028818 >> 15 = 61.
    EXPECT_EQ(uint8_t(b[4]), (8453 * 50 + 5516 * (60 + 10 + 90) + 1661 * (20 + 100) + 524288) >> 15);
    // Pixel (1, 1) is a green site: its own sample takes the full green weight, while the red pair
    // at its sides and the blue pair above and below take half weights, 4226 and 1611. The result
    // is 67.
    EXPECT_EQ(uint8_t(b[5]), (4226 * (50 + 70) + 16594 * 60 + 1611 * (20 + 100) + 524288) >> 15);
    // Chroma comes from the 2 x 2 cell's own four samples, with the green weight split over its
    // two greens. The first U is 119 and the first V, at offset 16 + 4 = 20, is 136.
    EXPECT_EQ(uint8_t(b[16]), (14456 * 20 - 4789 * (10 + 60) - 4878 * 50 + 4210688) >> 15);
    EXPECT_EQ(uint8_t(b[20]), (-2351 * 20 - 6052 * (10 + 60) + 14456 * 50 + 4210688) >> 15);
}

TEST(XVideoConvert, NoFrameForUnsupportedPairsShortDataAndOddSubsampledSizes) {
    // Each row should fail for one reason only. The unsupported pairs and the odd sizes therefore
    // carry at least a full picture of bytes: 3 x 2 BGR4 has all 24, so only its odd width can
    // refuse it. Keep this when adding a row.
    const struct {
        uint32_t w, h;
        const char* from;
        const char* to;
        int bytes;
    } cases[] = {
        {2, 2, "RGB4", "RGB3", 16},  // not in the table
        {2, 2, "BGR3", "RGB4", 12},
        {2, 2, "NV21", "YV12", 6},
        {2, 2, "I420", "RGB4", 6},
        {2, 2, "BGR4", "I420", 15},  // a byte short
        {4, 2, "UYVY", "RGB3", 15},
        {4, 4, "GBRG", "RGB3", 15},
        {3, 2, "BGR4", "I420", 24},  // odd 4:2:0 target
        {3, 2, "YUYV", "RGB3", 12},  // odd 4:2:2 source
        {4, 3, "I420", "BGR4", 64},
        {1, 4, "GBRG", "RGB3", 4},   // a mosaic needs two rows and columns
        {0, 0, "BGR4", "I420", 4},
        {4, 4, "JPEG", "BGR4", 0},
        {4, 4, "JPEG", "YUYV", 10},
    };
    for (const auto& c : cases) {
        const uint32_t from = fourcc(reinterpret_cast<const char(&)[5]>(*c.from));
        const uint32_t to = fourcc(reinterpret_cast<const char(&)[5]>(*c.to));
        EXPECT_FALSE(XVideo::convertFrame(frame(c.w, c.h, from, std::string(size_t(c.bytes), 'x')), to))
            << c.from << " -> " << c.to << " " << c.w << "x" << c.h;
    }
}

TEST(XVideoConvert, NV21SplitsByLengthAndChromaSwapKeepsPlanes) {
    auto i420 = XVideo::convertFrame(frame(2, 2, fourcc("NV21"), "abcdVU"), fourcc("YU12"));
    // NV21 stores V before U in each pair, so the planar result has them the other way round.
    EXPECT_EQ(bytes_of(i420), "abcdUV");
    auto yv12 = XVideo::convertFrame(frame(2, 2, fourcc("I420"), "abcdUV"), fourcc("YV12"));
    EXPECT_EQ(bytes_of(yv12), "abcdVU");
    auto rgb = XVideo::convertFrame(frame(1, 2, fourcc("RGB3"), "abcdef"), fourcc("BGR4"));
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, f, e
    // and d would join the escape.
    EXPECT_EQ(bytes_of(rgb), "cba\xff" "fed\xff");
    EXPECT_EQ(bytes_of(XVideo::convertFrame(frame(1, 2, fourcc("RGB3"), "abcdef"), fourcc("BGR3"))), "cbafed");
    EXPECT_EQ(bytes_of(XVideo::convertFrame(frame(1, 2, fourcc("RGB3"), "abcdef"), fourcc("RGB4"))),
              "abc\xff" "def\xff");
}

// Every pixel of random pictures, widths with and without a remainder,
// against the formulas written out one pixel at a time.
TEST(XVideoConvert, WholePicturesFollowTheFormulas) {
    // All widths are even, because a 4:2:0 picture with an odd side gives no frame.
    for (uint32_t w : {2u, 8u, 38u, 64u, 100u, 134u}) {
        const uint32_t h = 6;
        for (const char* code : {"BGR4", "RGB4"}) {
            const bool bgr = code[0] == 'B';
            const std::string px = velmora_test::random_bytes(size_t(w) * h * 4, w);
            auto out = XVideo::convertFrame(frame(w, h, fourcc(reinterpret_cast<const char(&)[5]>(*code)), px),
                                            fourcc("I420"));
            ASSERT_TRUE(out);
            const std::string o = out->data.to_string();
            // Byte 3 of a pixel is random too but never enters an expected value, so the source's
            // alpha must not affect the result.
            auto at = [&](uint32_t x, uint32_t y, int c) { return int(uint8_t(px[(size_t(y) * w + x) * 4 + c])); };
            auto R = [&](uint32_t x, uint32_t y) { return at(x, y, bgr ? 2 : 0); };
            auto G = [&](uint32_t x, uint32_t y) { return at(x, y, 1); };
            auto B = [&](uint32_t x, uint32_t y) { return at(x, y, bgr ? 0 : 2); };
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    ASSERT_EQ(uint8_t(o[y * w + x]), (8453 * R(x, y) + 16594 * G(x, y) + 3223 * B(x, y) + 524288) >> 15)
                        << code << " " << w << ": " << x << "," << y;
            for (uint32_t j = 0; j < h / 2; ++j)
                for (uint32_t i = 0; i < w / 2; ++i) {
                    // Each channel is averaged over the 2 x 2 cell and truncated before the
                    // weights are applied; 0, 0, 0 and 3 average to 0. Weighting the pixels first
                    // and averaging afterwards can give other bytes.
                    auto mean = [&](const std::function<int(uint32_t, uint32_t)>& c) {
                        return (c(2 * i, 2 * j) + c(2 * i + 1, 2 * j) + c(2 * i, 2 * j + 1) + c(2 * i + 1, 2 * j + 1)) >> 2;
                    };
                    const int r = mean(R), g = mean(G), b = mean(B);
                    // 4210688 is 128.5 * 32768, so chroma is rounded to nearest, whereas luma's
                    // 524288 is exactly 16 * 32768 and truncates.
                    ASSERT_EQ(uint8_t(o[w * h + j * (w / 2) + i]), (-4878 * r - 9578 * g + 14456 * b + 4210688) >> 15);
                    ASSERT_EQ(uint8_t(o[w * h * 5 / 4 + j * (w / 2) + i]), (14456 * r - 12105 * g - 2351 * b + 4210688) >> 15);
                }
        }
        const std::string yuv = velmora_test::random_bytes(size_t(w) * h * 3 / 2, w + 1);
        for (const char* code : {"BGR4", "RGB3"}) {
            const bool four = code[3] == '4';
            auto out = XVideo::convertFrame(frame(w, h, fourcc("I420"), yuv),
                                            fourcc(reinterpret_cast<const char(&)[5]>(*code)));
            ASSERT_TRUE(out);
            const std::string o = out->data.to_string();
            auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const int Y = uint8_t(yuv[y * w + x]);
                    const int u = int(uint8_t(yuv[w * h + (y / 2) * (w / 2) + x / 2])) - 128;
                    const int v = int(uint8_t(yuv[w * h * 5 / 4 + (y / 2) * (w / 2) + x / 2])) - 128;
                    // The shifts round negative values down: v = -1 gives -3 >> 1 = -2. Green adds
                    // both terms before its single shift: u = v = 1 subtracts 9 >> 3 = 1, where
                    // separate shifts would subtract 0.
                    const int r = clamp(Y + ((3 * v) >> 1)), g = clamp(Y - ((6 * v + 3 * u) >> 3)),
                              b = clamp(Y + ((129 * u) >> 6));
                    const uint8_t* d = reinterpret_cast<const uint8_t*>(o.data()) + (size_t(y) * w + x) * (four ? 4 : 3);
                    if (four)
                        ASSERT_TRUE(d[0] == b && d[1] == g && d[2] == r && d[3] == 255) << w << ": " << x << "," << y;
                    else
                        ASSERT_TRUE(d[0] == r && d[1] == g && d[2] == b) << w << ": " << x << "," << y;
                }
        }
    }
}

// Layouts against ffmpeg's own conversions of one smooth picture: byte
// positions must agree exactly, values within a tolerance (the formulas are
// ours, not swscale's; ours turn YUV into RGB without widening studio-range
// luma, up to about 18 levels from swscale).
class XVideoConvertFfmpeg : public ::testing::Test {
protected:
    // The size is repeated as the text 64x32 in the ffmpeg command below, so both must change
    // together.
    static constexpr uint32_t W = 64, H = 32;

    void SetUp() override {
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                // No channel leaves 0 to 255 at this size: blue runs from 200 down to 43, green
                // from 30 to 219, red from 40 to 228. A larger picture would wrap and lose its
                // smoothness. Red minus blue goes from -160 to 185, so swapped channels exceed the
                // tolerances.
                m_bgra += char(200 - 2 * x - y);
                m_bgra += char(30 + 3 * x);
                m_bgra += char(40 + 2 * x + 2 * y);
                m_bgra += char(255);
            }
        velmora_test::write_file(m_dir / "in.bgra", m_bgra);
    }

    // The output file is named after the target format, so a second call for the same format
    // overwrites the first; the contents are returned at once, so nothing is lost.
    std::string ffmpeg(const char* from_file, const char* from_fmt, const char* to_fmt) {
        const std::string out = m_dir / (std::string(to_fmt) + ".raw");
        int status = 0;
        velmora_test::run("ffmpeg -v error -y -f rawvideo -pix_fmt " + std::string(from_fmt) + " -s 64x32 -i " +
                              velmora_test::quote(m_dir / from_file) + " -pix_fmt " + to_fmt + " -f rawvideo " +
                              velmora_test::quote(out),
                          &status);
        EXPECT_EQ(status, 0) << to_fmt;
        return velmora_test::read_file(out);
    }

    // Largest and mean absolute difference.
    static void differ(const std::string& a, const std::string& b, int max, double mean, const std::string& what) {
        // Returns from this helper only; the calling test goes on with its next comparison.
        ASSERT_EQ(a.size(), b.size()) << what;
        int worst = 0;
        double sum = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            const int d = std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
            worst = std::max(worst, d);
            sum += d;
        }
        EXPECT_LE(worst, max) << what;
        // The mean is over all bytes. In BGR4 the alpha bytes normally match and count as 0, so a
        // limit of 7.0 there allows about 9.3 per colour byte.
        EXPECT_LE(sum / double(a.size()), mean) << what;
    }

    std::string rgb24() const {
        std::string s;
        for (size_t i = 0; i < m_bgra.size(); i += 4)
            s += {m_bgra[i + 2], m_bgra[i + 1], m_bgra[i]};
        return s;
    }

    velmora_test::temp_dir m_dir{"xvideo-ffmpeg"};
    std::string m_bgra;
};

TEST_F(XVideoConvertFfmpeg, RgbToPlanarMatchesYuv420p) {
    const std::string ref = ffmpeg("in.bgra", "bgra", "yuv420p");
    auto ours = XVideo::convertFrame(frame(W, H, fourcc("BGR4"), m_bgra), fourcc("I420"));
    differ(bytes_of(ours), ref, 3, 1.0, "BGR4 -> I420");
    // Starts from ffmpeg's planes, not ours, so a plane-order mistake made in both directions
    // cannot cancel out.
    auto back = XVideo::convertFrame(frame(W, H, fourcc("I420"), ref), fourcc("BGR4"));
    differ(bytes_of(back), m_bgra, 24, 7.0, "I420 -> BGR4");
    auto rgb3 = XVideo::convertFrame(frame(W, H, fourcc("BGR4"), m_bgra), fourcc("RGB3"));
    differ(bytes_of(rgb3), ffmpeg("in.bgra", "bgra", "rgb24"), 24, 7.0, "BGR4 -> RGB3");
}

TEST_F(XVideoConvertFfmpeg, PackedAndNv21Layouts) {
    velmora_test::write_file(m_dir / "in.rgb24", rgb24());
    const std::string yuv420p = ffmpeg("in.rgb24", "rgb24", "yuv420p");
    const struct {
        // YUYV and YUY2 are two codes for one byte order, hence the same ffmpeg format.
        const char* ff;
        uint32_t code;
    } packed[] = {{"yuyv422", fourcc("YUYV")}, {"yuyv422", fourcc("YUY2")}, {"uyvy422", fourcc("UYVY")},
                  {"yvyu422", fourcc("YVYU")}};
    for (const auto& p : packed) {
        const std::string src = ffmpeg("in.rgb24", "rgb24", p.ff);
        differ(bytes_of(XVideo::convertFrame(frame(W, H, p.code, src), fourcc("I420"))), yuv420p, 3, 1.0, p.ff);
        differ(bytes_of(XVideo::convertFrame(frame(W, H, p.code, src), fourcc("RGB3"))), rgb24(), 24, 7.0, p.ff);
    }
    const std::string nv21 = ffmpeg("in.rgb24", "rgb24", "nv21");
    // NV21 to I420 only moves bytes, so the bounds are far tighter than for the colour
    // conversions; the RGB3 to BGR3 reordering below must match exactly.
    differ(bytes_of(XVideo::convertFrame(frame(W, H, fourcc("NV21"), nv21), fourcc("I420"))), yuv420p, 1, 0.1,
           "nv21");
    differ(bytes_of(XVideo::convertFrame(frame(W, H, fourcc("RGB3"), rgb24()), fourcc("BGR3"))),
           ffmpeg("in.rgb24", "rgb24", "bgr24"), 0, 0, "bgr24");
}

TEST_F(XVideoConvertFfmpeg, BayerMosaicsFollowTheirSites) {
    // ffmpeg reads mosaics (it does not write them): each is sampled from
    // the picture by its sites, in ffmpeg's names ("BA81" is bggr), and both
    // demosaic it. Sites read wrongly swap red and blue: far off.
    const struct {
        const char* ff;
        uint32_t code;
        const char* sites;  // colour of (even row, even column), (even, odd), (odd, even), (odd, odd)
    } mosaics[] = {{"bayer_bggr8", fourcc("BA81"), "BGGR"}, {"bayer_gbrg8", fourcc("GBRG"), "GBRG"},
                   {"bayer_grbg8", fourcc("GRBG"), "GRBG"}, {"bayer_rggb8", fourcc("RGGB"), "RGGB"}};
    const std::string rgb = rgb24();
    for (const auto& m : mosaics) {
        std::string mosaic;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                // For GBRG, pixel (1, 0) has index 1, a blue site, so the mosaic takes the blue
                // byte of that pixel, 198.
                const char site = m.sites[(y & 1) * 2 + (x & 1)];
                mosaic += rgb[3 * (y * W + x) + (site == 'R' ? 0 : site == 'G' ? 1 : 2)];
            }
        velmora_test::write_file(m_dir / "in.bayer", mosaic);
        const std::string ref = ffmpeg("in.bayer", m.ff, "rgb24");
        const std::string ours = bytes_of(XVideo::convertFrame(frame(W, H, m.code, mosaic), fourcc("RGB3")));
        differ(ours, ref, 12, 2.0, m.ff);
        // Comparing with the sampled picture as well catches a wrong site order even if ffmpeg's
        // format name were paired with the wrong code.
        differ(ours, rgb, 12, 2.0, m.ff);
        // Direct mosaic to planar conversion is held against the full picture converted by our own
        // RGB3 path, without ffmpeg.
        auto planar = XVideo::convertFrame(frame(W, H, m.code, mosaic), fourcc("I420"));
        differ(bytes_of(planar), bytes_of(XVideo::convertFrame(frame(W, H, fourcc("RGB3"), rgb), fourcc("I420"))), 10,
               2.0, m.ff);
    }
}

}  // namespace
