#include "plugins/desktop/vexa/pixel_format.h"

#include <gtest/gtest.h>

#include <random>

#include "plugins/desktop/vexa/streams.h"
#include "tovu-rpt/tests/test_support.h"

using namespace vexa;
using velmora_test::error_of;

namespace {

const velmora_test::netbuf_start g_start;

PixelFormat tc(int bpp, int depth, uint32_t rm, uint32_t rs, uint32_t gm, uint32_t gs, uint32_t bm,
               uint32_t bs, bool be = false) {
    PixelFormat pf;
    pf.bpp = bpp;
    pf.depth = depth;
    pf.big_endian = be;
    pf.red_max = rm, pf.red_shift = rs;
    pf.green_max = gm, pf.green_shift = gs;
    pf.blue_max = bm, pf.blue_shift = bs;
    pf.derive();
    return pf;
}

const PixelFormat bgrx = PixelFormat();
const PixelFormat rgbx = tc(32, 24, 255, 0, 255, 8, 255, 16);
const PixelFormat rgb565 = tc(16, 16, 31, 11, 63, 5, 31, 0);
const PixelFormat rgb555 = tc(16, 15, 31, 10, 31, 5, 31, 0);
const PixelFormat bgr233 = tc(8, 8, 7, 0, 7, 3, 3, 6);
const PixelFormat bgrx_be = tc(32, 24, 255, 16, 255, 8, 255, 0, true);
const PixelFormat rgb565_be = tc(16, 16, 31, 11, 63, 5, 31, 0, true);
const PixelFormat rgb30 = tc(32, 30, 1023, 20, 1023, 10, 1023, 0);

uint32_t load(const uint8_t* p, int bpp) {
    uint32_t v = 0;
    memcpy(&v, p, size_t(bpp / 8));
    return v;
}

// The translation of one pixel, computed from the formats alone.
uint32_t expected_pixel(uint32_t p, const PixelFormat& in, const PixelFormat& out) {
    auto chan = [&](uint32_t max_in, uint32_t half_in, uint32_t shift_in, uint32_t max_out) {
        return (((p >> shift_in) & max_in) * max_out + half_in) / max_in;
    };
    uint32_t v = chan(in.red_max, in.red_half, in.red_shift, out.red_max) << out.red_shift |
                 chan(in.green_max, in.green_half, in.green_shift, out.green_max) << out.green_shift |
                 chan(in.blue_max, in.blue_half, in.blue_shift, out.blue_max) << out.blue_shift;
    if (out.big_endian && out.bpp == 32)
        v = __builtin_bswap32(v);
    if (out.big_endian && out.bpp == 16)
        v = __builtin_bswap16(uint16_t(v));
    return v;
}

class map_of : public ColorMap {
public:
    void lookup(int i, int* r, int* g, int* b) override {
        *r = i * 257;
        *g = (255 - i) * 257;
        *b = (i * 7 % 256) * 257;
    }
};

}  // namespace

TEST(PixelFormat, RecordAndValidation) {
    stream_out_nb out;
    write_pixel_format(out, PixelFormat());
    out.finish();
    EXPECT_EQ(velmora_test::hex(out.buffer().to_string()), "201800010" "0ff00ff00ff100800000000");
    std::string b = out.buffer().to_string();
    b[2] = 7;  // any non-zero byte is "big endian"
    stream_in_mem in(b.data(), b.size());
    PixelFormat pf = read_pixel_format(in);
    EXPECT_TRUE(pf.big_endian);
    EXPECT_EQ(pf.red_half, 127u);
    EXPECT_EQ(pf.red_mask, 0xFF0000u);

    // Formats a translation table could not be built from are refused.
    struct {
        int offset;
        uint8_t value;
    } bad[] = {{0, 24}, {0, 0}, {5, 0}, {9, 0}, {10, 25}, {12, 200}, {11, 30}};
    for (auto& c : bad) {
        std::string x = out.buffer().to_string();
        x[size_t(c.offset)] = char(c.value);
        stream_in_mem i(x.data(), x.size());
        EXPECT_EQ(error_of([&] { read_pixel_format(i); }), "invalid pixel format") << c.offset;
    }
    // A colour-mapped format has no colour fields to check.
    std::string cm = out.buffer().to_string();
    cm[0] = 8;
    cm[3] = 0;
    cm[5] = 0;
    stream_in_mem ci(cm.data(), cm.size());
    EXPECT_NO_THROW(read_pixel_format(ci));
}

TEST(PixelTranslator, EveryTrueColourPairMatchesTheFormula) {
    const PixelFormat ins[] = {bgrx, rgbx, rgb565, rgb555, bgr233};
    const PixelFormat outs[] = {bgrx, rgbx, rgb565, rgb555, bgr233, bgrx_be, rgb565_be, rgb30};
    std::mt19937 gen(7);
    for (const auto& in : ins)
        for (const auto& out : outs)
            for (int variant = 0; variant < 3; ++variant) {
                // Tables of both sizes inside a larger frame, then a whole
                // frame of contiguous rows.
                const bool small = variant == 1, whole = variant == 2;
                PixelTranslator t;
                t.small_table = small;
                t.init(in, nullptr, out, nullptr);
                if (in == out)
                    EXPECT_EQ(t.kind(), PixelTranslator::copy);
                else if (in.bpp == 32 || (in.bpp == 16 && small))
                    EXPECT_EQ(t.kind(), PixelTranslator::three_tc);
                else
                    EXPECT_EQ(t.kind(), PixelTranslator::simple);
                // Rows of 61: vector loops of 4, 8 and 16 pixels and the rest.
                const int w = 61, h = 8, ib = in.bpp / 8, ob = out.bpp / 8;
                const int left = whole ? 0 : 2, top = whole ? 0 : 1;
                std::vector<uint8_t> src(size_t(w + 3) * (h + 2) * 4), dst(size_t(w) * h * ob);
                for (auto& c : src)
                    c = uint8_t(gen());
                const int in_stride = (whole ? w : w + 3) * ib;
                // Every byte lane of the rectangle takes every value (the
                // computed paths must give what the tables give).
                for (int n = 0; n < w * h; ++n)
                    for (int j = 0; j < ib; ++j)
                        src[size_t((n / w + top) * in_stride + (n % w + left) * ib + j)] = uint8_t(n * (2 * j + 1) + j);
                t.translate_rect(src.data(), in_stride, dst.data(), w * ob, tovu_abi::Rect{left, top, w, h});
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        uint32_t p = load(&src[size_t((y + top) * in_stride + (x + left) * ib)], in.bpp);
                        uint32_t want = in == out ? p : expected_pixel(p, in, out);
                        ASSERT_EQ(load(&dst[size_t((y * w + x) * ob)], out.bpp), want)
                            << in.bpp << "->" << out.bpp << (out.big_endian ? "be" : "") << " at " << x
                            << "," << y;
                    }
            }
}

TEST(PixelTranslator, CasesAndRefusals) {
    PixelTranslator t;
    t.init(bgrx, nullptr, rgb565, nullptr);
    EXPECT_EQ(t.kind(), PixelTranslator::three_tc);
    uint32_t in[2] = {0xFFFFFF, 0x808080};
    uint16_t out[2];
    t.translate_pixels(in, 2, out);
    EXPECT_EQ(out[0], 0xFFFF);
    EXPECT_EQ(out[1], (16 << 11) | (32 << 5) | 16);

    struct {
        PixelFormat in, out;
        const char* error;
    } refusals[] = {
        {tc(24, 24, 255, 16, 255, 8, 255, 0), bgrx, "bpp in not 8, 16 or 32"},
        {bgrx, tc(24, 24, 255, 16, 255, 8, 255, 0), "bpp out not 8, 16 or 32"},
        {bgrx_be, rgb565, "inPF is not native endian"},
        {rgb565_be, bgrx, "inPF is not native endian"},
        {bgrx, tc(16, 16, 0, 11, 63, 5, 31, 0), "invalid pixel format"},
        {tc(32, 24, 255, 40, 255, 8, 255, 0), bgrx, "invalid pixel format"},
        {bgrx, tc(32, 24, 255, 30, 255, 8, 255, 0), "invalid pixel format"},
    };
    for (auto& r : refusals) {
        PixelTranslator x;
        EXPECT_EQ(error_of([&] { x.init(r.in, nullptr, r.out, nullptr); }), r.error);
    }
    PixelFormat cm16 = rgb565;
    cm16.true_colour = false;
    PixelFormat cm8 = bgr233;
    cm8.true_colour = false;
    EXPECT_EQ(error_of([&] { t.init(bgrx, nullptr, cm16, nullptr); }), "outPF has color map but not 8bpp");
    EXPECT_EQ(error_of([&] { t.init(cm16, nullptr, bgrx, nullptr); }), "inPF has colorMap but not 8bpp");
    EXPECT_EQ(error_of([&] { t.init(cm16, nullptr, cm8, nullptr); }), "inPF has colorMap but not 8bpp");
}

TEST(PixelTranslator, ColourCubeAndMaps) {
    PixelFormat cm8 = bgr233;
    cm8.true_colour = false;
    for (const PixelFormat& in : {bgrx, rgb565}) {
        PixelTranslator t;
        t.init(in, nullptr, cm8, nullptr);
        EXPECT_EQ(t.kind(), in.bpp == 32 ? PixelTranslator::three_cube : PixelTranslator::simple);
        ASSERT_NE(t.palette(), nullptr);
        EXPECT_EQ(t.palette()->first, 0u);
        EXPECT_EQ(t.palette()->count, 216u);
        // Entry i of the cube: blue fastest, then green, then red.
        EXPECT_EQ(t.palette()->rgb[215][0], 65535);
        EXPECT_EQ(t.palette()->rgb[1][2], 13107);
        EXPECT_EQ(t.palette()->rgb[36][0], 13107);
        EXPECT_EQ(t.palette()->rgb[36][1], 0);
        uint32_t px32[4] = {0, 0xFFFFFF, 0xFF0000, 0x0000FF};
        uint16_t px16[4] = {0, 0xFFFF, 0xF800, 0x001F};
        uint8_t out[4];
        if (in.bpp == 32)
            t.translate_pixels(px32, 4, out);
        else
            t.translate_pixels(px16, 4, out);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], 215);
        EXPECT_EQ(out[2], 180);
        EXPECT_EQ(out[3], 5);
    }

    // A colour map into true colour, rebuilt per entry.
    map_of map;
    PixelTranslator m;
    m.init(cm8, &map, bgrx, nullptr);
    EXPECT_EQ(m.kind(), PixelTranslator::simple);
    uint8_t idx[3] = {0, 200, 255};
    uint32_t rgb[3];
    m.translate_pixels(idx, 3, rgb);
    EXPECT_EQ(rgb[0], 0x00FF00u);
    EXPECT_EQ(rgb[1], uint32_t(200 << 16 | 55 << 8 | (200 * 7 % 256)));
    EXPECT_EQ(rgb[2], uint32_t(255 << 16 | 0 << 8 | (255 * 7 % 256)));

    // Colour map to colour map without a cube: pixels copied, the map passed on.
    PixelTranslator p;
    p.init(cm8, &map, cm8, nullptr);
    EXPECT_EQ(p.kind(), PixelTranslator::copy);
    ASSERT_NE(p.palette(), nullptr);
    EXPECT_EQ(p.palette()->count, 256u);
    EXPECT_EQ(p.palette()->rgb[10][0], 2570);

    // With a caller's cube the colour map is mapped into it.
    ColorCube cube(2, 2, 2);
    PixelTranslator c;
    c.init(cm8, &map, cm8, &cube);
    uint8_t co[3];
    c.translate_pixels(idx, 3, co);
    EXPECT_EQ(co[0], 2);  // r 0, g 1, b 0
    EXPECT_EQ(co[2], 5);  // r 1, g 0, b 1 (255*7 % 256 = 249)
    int r = -1, g = -1, b = -1;
    cube.lookup(8, &r, &g, &b);
    EXPECT_EQ(r, -1);
}
