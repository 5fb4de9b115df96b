#include "plugins/desktop/vexa/helpers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/zstream.h"

using namespace vexa;
using velmora_test::error_of;

namespace {

const velmora_test::netbuf_start g_start;

int64_t g_now = 0;
int64_t fake_clock() { return g_now; }

cursor_image cursor(int w, int h, tovu_abi::Point hot) {
    cursor_image c;
    c.width = w;
    c.height = h;
    c.hotspot = hot;
    c.pixels.resize(size_t(w) * h * 4);
    memset(c.pixels.data(), 0, c.pixels.size());
    return c;
}

void set_px(cursor_image& c, int x, int y, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    uint8_t* p = c.pixels.data() + (size_t(y) * c.width + x) * 4;
    p[0] = b, p[1] = g, p[2] = r, p[3] = a;
}

}  // namespace

TEST(MemBuf, GrowsWithoutKeeping) {
    mem_buf b;
    b.resize(100);
    uint8_t* first = b.data();
    b.resize(50);
    EXPECT_EQ(b.data(), first);
    EXPECT_EQ(b.size(), 50u);
    b.resize(80);  // larger than the size 50: a new block
    EXPECT_EQ(b.size(), 80u);
    mem_buf c;
    c.assign(b);
    EXPECT_EQ(c.size(), 80u);
    c.swap(b);
    c.release();
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(c.data(), nullptr);
}

TEST(AddMouse, SpreadWindowAndActivity) {
    add_mouse m;
    m.clock = &fake_clock;
    m.add({100, 100}, 10000);
    m.add({140, 100}, 10100);  // 40 px within 250 ms
    EXPECT_EQ(m.last_active, 0u);
    m.add({151, 100}, 10200);  // 51 px
    EXPECT_EQ(m.last_active, 10200u);
    g_now = 10200 + 2999;
    EXPECT_TRUE(m.recently_active());
    g_now = 10200 + 3000;
    EXPECT_FALSE(m.recently_active());

    add_mouse n;
    n.add({0, 0}, 5000);
    n.add({100, 0}, 5251);  // the older sample is gone before the spread
    EXPECT_EQ(n.last_active, 0u);
    n.add({0, 0}, 5500);  // 5251 is 249 ms old: spread 100
    EXPECT_EQ(n.last_active, 5500u);

    // Before any activity: idle, also while the clock is still young.
    add_mouse fresh;
    fresh.clock = &fake_clock;
    g_now = 100;
    EXPECT_FALSE(fresh.recently_active());
    fresh.add({5, 5}, 100);
    EXPECT_FALSE(fresh.recently_active());
}

TEST(Cursor, ThresholdPremultiplyAndCrop) {
    cursor_image c = cursor(32, 32, {5, 5});
    for (int y = 4; y < 16; ++y)
        for (int x = 4; x < 14; ++x)
            set_px(c, x, y, 255, 255, 255, 128);
    set_px(c, 20, 20, 9, 9, 9, 50);  // below the threshold: dropped
    cursor_alpha_threshold(c, true);
    EXPECT_FALSE(c.all_transparent);
    EXPECT_EQ(c.width, 10);
    EXPECT_EQ(c.height, 12);
    EXPECT_EQ(c.hotspot.x, 1);
    EXPECT_EQ(c.hotspot.y, 1);
    EXPECT_EQ(c.pixels.data()[0], 127);
    EXPECT_EQ(c.pixels.data()[3], 255);
    ASSERT_EQ(c.mask.size(), 2u * 12);
    EXPECT_EQ(c.mask.data()[0], 0xFF);
    EXPECT_EQ(c.mask.data()[1], 0xC0);

    // A hot spot outside the visible pixels widens the box.
    cursor_image d = cursor(16, 16, {1, 1});
    set_px(d, 8, 8, 1, 2, 3, 51);
    cursor_alpha_threshold(d, false);
    EXPECT_EQ(d.width, 8);
    EXPECT_EQ(d.height, 8);
    EXPECT_EQ(d.hotspot.x, 0);
    const uint8_t* last = d.pixels.data() + (7 * 8 + 7) * 4;
    EXPECT_EQ(last[0], 1);
    EXPECT_EQ(last[3], 255);

    // A hot spot outside the image is not followed outside it.
    for (tovu_abi::Point hot : {tovu_abi::Point{500, 3}, tovu_abi::Point{-40, -40}, tovu_abi::Point{2, 9000}}) {
        cursor_image e = cursor(8, 8, hot);
        set_px(e, 3, 3, 1, 1, 1, 255);
        cursor_alpha_threshold(e, false);
        EXPECT_LE(e.width, 8);
        EXPECT_LE(e.height, 8);
        EXPECT_GE(e.width, 1);
        EXPECT_EQ(e.pixels.size(), size_t(e.width) * e.height * 4);
    }

    cursor_image t = cursor(20, 20, {3, 3});
    cursor_alpha_threshold(t, false);
    EXPECT_TRUE(t.all_transparent);
    EXPECT_EQ(t.width, 12);
    EXPECT_EQ(t.height, 19);
    EXPECT_EQ(t.hotspot.x, 0);
    EXPECT_EQ(t.mask.data()[0], 0xC0);  // row 0: "##.........."

    // A pixel buffer too small for the stated size counts as no image.
    cursor_image lie = cursor(4, 4, {0, 0});
    lie.width = 4000;
    cursor_alpha_threshold(lie, false);
    EXPECT_EQ(lie.width, 12);
}

TEST(Cursor, ApplyMask) {
    mem_buf px, mask;
    px.resize(10 * 2 * 4);
    memset(px.data(), 0xFF, px.size());
    mask.resize(2 * 2);
    const uint8_t bits[] = {0x80, 0x40, 0xFF, 0x00};
    memcpy(mask.data(), bits, 4);
    apply_cursor_mask(10, 2, px, mask);
    EXPECT_EQ(px.data()[3], 0xFF);
    EXPECT_EQ(px.data()[4 * 1 + 3], 0);
    EXPECT_EQ(px.data()[4 * 9 + 3], 0xFF);  // bit 1 of the second byte
    EXPECT_EQ(px.data()[4 * 8 + 3], 0);
    EXPECT_EQ(px.data()[40 + 4 * 7 + 3], 0xFF);
    EXPECT_EQ(px.data()[40 + 4 * 8 + 3], 0);
    mem_buf short_mask;
    short_mask.resize(3);
    EXPECT_EQ(error_of([&] { apply_cursor_mask(10, 2, px, short_mask); }), "apply_cursor_mask");
}

TEST(Clipboard, WireForms) {
    EXPECT_EQ(clipboard_driver::to_wire("\xC3\xA9", false, false), "\xE9");
    EXPECT_EQ(clipboard_driver::from_wire("\xE9", false, false), "\xC3\xA9");
    // Characters past Latin-1 keep their low 8 bits.
    EXPECT_EQ(clipboard_driver::to_wire("a\xE2\x82\xAC", false, false), "a\xAC");
    const std::string text = "Zoë says \xE2\x82\xAC 5, " + std::string(3000, 'x');
    for (bool utf8 : {false, true}) {
        std::string wire = clipboard_driver::to_wire(text, utf8, true);
        EXPECT_LT(wire.size(), 200u);
        std::string back = clipboard_driver::from_wire(wire, utf8, true);
        EXPECT_EQ(back, utf8 ? text : clipboard_driver::from_wire(clipboard_driver::to_wire(text, false, false), false, false));
    }
    // A compressed text that inflates past the cap is refused.
    std::string bomb = clipboard_driver::to_wire(std::string(size_t(8) << 20, 'a'), true, true);
    EXPECT_LT(bomb.size(), 100000u);
    EXPECT_EQ(error_of([&] { clipboard_driver::from_wire(bomb, true, true); }), ":Error in 'push'");
    EXPECT_EQ(error_of([&] { clipboard_driver::from_wire("not zlib", true, true); }), ":Error in 'push'");
}
