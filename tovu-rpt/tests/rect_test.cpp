/*
 * Rectangle arithmetic is checked against tables of expected results, and the 4-byte pixel
 * operations against small image buffers. The fill and block-copy cases start from a seeded
 * pattern, keep a copy from before the operation, and then expect the new value inside the
 * rectangle and the old one outside it. The overlapping-copy cases compare with the same copy made
 * from a separate buffer. Rectangles are compared as text, so a failure prints their four numbers.
 */
#include "tovu-rpt/rect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using tovu_abi::Point;
using tovu_abi::Rect;

std::string text(const Rect& r) {
    return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) +
           ", " + std::to_string(r.height) + ")";
}

struct clip_case {
    Rect r;
    Rect bounds;
    bool intersects;
    Rect clipped;
};

// Touching edges count as an intersection: {10, 0, 5, 5} starts at the bounds' right edge, so it
// clips to width 10 - 10 = 0 and keeps its height. A miss makes clip return false and leave {0, 0,
// -1, -1}, whose negative size sets it apart from such a zero-width result.
TEST(Rect, IntersectIsInclusiveAndClipCutsToTheBounds) {
    const Rect empty{0, 0, -1, -1};
    const std::vector<clip_case> cases = {
        {{10, 0, 5, 5}, {0, 0, 10, 10}, true, {10, 0, 0, 5}},   // touches the right edge
        {{11, 0, 5, 5}, {0, 0, 10, 10}, false, empty},          // one pixel apart
        {{-5, -5, 10, 10}, {0, 0, 10, 10}, true, {0, 0, 5, 5}}, // cut on the left and top
        {{2, 3, 4, 5}, {0, 0, 10, 10}, true, {2, 3, 4, 5}},     // inside: unchanged
        {{5, 5, 20, 20}, {0, 0, 10, 10}, true, {5, 5, 5, 5}},   // cut on the right and bottom
        {{0, 10, 4, 4}, {0, 0, 10, 10}, true, {0, 10, 4, 0}},   // touches the bottom edge
        {{0, 11, 4, 4}, {0, 0, 10, 10}, false, empty},          // below
        {{0, -20, 4, 4}, {0, 0, 10, 10}, false, empty},         // above
        {{-20, 0, 4, 4}, {0, 0, 10, 10}, false, empty},         // to the left
        {{-10, -10, 40, 40}, {0, 0, 10, 10}, true, {0, 0, 10, 10}},  // covers the bounds
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.r.intersect(c.bounds), c.intersects) << text(c.r);
        // clip changes the rectangle in place, so it gets a copy and c.r stays intact for the
        // messages.
        Rect r = c.r;
        EXPECT_EQ(r.clip(c.bounds), c.intersects) << text(c.r);
        EXPECT_EQ(text(r), text(c.clipped)) << text(c.r);
    }
}

// INT32_MAX - 10 + 100 does not fit in 32 bits, so a right or bottom edge computed as a plain
// int32_t sum would overflow here.
TEST(Rect, EdgesNearTheIntegerLimitsDoNotWrap) {
    Rect far{INT32_MAX - 10, INT32_MAX - 10, 100, 100};
    Rect origin{0, 0, 10, 10};
    EXPECT_FALSE(far.intersect(origin));
    EXPECT_FALSE(origin.intersect(far));
    Rect r = far;
    // The bounds end at INT32_MAX - 20 + 15 = INT32_MAX - 5 and r starts at INT32_MAX - 10, which
    // leaves 5 pixels each way.
    EXPECT_TRUE(r.clip({INT32_MAX - 20, INT32_MAX - 20, 15, 15}));
    EXPECT_EQ(text(r), text({INT32_MAX - 10, INT32_MAX - 10, 5, 5}));
}

// One negative side is enough for a rectangle to be ignored, as {1, 1, 5, -2} shows. Otherwise the
// result is the smallest rectangle around both: {-4, 2, 2, 9} and {0, -3, 1, 1} span x from -4 to
// 1 and y from -3 to 11, hence {-4, -3, 5, 14}.
TEST(Rect, MergeTreatsNegativeSizesAsEmpty) {
    struct merge_case {
        Rect r;
        Rect other;
        Rect merged;
    };
    const std::vector<merge_case> cases = {
        {{0, 0, -1, -1}, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {{1, 2, 3, 4}, {0, 0, -1, -1}, {1, 2, 3, 4}},
        {{0, 0, 2, 2}, {5, 5, 1, 1}, {0, 0, 6, 6}},
        {{5, 5, 1, 1}, {0, 0, 2, 2}, {0, 0, 6, 6}},
        {{3, 3, 0, 0}, {1, 1, 1, 1}, {1, 1, 2, 2}},  // zero area is not empty
        {{1, 1, 5, -2}, {7, 8, 1, 1}, {7, 8, 1, 1}},
        {{-4, 2, 2, 9}, {0, -3, 1, 1}, {-4, -3, 5, 14}},
    };
    for (const auto& c : cases) {
        Rect r = c.r;
        r.merge(c.other);
        EXPECT_EQ(text(r), text(c.merged)) << text(c.r) << " + " << text(c.other);
    }
}

// ---------------------------------------------------------------------------
// Pixel operations

struct image {
    // The size of bytes is computed from stride, so stride must stay declared before bytes. A
    // width of 16 with the default padding gives (16 + 3) * 4 = 76 bytes a row.
    image(int w, int h, int pad = 3) : width(w), height(h), stride((w + pad) * 4), bytes(stride * h) {}
    // x may run past width into the padding, up to width + pad - 1; nothing here checks the range.
    uint32_t& at(int x, int y) { return *reinterpret_cast<uint32_t*>(&bytes[y * stride + x * 4]); }
    void fill_pattern(uint32_t seed) {
        // A fixed seed gives the same bytes on each run, so a failure can be repeated.
        std::mt19937 rng(seed);
        for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    }
    unsigned char* data() { return bytes.data(); }
    int width, height, stride;
    std::vector<unsigned char> bytes;
};

TEST(PixelOps, FillWritesExactlyTheRectangle) {
    image img(16, 12);
    img.fill_pattern(1);
    image before = img;
    tovu::graph::fill_rect_4(img.data(), img.stride, {3, 2, 5, 4}, 0xAABBCCDDu);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width + 3; ++x) {
            // The loop also visits the three padding columns, so a fill that runs past the row's
            // end is noticed.
            bool inside = x >= 3 && x < 8 && y >= 2 && y < 6;
            EXPECT_EQ(img.at(x, y), inside ? 0xAABBCCDDu : before.at(x, y)) << x << "," << y;
        }
    // Heights of 0 or less and widths of 0 or less touch nothing.
    for (Rect r : {Rect{0, 0, 5, 0}, Rect{0, 0, 5, -3}, Rect{0, 0, 0, 5}, Rect{0, 0, -4, 5}}) {
        image untouched = img;
        tovu::graph::fill_rect_4(img.data(), img.stride, r, 1);
        tovu::graph::image_rect_4(img.data(), img.stride, r, before.data(), before.stride);
        tovu::graph::copy_rect_4(img.data(), img.stride, before.data(), before.stride, r, {0, 0});
        tovu::graph::copy_rect_4(img.data(), img.stride, img.data(), img.stride, r, {1, 1});
        EXPECT_EQ(img.bytes, untouched.bytes) << text(r);
    }
}

// Rows that run on into each other (no padding) and pixels off their
// 4-byte alignment take other paths than the padded case above.
TEST(PixelOps, FillCoversContiguousAndUnalignedImages) {
    struct fill_case {
        int pad;
        int misalign;
        Rect r;
        uint32_t pixel;  // one repeated byte or four different ones
    };
    std::vector<fill_case> cases;
    for (uint32_t pixel : {0x01020304u, 0xffffffffu})
        for (const fill_case& c : {fill_case{0, 0, {0, 0, 9, 7}, pixel}, fill_case{0, 0, {0, 2, 9, 3}, pixel},
                                   fill_case{0, 1, {0, 0, 9, 7}, pixel}, fill_case{2, 3, {1, 1, 6, 5}, pixel}})
            cases.push_back(c);
    for (const fill_case& c : cases) {
        image img(9, 7, c.pad);
        img.fill_pattern(7);
        // The extra bytes in front shift each pixel off its alignment. The insertion may move the
        // buffer, so img.data() is fetched only afterwards.
        img.bytes.insert(img.bytes.begin(), size_t(c.misalign), 0);
        const std::vector<unsigned char> before = img.bytes;
        tovu::graph::fill_rect_4(img.data() + c.misalign, img.stride, c.r, c.pixel);
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width + c.pad; ++x) {
                const size_t at = size_t(c.misalign + y * img.stride + x * 4);
                uint32_t got, was;
                // A misaligned address must not be read through a uint32_t pointer, so memcpy is
                // used here instead of at().
                std::memcpy(&got, &img.bytes[at], 4);
                std::memcpy(&was, &before[at], 4);
                const bool inside = x >= c.r.x && x < c.r.x + c.r.width && y >= c.r.y && y < c.r.y + c.r.height;
                EXPECT_EQ(got, inside ? c.pixel : was) << text(c.r) << " pad " << c.pad << " at " << x << "," << y;
            }
    }
}

TEST(PixelOps, BlockAndImageCopiesPlaceRowsAtTheRectangle) {
    image src(20, 20);
    src.fill_pattern(2);
    image dst(16, 16);
    dst.fill_pattern(3);
    image before = dst;
    const Rect r{4, 5, 6, 3};
    tovu::graph::copy_rect_4(dst.data(), dst.stride, src.data(), src.stride, r, {9, 11});
    for (int y = 0; y < dst.height; ++y)
        for (int x = 0; x < dst.width; ++x) {
            bool inside = x >= 4 && x < 10 && y >= 5 && y < 8;
            // Destination pixel (4, 5) comes from source pixel (9, 11), and (9, 7), the last one,
            // from (14, 13).
            uint32_t want = inside ? src.at(9 + x - 4, 11 + y - 5) : before.at(x, y);
            EXPECT_EQ(dst.at(x, y), want) << x << "," << y;
        }

    // A compact block: its stride is its own width.
    std::vector<uint32_t> block(6 * 3);
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0x1000u + uint32_t(i);
    // Unlike copy_rect_4, this call takes no source point: the block's first pixel lands at (4,
    // 5). Row 1, column 2 of the block holds 0x1000 + 8.
    tovu::graph::image_rect_4(dst.data(), dst.stride, r,
                              reinterpret_cast<const unsigned char*>(block.data()), 6 * 4);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(dst.at(4 + x, 5 + y), 0x1000u + uint32_t(y * 6 + x));
}

TEST(PixelOps, CopyWithinOneImageEqualsCopyFromAnUntouchedCopy) {
    const Rect r{5, 5, 8, 7};
    // Every direction of shift by one or two pixels, and a far move.
    std::vector<Point> froms;
    // With from one row above r, copying rows top down would overwrite row 5 before it is read as
    // the source of row 6. Sideways shifts raise the same problem within a row.
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) froms.push_back({r.x + dx, r.y + dy});
    // The source still overlaps the target here, in columns 5 to 7 and rows 5 and 6.
    froms.push_back({0, 0});
    for (Point from : froms) {
        image img(24, 24);
        img.fill_pattern(uint32_t(from.x * 31 + from.y));
        image reference = img;
        // reference is written to, so its source has to be a third image that never changes.
        const image untouched = img;
        tovu::graph::copy_rect_4(reference.data(), reference.stride, untouched.bytes.data(),
                                 untouched.stride, r, from);
        tovu::graph::copy_rect_4(img.data(), img.stride, img.data(), img.stride, r, from);
        // Comparing the whole buffers also catches stray writes outside r and in the padding.
        EXPECT_EQ(img.bytes, reference.bytes) << "from " << from.x << "," << from.y;
    }
}

}  // namespace
