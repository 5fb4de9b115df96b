/*
 * Checks scaling, rotation and mirroring on raw frames, mostly by recomputing the expected bytes.
 * Scaling follows two rules: planar and 24-bit pictures use float bilinear weights, and 32-bit
 * ones use 16.16 fixed point with 7-bit weights, so the same size change gives different sample
 * positions. Scaling and rotation return a new frame, the source itself when nothing is to be
 * done, or null on refusal. Mirroring changes the frame it is given.
 */
#include "xvideo/video_ops.h"

#include <cmath>

#include <gtest/gtest.h>

#include "tovu-rpt/tests/test_support.h"

namespace {

using XVideo::fourcc;
using XVideo::VideoFormat;
using XVideo::VideoFramePtr;

const velmora_test::netbuf_start g_start;

// The byte string need not fit the format, which lets the tests build frames with short data.
VideoFramePtr frame(uint32_t w, uint32_t h, uint32_t code, const std::string& bytes) {
    return XVideo::makeFrame(VideoFormat(w, h, code), netbuf::from_string(bytes));
}

// Byte i is i * step modulo 256: with step 37, byte 6 is 222 and byte 7 wraps to 3.
std::string ramp(size_t n, int step = 1) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += char((i * step) & 0xff);
    return s;
}

TEST(XVideoScale, SizesCodesAndTheSourceWhenNothingChanges) {
    auto bgr4 = frame(320, 240, fourcc("BGR4"), ramp(320 * 240 * 4));
    // An unchanged size returns the same frame and not a copy, so a later in-place change would
    // show through both pointers.
    EXPECT_EQ(XVideo::scaleFrame(bgr4, 320, 240).get(), bgr4.get());
    auto half = XVideo::scaleFrame(bgr4, 160, 120);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->data.size(), 76800);
    EXPECT_EQ(half->format, VideoFormat(160, 120, fourcc("BGR4")));
    // The ramp puts 3, 7, 11 and so on in the fourth bytes, so 255 here shows that the scaler sets
    // them and does not interpolate them.
    const std::string b = half->data.to_string();
    for (size_t i = 3; i < b.size(); i += 4)
        ASSERT_EQ(uint8_t(b[i]), 255) << i;
    auto yu12 = XVideo::scaleFrame(frame(320, 240, fourcc("YU12"), ramp(320 * 240 * 3 / 2)), 160, 120);
    ASSERT_TRUE(yu12);
    EXPECT_EQ(yu12->data.size(), 28800);
    EXPECT_EQ(yu12->format.fourcc, fourcc("YU12"));
    EXPECT_FALSE(XVideo::scaleFrame(frame(4, 2, fourcc("UYVY"), ramp(16)), 2, 2));
    EXPECT_FALSE(XVideo::scaleFrame(frame(4, 2, fourcc("BGR4"), ramp(31)), 2, 2));   // short data
    EXPECT_FALSE(XVideo::scaleFrame(frame(4, 2, fourcc("I420"), ramp(12)), 3, 2));   // odd 4:2:0 target
    EXPECT_FALSE(XVideo::scaleFrame(VideoFramePtr(), 2, 2));
}

// The float rule, written out as the formula reads, for one sample.
uint8_t bilinear(const std::string& s, int W, int H, int w, int h, int x, int y, int ch, int c) {
    // Divides by w, not w - 1, so the last source column is approached but not reached. From 7 to
    // 4 the step is 1.5, and column 3 samples 4.5, half-way between columns 4 and 5. That also
    // keeps ix + 1 inside the row without a clamp.
    const float sx = float(W - 1) / float(w), sy = float(H - 1) / float(h);
    const float fx = float(x) * sx, fy = float(y) * sy;
    const int ix = int(fx), iy = int(fy);
    const float ax = fx - float(ix), ay = fy - float(iy);
    auto p = [&](int xx, int yy) { return float(uint8_t(s[(yy * W + xx) * ch + c])); };
    // The order of the additions matters, as float sums are not associative and the result is
    // truncated, not rounded. Storing it in a volatile drops any extra precision first; otherwise
    // a value close to an integer could come out one lower or higher.
    volatile float v = ax * ay * p(ix + 1, iy + 1) +
                       (p(ix, iy + 1) * ay * (1 - ax) + (p(ix + 1, iy) * ax * (1 - ay) + p(ix, iy) * (1 - ax) * (1 - ay)));
    return uint8_t(v);
}

TEST(XVideoScale, FloatAndFixedPointRules) {
    const std::string rgb = ramp(7 * 5 * 3, 37);
    auto out = XVideo::scaleFrame(frame(7, 5, fourcc("RGB3"), rgb), 4, 3);
    ASSERT_TRUE(out);
    const std::string o = out->data.to_string();
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(uint8_t(o[(y * 4 + x) * 3 + c]), bilinear(rgb, 7, 5, 4, 3, x, y, 3, c)) << x << "," << y;

    // 16.16 fixed point: 3 x 2 to 2 x 2 steps a whole source width per
    // column, so the right column is the source's last (neighbour weight 0).
    const std::string px = ramp(3 * 2 * 4, 11);
    auto fixed = XVideo::scaleFrame(frame(3, 2, fourcc("RGB4"), px), 2, 2);
    ASSERT_TRUE(fixed);
    const std::string f = fixed->data.to_string();
    // Two rows to two rows gives a step of exactly one, so rows map straight across. The fourth
    // byte is left out because scaling overwrites it.
    for (int y = 0; y < 2; ++y)
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(uint8_t(f[(y * 2 + 0) * 4 + c]), uint8_t(px[(y * 3 + 0) * 4 + c]));
            EXPECT_EQ(uint8_t(f[(y * 2 + 1) * 4 + c]), uint8_t(px[(y * 3 + 2) * 4 + c]));
        }
    // Mid-way weights: 3 x 1 to 5 x 1 puts column 1 half-way, ax = 64.
    auto mid = XVideo::scaleFrame(frame(3, 1, fourcc("BGR4"), std::string("\x00\x00\x00\x00\xc8\xc8\xc8\x00\x64\x64\x64\x00", 12)), 5, 1);
    ASSERT_TRUE(mid);
    // The step is (2 << 16) / 4 = 32768, so column 1 lies at 0.5 between 0 and 200. The weights
    // give 1638400 >> 14 = 100.
    EXPECT_EQ(uint8_t(mid->data.to_string()[4]), (200 * 64 * 128 + 0 * 64 * 128) >> 14);
    // One target row or column takes the first of the source.
    EXPECT_TRUE(XVideo::scaleFrame(frame(3, 2, fourcc("BGR4"), ramp(24)), 1, 1));
}

// Whole random pictures, up and down, against the rules one sample at a time.
TEST(XVideoScale, WholePicturesFollowTheRules) {
    // The sizes are even in both directions because an odd 4:2:0 picture would be refused.
    const std::pair<uint32_t, uint32_t> sizes[][2] = {
        {{38, 22}, {18, 10}}, {{38, 22}, {80, 46}}, {{320, 240}, {160, 120}}, {{6, 4}, {2, 2}},
        // Eighths (neighbours further apart than one load) and widths that
        // end in part of a block of eight.
        {{320, 240}, {40, 30}}, {{100, 50}, {66, 34}}, {{34, 18}, {226, 62}}};
    for (const auto& c : sizes) {
        const uint32_t W = c[0].first, H = c[0].second, w = c[1].first, h = c[1].second;
        const std::string yuv = velmora_test::random_bytes(W * H * 3 / 2, W + w);
        auto out = XVideo::scaleFrame(frame(W, H, fourcc("I420"), yuv), w, h);
        ASSERT_TRUE(out);
        const std::string o = out->data.to_string();
        const std::string y = yuv.substr(0, W * H), u = yuv.substr(W * H, W * H / 4);
        for (uint32_t yy = 0; yy < h; ++yy)
            for (uint32_t x = 0; x < w; ++x)
                ASSERT_EQ(uint8_t(o[yy * w + x]), bilinear(y, int(W), int(H), int(w), int(h), int(x), int(yy), 1, 0))
                    << W << "->" << w << " " << x << "," << yy;
        // Chroma takes its step from the halved sizes, not from luma. From 38 to 18, luma steps by
        // 37 / 18 but chroma by 18 / 9 = 2.
        for (uint32_t yy = 0; yy < h / 2; ++yy)
            for (uint32_t x = 0; x < w / 2; ++x)
                ASSERT_EQ(uint8_t(o[w * h + yy * (w / 2) + x]),
                          bilinear(u, int(W / 2), int(H / 2), int(w / 2), int(h / 2), int(x), int(yy), 1, 0));

        const std::string px = velmora_test::random_bytes(W * H * 4, W * w);
        auto scaled = XVideo::scaleFrame(frame(W, H, fourcc("BGR4"), px), w, h);
        ASSERT_TRUE(scaled);
        const std::string q = scaled->data.to_string();
        // Dividing by w - 1 aims the last column at the last source column, but truncation can
        // leave it just short. From 38 to 18 the step is 142637, and column 17 lands on 36 with
        // weight 127 of 128.
        const uint32_t stepx = ((W << 16) - 65536) / (w - 1), stepy = ((H << 16) - 65536) / (h - 1);
        for (uint32_t yy = 0; yy < h; ++yy)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t fx = x * stepx, fy = yy * stepy;
                const uint32_t ix = fx >> 16, iy = fy >> 16, ax = (fx >> 9) & 127, ay = (fy >> 9) & 127;
                // On the last column or row the neighbour is the sample itself, which avoids
                // reading past the edge.
                const uint32_t jx = ix + 1 < W ? ix + 1 : ix, jy = iy + 1 < H ? iy + 1 : iy;
                auto p = [&](uint32_t xx, uint32_t yv, int ch) { return uint32_t(uint8_t(px[(yv * W + xx) * 4 + ch])); };
                for (int ch = 0; ch < 3; ++ch) {
                    // The weights add up to 128 in each direction, so the total is 16384 and one
                    // shift by 14 restores the range. Rounding down between the two directions
                    // would change some results.
                    const uint32_t want = ((p(jx, jy, ch) * ay + p(jx, iy, ch) * (128 - ay)) * ax +
                                           (p(ix, jy, ch) * ay + p(ix, iy, ch) * (128 - ay)) * (128 - ax)) >> 14;
                    ASSERT_EQ(uint8_t(q[(yy * w + x) * 4 + ch]), want) << W << "->" << w << " " << x << "," << yy;
                }
                ASSERT_EQ(uint8_t(q[(yy * w + x) * 4 + 3]), 255);
            }
    }
}

TEST(XVideoRotate, AnglesAndPlanes) {
    // Y 6 x 4 = 1 ... 24 row by row, chroma planes 3 x 2 each.
    std::string y;
    for (int i = 1; i <= 24; ++i)
        y += char(i);
    const std::string u = "abcdef", v = "ABCDEF";
    auto src = frame(6, 4, fourcc("YU12"), y + u + v);
    // 450 is reduced to 90. The first output row is the source's left column read upwards: 19, 13,
    // 7, 1.
    auto r90 = XVideo::rotateFrame(src, 450);
    ASSERT_TRUE(r90);
    EXPECT_EQ(r90->format.width, 4u);
    EXPECT_EQ(r90->format.height, 6u);
    const std::string a = r90->data.to_string();
    EXPECT_EQ(a.substr(0, 4), std::string("\x13\x0d\x07\x01"));
    EXPECT_EQ(a.substr(24, 6), "daebfc");  // 3 x 2 turned clockwise: rows "da", "eb", "fc"
    auto r270 = XVideo::rotateFrame(src, 270);
    // The other way round, the first row is the right column read downwards: 6, 12, 18, 24.
    EXPECT_EQ(r270->data.to_string().substr(0, 4), std::string("\x06\x0c\x12\x18"));
    auto r180 = XVideo::rotateFrame(src, 180);
    const std::string c = r180->data.to_string();
    EXPECT_EQ(r180->format, src->format);
    EXPECT_EQ(c.substr(0, 24), std::string(y.rbegin(), y.rend()));
    // Each chroma plane is reversed within itself; reversing the data as a whole would put V ahead
    // of U.
    EXPECT_EQ(c.substr(24), "fedcbaFEDCBA");
    // An angle that is not handled, which includes -90, hands back the source, while an
    // unsupported format or short data gives null. Callers have to tell the two apart.
    EXPECT_EQ(XVideo::rotateFrame(src, -90).get(), src.get());
    EXPECT_EQ(XVideo::rotateFrame(src, 45).get(), src.get());
    EXPECT_FALSE(XVideo::rotateFrame(frame(2, 2, fourcc("BGR4"), ramp(16)), 90));
    EXPECT_FALSE(XVideo::rotateFrame(frame(6, 4, fourcc("YU12"), ramp(35)), 90));  // short data
}

TEST(XVideoMirror, RowsInPlace) {
    auto f = frame(2, 1, fourcc("BGR4"), "PPPPQQQQ");
    auto m = XVideo::mirrorFrame(f);
    // The returned pointer is the argument, so other holders of the frame see the mirrored pixels
    // as well.
    EXPECT_EQ(m.get(), f.get());
    EXPECT_EQ(f->data.to_string(), "QQQQPPPP");
    auto rgb = frame(3, 2, fourcc("RGB3"), "aaabbbcccdddeeefffg");  // a partial row stays
    XVideo::mirrorFrame(rgb);
    EXPECT_EQ(rgb->data.to_string(), "cccbbbaaafffeeedddg");
    auto i420 = frame(2, 2, fourcc("I420"), "abcdef");  // 0 bits per pixel: unchanged
    XVideo::mirrorFrame(i420);
    EXPECT_EQ(i420->data.to_string(), "abcdef");
}

}  // namespace
