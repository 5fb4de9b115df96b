/*
 * Checks vexa::Region three ways: worked cases with known box lists, the splitting and ordering of
 * get_rects, and a long random run against two reference models. Helpers turn both kinds of region
 * into the same vector of boxes, and text() makes that a string, so a mismatch prints both lists
 * in full. The random run applies one operation to our region, to pixman's and to a bitset of
 * pixels, then compares them after each step. Boxes are half-open: x2 and y2 lie just outside.
 */
#include "plugins/desktop/vexa/region.h"

#include <gtest/gtest.h>
#include <pixman.h>

#include <bitset>
#include <random>

#include "tovu-rpt/tests/test_support.h"

using vexa::Box;
using vexa::Region;
using R = tovu_abi::Rect;

namespace {

std::vector<Box> boxes_of(const Region& r) {
    return std::vector<Box>(r.boxes(), r.boxes() + r.num_rects());
}

// The rectangles stay owned by the pixman region, so they are copied out; the result stays valid
// when the region changes later.
std::vector<Box> boxes_of(pixman_region32_t* p) {
    int n = 0;
    pixman_box32_t* b = pixman_region32_rectangles(p, &n);
    std::vector<Box> out;
    for (int i = 0; i < n; ++i)
        out.push_back(Box{b[i].x1, b[i].y1, b[i].x2, b[i].y2});
    return out;
}

std::string text(const std::vector<Box>& v) {
    std::string s;
    for (const Box& b : v)
        s += "(" + std::to_string(b.x1) + "," + std::to_string(b.y1) + "," + std::to_string(b.x2) + "," +
             std::to_string(b.y2) + ")";
    return s;
}

// Banding, ordering and coalescing as the algebra promises.
void expect_canonical(const Region& r) {
    const Box* b = r.boxes();
    for (int64_t i = 0; i < r.num_rects(); ++i) {
        ASSERT_LT(b[i].x1, b[i].x2);
        ASSERT_LT(b[i].y1, b[i].y2);
        // An equal y1 means the same band: both boxes must share y2 and leave a gap in x.
        // (0,0,5,5) followed by (5,0,9,5) fails, as the two should be one box.
        if (i && b[i].y1 == b[i - 1].y1) {
            ASSERT_EQ(b[i].y2, b[i - 1].y2);
            ASSERT_GT(b[i].x1, b[i - 1].x2);  // neither overlapping nor touching
        } else if (i) {
            ASSERT_GE(b[i].y1, b[i - 1].y2);
        }
    }
}

// The side of the square that the pixel model covers; random_rect keeps its rectangles inside it.
constexpr int grid = 48;
using pixels = std::bitset<grid * grid>;

// Bit y * grid + x stands for one pixel, so the box (2,1,4,2) sets bits 50 and 51. Pixels that
// fall outside the grid are left out, as bitset::set would throw beyond its size.
pixels pixels_of(const Region& r, int64_t dx = 0, int64_t dy = 0) {
    pixels p;
    for (int64_t i = 0; i < r.num_rects(); ++i) {
        const Box& b = r.boxes()[i];
        for (int64_t y = b.y1; y < b.y2; ++y)
            for (int64_t x = b.x1; x < b.x2; ++x)
                if (x + dx >= 0 && x + dx < grid && y + dy >= 0 && y + dy < grid)
                    p.set(size_t((y + dy) * grid + x + dx));
    }
    return p;
}

}  // namespace

TEST(Region, CasesFromTheAlgebra) {
    Region a(R{0, 0, 10, 10});
    a.add_rect(R{10, 0, 10, 10});
    EXPECT_EQ(text(boxes_of(a)), "(0,0,20,10)");
    Region b(R{0, 0, 10, 10});
    b.add_rect(R{0, 10, 10, 10});
    EXPECT_EQ(text(boxes_of(b)), "(0,0,10,20)");
    // Taking (5,5,10,10) out of the square leaves a full-width band for y 0 to 5 and only the left
    // half for y 5 to 10.
    Region c(R{0, 0, 10, 10});
    c.assign_subtract(Region(R{5, 5, 5, 5}));
    EXPECT_EQ(text(boxes_of(c)), "(0,0,10,5)(0,5,5,10)");
    std::vector<R> rects;
    ASSERT_TRUE(c.get_rects(rects));
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[1].x, 0);
    EXPECT_EQ(rects[1].y, 5);
    EXPECT_EQ(rects[1].width, 5);
    EXPECT_EQ(rects[1].height, 5);

    // A negative width gives an empty region, but a width of zero is kept as one box. Splitting
    // that box by area then reports a division by zero.
    Region degenerate_w(R{3, 3, -1, 4});
    EXPECT_FALSE(degenerate_w.non_empty());
    Region zero_w(R{3, 3, 0, 4});
    EXPECT_EQ(zero_w.num_rects(), 1);
    EXPECT_EQ(velmora_test::error_of([&] { zero_w.get_rects(rects, true, true, 100); }), "div by zero");

    Region cleared(R{1, 1, 5, 5});
    cleared.clear();
    EXPECT_TRUE(cleared.equals(Region()));

    Region t(R{10, 10, 5, 5});
    t.add_rect(R{30, 10, 5, 5});
    t.translate(-5, 3);
    EXPECT_EQ(text(boxes_of(t)), "(5,13,10,18)(25,13,30,18)");
    EXPECT_EQ(t.extents().x1, 5);
    EXPECT_EQ(t.extents().y2, 18);
    Region e;
    e.translate(4, 4);
    EXPECT_EQ(e.num_rects(), 0);

    // Pixel (9,17) is the last one of the first box. The next rectangle fills exactly the gap from
    // x 10 to 25, and the third ends at y 13 where the boxes begin; touching edges do not count as
    // overlap.
    EXPECT_TRUE(t.overlaps_rect(R{9, 17, 1, 1}));
    EXPECT_FALSE(t.overlaps_rect(R{10, 13, 15, 5}));
    EXPECT_FALSE(t.overlaps_rect(R{0, 0, 100, 13}));
    tovu_abi::Rect br = t.bounding_rect();
    EXPECT_EQ(br.x, 5);
    EXPECT_EQ(br.width, 25);
    Region neg(R{0, 0, 10, 10});
    neg.intersect_rect(R{0, 0, -1, 5});
    EXPECT_TRUE(neg.empty());
}

TEST(Region, GetRectsSplitsAndOrders) {
    Region big(R{0, 0, 100, 50});
    std::vector<R> rects;
    // The limit is an area: 1000 over a width of 100 allows 10 rows a piece, so 50 rows give five
    // pieces. With 25 rows the last piece keeps the remaining 5.
    big.get_rects(rects, true, true, 1000);
    ASSERT_EQ(rects.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rects[size_t(i)].y, i * 10);
        EXPECT_EQ(rects[size_t(i)].height, 10);
    }
    Region tall(R{0, 0, 100, 25});
    tall.get_rects(rects, true, true, 1000);
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_EQ(rects[2].height, 5);
    // A box wider than the area limit keeps its whole height.
    tall.get_rects(rects, true, true, 50);
    ASSERT_EQ(rects.size(), 1u);

    Region two(R{0, 0, 5, 5});
    two.add_rect(R{10, 0, 5, 5});
    two.add_rect(R{0, 20, 5, 5});
    // The first flag orders boxes left to right within a band, the second orders bands top to
    // bottom. With the first off, x 10 comes before x 0; with the second off, the band at y 20
    // comes first. A limit of 0 splits nothing.
    two.get_rects(rects, false, true, 0);
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_EQ(rects[0].x, 10);
    EXPECT_EQ(rects[1].x, 0);
    EXPECT_EQ(rects[2].y, 20);
    two.get_rects(rects, true, false, 0);
    EXPECT_EQ(rects[0].y, 20);
    EXPECT_EQ(rects[1].x, 0);
    EXPECT_EQ(rects[2].x, 10);
}

// Random steps on small coordinates against pixman's region code (the same
// representation, so the box lists must be identical) and against a plain
// set of pixels.
TEST(Region, DifferentialAgainstPixmanAndPixels) {
    // The fixed seed makes a failing step number repeatable.
    std::mt19937 gen(20261226);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    auto random_rect = [&] {
        int x = rnd(0, grid - 2), y = rnd(0, grid - 2);
        return R{x, y, rnd(1, grid - x), rnd(1, grid - y)};
    };
    Region ours;
    pixman_region32_t theirs;
    pixman_region32_init(&theirs);
    pixels model;
    int steps = 0;
    for (int round = 0; round < 400; ++round) {
        // Starting again from empty keeps a failure's history to at most 30 operations.
        ours.clear();
        pixman_region32_clear(&theirs);
        model.reset();
        for (int k = 0; k < 30; ++k, ++steps) {
            // Operand: one to four rectangles.
            Region other;
            pixman_region32_t po;
            pixman_region32_init(&po);
            int n = rnd(1, 4);
            for (int i = 0; i < n; ++i) {
                R r = random_rect();
                other.add_rect(r);
                pixman_region32_union_rect(&po, &po, r.x, r.y, uint32_t(r.width), uint32_t(r.height));
            }
            pixels op = pixels_of(other);
            // Of ten draws, four unite, two intersect, three subtract and one translates.
            switch (rnd(0, 9)) {
            case 0:
            case 1:
            case 2:
            case 3:
                ours.assign_union(other);
                pixman_region32_union(&theirs, &theirs, &po);
                model |= op;
                break;
            case 4:
            case 5:
                ours.assign_intersect(other);
                pixman_region32_intersect(&theirs, &theirs, &po);
                model &= op;
                break;
            case 6:
            case 7:
            case 8:
                ours.assign_subtract(other);
                pixman_region32_subtract(&theirs, &theirs, &po);
                model &= ~op;
                break;
            default: {
                // Translate and back keeps the set; a one-way move is checked
                // against pixman alone.
                int dx = rnd(-60, 60), dy = rnd(-60, 60);
                // A move of up to 60 can take boxes off the grid, where the bitset cannot hold
                // them, so the model is left alone and must match again after the way back.
                ours.translate(dx, dy);
                pixman_region32_translate(&theirs, dx, dy);
                ASSERT_EQ(text(boxes_of(ours)), text(boxes_of(&theirs)));
                ours.translate(-dx, -dy);
                pixman_region32_translate(&theirs, -dx, -dy);
            }
            }
            pixman_region32_fini(&po);
            // Comparing text works because a set of pixels has just one canonical box list; the
            // bitset would also catch an error that both region codes shared.
            ASSERT_EQ(text(boxes_of(ours)), text(boxes_of(&theirs))) << "step " << steps;
            ASSERT_EQ(pixels_of(ours), model) << "step " << steps;
            expect_canonical(ours);
            Region copy(ours);
            ASSERT_TRUE(copy.equals(ours));
        }
    }
    pixman_region32_fini(&theirs);
    EXPECT_GE(steps, 10000);
}
