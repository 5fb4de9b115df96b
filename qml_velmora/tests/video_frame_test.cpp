// The remote screen without a window: frames tiled into columns with their
// bits, drawing across columns (read back), the registry's paths and the
// events it posts, the refused sizes, the item's layout and tile placement
// as tables, and the input the item sends for each method.
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <cstring>

#include "qml_velmora/tests/qml_state_support.h"
#include "qml_velmora/qml_counters.h"
#include "tovu-rpt/tests/test_support.h"
#include "qml_velmora/tests/video_support.h"

namespace {

using tovu_abi::Point;
using tovu_abi::Rect;
using video_test::alloc;
using video_test::close_and_release;
using video_test::probe_item;
using video_test::recording_input;

// gtest takes ownership of the environment and deletes it, so the bare new below has no matching
// delete. TearDown runs after the last test, not after each one, so the QML state is ended once
// for the whole run.
struct engine_end : ::testing::Environment {
    void TearDown() override { velmora_test::qml_state_end(); }
};
::testing::Environment* const g_engine_end = ::testing::AddGlobalTestEnvironment(new engine_end);

void start() { velmora_test::qml_state_engine(); }

// The texture limit for one test.
struct texture_limit {
    // The initialiser reads the old value before the body overwrites it. The object has to be made
    // before alloc, or the frame is cut by the old limit.
    explicit texture_limit(uint64_t t) : saved(image_ref::g_max_texture.load()) { image_ref::g_max_texture = t; }
    // As a destructor this also runs when an ASSERT leaves the test early, so a small limit can't
    // leak into the next test.
    ~texture_limit() { image_ref::g_max_texture = saved; }
    uint64_t saved;
};

// Frames tell the items about images, presents and cursors through posted events, and no event
// loop runs here. A test has to call this before it looks at what probe_item has recorded.
void drain() { QCoreApplication::sendPostedEvents(); }

std::vector<uint32_t> read(tovu_abi::image_frame_ifc* f, const Rect& r) {
    // The filler is a value no test draws, so a pixel that read_rect leaves unwritten fails a
    // comparison and can't pass for black (0).
    std::vector<uint32_t> out(size_t(r.width) * r.height, 0xdeadbeef);
    // The stride is in bytes: 4 for each pixel, with no gap between rows, so row y of the result
    // starts at index y * width.
    f->read_rect(r, out.data(), r.width * 4);
    return out;
}

uint32_t pixel(tovu_abi::image_frame_ifc* f, int x, int y) { return read(f, Rect{x, y, 1, 1})[0]; }

// The limit is passed straight to image_ref here, so neither start() nor a texture_limit is
// needed. Example: 5000 wide with limit 4096 gives columns of 4096 and 904, and 5000 high gives
// two rows, so four tiles.
TEST(VideoFrames, ColumnsTilesAndBitsFollowTheTextureLimit) {
    struct row {
        int w, h;
        uint64_t limit;
        std::vector<int> widths;
        uint64_t rows;
        // One entry per tile, in the order of tiles(). The tiles of a column share a bit, and the
        // values fit 1 << (column * rows): with one row column 1 has 2, with two rows it has 4.
        std::vector<image_ref::mask_t> tile_bits;
    } table[] = {
        {1920, 1080, 4096, {1920}, 1, {1}},
        {5000, 1000, 4096, {4096, 904}, 1, {1, 2}},
        {5000, 5000, 4096, {4096, 904}, 2, {1, 1, 4, 4}},
        {3000, 100, 1024, {1024, 1024, 952}, 1, {1, 2, 4}},
    };
    for (const row& r : table) {
        image_ref image(tovu_abi::Size{r.w, r.h}, r.limit);
        // ASSERT, not EXPECT, since the loop below indexes columns() by the expected count. The
        // same holds for tiles() further down.
        ASSERT_EQ(image.columns().size(), r.widths.size()) << r.w;
        EXPECT_EQ(image.rows(), r.rows);
        for (size_t i = 0; i < r.widths.size(); ++i) {
            const image_ref::column& c = image.columns()[i];
            EXPECT_EQ(c.rect.width, r.widths[i]);
            // Each column has its own stride, taken from its own width and not from the frame's:
            // the 904 pixel column steps 3616 bytes per row.
            EXPECT_EQ(c.stride, r.widths[i] * 4);
            // Each column strip follows its 128-byte header 0x00 .. 0x7f.
            for (int b = 0; b < 128; ++b) ASSERT_EQ(c.pixels[b - 128], b);
        }
        ASSERT_EQ(image.tiles().size(), r.tile_bits.size());
        for (size_t i = 0; i < r.tile_bits.size(); ++i) {
            const image_ref::tile& t = image.tiles()[i];
            EXPECT_EQ(t.bit, r.tile_bits[i]) << r.w << " tile " << i;
            // The index runs on through the whole image and does not start again at each column.
            EXPECT_EQ(t.index, i);
            // A tile is one contiguous block: the next tile of its column
            // starts right after it.
            if (i + 1 < image.tiles().size() && image.tiles()[i + 1].rect.x == t.rect.x)
                EXPECT_EQ(image.tiles()[i + 1].pixels, t.pixels + size_t(t.stride) * t.rect.height);
        }
    }
}

TEST(VideoFrames, SizesOutOfRangeAreRefusedAndNewFramesAreBlack) {
    start();
    // Width and height are each tested with the other one valid. INT32_MIN by 2 is there because
    // that product wraps to 0 in 32 bits, so a check made on the product alone would not do.
    const std::pair<int, int> refused[] = {{0, 10}, {10, 0}, {-5, 10}, {10, -1}, {32769, 10}, {10, 40000}, {INT32_MIN, 2}};
    for (const auto& s : refused) EXPECT_EQ(alloc("t.bad", s.first, s.second), nullptr) << s.first << "x" << s.second;
    // A refused size must leave nothing behind in the registry under its path.
    EXPECT_EQ(video_frames::frame_of("t.bad").bool_test(), false);

    // With 1024 the frame has columns of 1024, 1024 and 952, so the check for black covers several
    // strips and not just the first.
    texture_limit limit(1024);
    tovu_abi::image_frame_ifc* f = alloc("t.black", 3000, 700);
    ASSERT_NE(f, nullptr);
    // ASSERT stops at the first wrong pixel; with EXPECT a bad frame could report 2100000
    // failures.
    for (uint32_t v : read(f, Rect{0, 0, 3000, 700})) ASSERT_EQ(v, 0u);
    close_and_release(f);
}

TEST(VideoFrames, DrawingAcrossColumnsReadsBackAndMarksTheirBits) {
    start();
    texture_limit limit(4096);
    // The item is on the path before the frame is allocated, so the frame's arrival is posted to
    // it and drain() can deliver it.
    probe_item item("t.draw");
    recording_input* in = new recording_input;
    // The test's own reference. It keeps the recorder alive after the frame has been closed and is
    // given back by the release() at the end.
    in->add_ref();
    tovu_abi::image_frame_ifc* f = alloc("t.draw", 5000, 1000, in);
    ASSERT_NE(f, nullptr);
    drain();
    ASSERT_FALSE(item.images.empty());
    ASSERT_EQ(item.images.back()->columns().size(), 2u);

    struct step {
        const char* what;
        std::function<void()> draw;
        // The columns expected in the next present: 1 for column 0, 2 for column 1. A fill whose
        // right edge equals a column's start marks that column as well: 4000 + 96 = 4096 gives 3,
        // though pixel 4096 itself stays 0.
        image_ref::mask_t mask;
    } steps[] = {
        {"fill over the boundary", [&] { f->fill_rect(Rect{4000, 0, 200, 10}, 0x00ff0000); }, 3},
        {"fill ending at the boundary", [&] { f->fill_rect(Rect{4000, 20, 96, 1}, 0x0000ff00); }, 3},
        {"fill in column 1", [&] { f->fill_rect(Rect{4500, 0, 10, 10}, 0x000000ff); }, 2},
        {"nothing", [] {}, 0},
    };
    // The steps share one frame and run in order; the pixel checks after the loop need all of
    // them. The last step draws nothing and expects 0, which shows that a present clears the bits
    // it has reported.
    for (const step& s : steps) {
        item.masks.clear();
        s.draw();
        f->present_plain();
        drain();
        // A present posts exactly one event even when nothing was drawn.
        ASSERT_EQ(item.masks.size(), 1u) << s.what;
        EXPECT_EQ(item.masks[0], s.mask) << s.what;
    }
    // The last pixel of the first fill: 4000 + 200 - 1 across and row 9 of 0 to 9. It lies in
    // column 1, so the fill did cross over.
    EXPECT_EQ(pixel(f, 4199, 9), 0x00ff0000u);
    EXPECT_EQ(pixel(f, 4095, 20), 0x0000ff00u);
    EXPECT_EQ(pixel(f, 4096, 20), 0u);

    // An image_rect over the boundary takes 6 pixels of each row for
    // column 0 and the remaining 4 for column 1.
    std::vector<uint32_t> src(20);
    // Every source pixel has its own value, so a row or a part taken from the wrong offset shows
    // up.
    for (uint32_t i = 0; i < 20; ++i) src[i] = 0x100 + i;
    f->image_rect(Rect{4090, 5, 10, 2}, src.data(), 40);
    EXPECT_EQ(read(f, Rect{4090, 5, 10, 2}), src);
    // Cut to the frame: the part inside lands where it belongs.
    f->image_rect(Rect{4995, 999, 10, 2}, src.data(), 40);
    // Of 10 by 2 pixels only x 4995 to 4999 in row 999 are inside, which are the first five source
    // pixels.
    EXPECT_EQ(read(f, Rect{4995, 999, 5, 1}), std::vector<uint32_t>(src.begin(), src.begin() + 5));
    // A cut on the left must skip source pixels too: the rectangle starts at -2, so x 0 gets
    // src[2] and not src[0].
    f->image_rect(Rect{-2, 0, 4, 1}, src.data(), 16);
    EXPECT_EQ(pixel(f, 0, 0), src[2]);
    EXPECT_EQ(pixel(f, 1, 0), src[3]);
    close_and_release(f);
    in->release();
}

// The same copies on a frame of two columns and on one of a single column
// give the same pixels.
TEST(VideoFrames, CopiesAcrossColumnsMatchTheOneColumnFrame) {
    start();
    std::vector<uint32_t> picture(size_t(5000) * 40);
    // The multiplier is odd, so the products differ modulo 2^24 for all 200000 pixels. A pixel
    // copied from the wrong place can't match by chance.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint32_t(i * 2654435761u) & 0xffffff;
    // Runs the same drawing under one texture limit and returns the whole frame. The limit is
    // local to the call, so it is restored before the next run starts.
    auto run = [&](uint64_t limit_size, const char* path) {
        texture_limit limit(limit_size);
        tovu_abi::image_frame_ifc* f = alloc(path, 5000, 40);
        f->image_rect(Rect{0, 0, 5000, 40}, picture.data(), 5000 * 4);
        // The rectangle is the destination and the point the source's top left. Source and
        // destination cross x 4096 at different places, so each row falls into pieces of 6, 10 and
        // 4 pixels. Writing the first piece (4090 to 4095) first would spoil pixels the second
        // still has to read, so the order of the pieces matters.
        f->copy_rect(Rect{4090, 0, 20, 10}, Point{4080, 0});   // right, overlapping
        f->copy_rect(Rect{4080, 12, 30, 5}, Point{4092, 10});  // left and up
        f->copy_rect(Rect{100, 20, 4500, 10}, Point{90, 18});  // wide, down
        f->copy_rect(Rect{4990, 30, 40, 5}, Point{-20, 0});    // cut to the frame
        std::vector<uint32_t> out = read(f, Rect{0, 0, 5000, 40});
        close_and_release(f);
        return out;
    };
    // 131072 is far above 5000, so the second run has a single column and serves as the reference
    // for the first.
    const std::vector<uint32_t> tiled = run(4096, "t.copy2"), single = run(131072, "t.copy1");
    EXPECT_TRUE(tiled == single);
    // Equal frames alone would also pass if both runs copied nothing. This pixel fixes the
    // direction: x 4095 is 5 into the destination at 4090, so it comes from 4080 + 5. The later
    // copies don't touch row 0.
    EXPECT_EQ(tiled[4095], picture[4085]);

    // From another frame of the same size, across columns; another size is
    // ignored.
    texture_limit limit(1024);
    tovu_abi::image_frame_ifc* a = alloc("t.from_a", 3000, 10);
    tovu_abi::image_frame_ifc* b = alloc("t.from_b", 3000, 10);
    tovu_abi::image_frame_ifc* c = alloc("t.from_c", 2999, 10);
    a->image_rect(Rect{0, 0, 3000, 10}, picture.data(), 3000 * 4);
    // Not black, so that the check of pixel (0, 0) in b can tell an ignored copy from one that was
    // made.
    c->fill_rect(Rect{0, 0, 2999, 10}, 0x123456);
    // x 1000 to 2099 touches all three columns: 24 pixels in the first, 1024 in the second and 52
    // in the third.
    b->copy_from(Rect{1000, 2, 1100, 5}, a);
    b->copy_from(Rect{0, 0, 10, 10}, c);
    EXPECT_EQ(read(b, Rect{1000, 2, 1100, 5}), read(a, Rect{1000, 2, 1100, 5}));
    EXPECT_EQ(pixel(b, 999, 2), 0u);
    EXPECT_EQ(pixel(b, 0, 0), 0u);
    for (auto* f : {a, b, c}) close_and_release(f);
}

TEST(VideoFrames, FramesWithoutInputAreTiledToo) {
    start();
    texture_limit limit(1024);
    probe_item item("t.plain");
    tovu_abi::image_frame_ifc* f = alloc("t.plain", 5000, 1000);
    drain();
    ASSERT_FALSE(item.images.empty());
    ASSERT_NE(item.images.back(), nullptr);
    // Four columns of 1024 make 4096, and the remaining 904 pixels need a fifth.
    EXPECT_EQ(item.images.back()->columns().size(), 5u);
    close_and_release(f);
}

TEST(VideoFrames, APathHasOneFrameAndASecondStaysTheCallersUntilItsLastRelease) {
    start();
    probe_item item("t.twice");
    // The counter is shared by the whole process, so the test compares with this starting value
    // and not with 0.
    const int32_t images_before = tovu::counter_value(&velmora_qml::g_qml_image_ref_count);
    tovu_abi::image_frame_ifc* first = alloc("t.twice", 100, 50);
    tovu_abi::image_frame_ifc* second = alloc("t.twice", 100, 50);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    drain();
    ASSERT_EQ(item.images.size(), 2u);  // the registration's (none) and the first frame's
    EXPECT_EQ(item.images[0], nullptr);
    const image_ref* shown = item.images[1];
    ASSERT_NE(shown, nullptr);
    // The first frame to take the path keeps it; the second allocation succeeds but is not
    // registered.
    EXPECT_EQ(video_frames::frame_of("t.twice").get(), first);

    // The second frame draws and reads for its caller; its close leaves the
    // first one registered.
    second->fill_rect(Rect{0, 0, 100, 50}, 0x00abcdef);
    EXPECT_EQ(pixel(second, 99, 49), 0x00abcdefu);
    second->present_plain();
    close_and_release(second);
    drain();
    EXPECT_EQ(video_frames::frame_of("t.twice").get(), first);
    EXPECT_EQ(item.images.size(), 2u);
    // The second frame's present must not reach the item, which shows the first frame's image.
    EXPECT_TRUE(item.masks.empty());

    // Closed, the path shows nothing; a new frame shows in the item.
    close_and_release(first);
    drain();
    ASSERT_EQ(item.images.size(), 3u);
    EXPECT_EQ(item.images[2], nullptr);
    EXPECT_EQ(item.contentSize(), QSize(-1, -1));
    // Both images are gone, though item.images still lists the first one. The list holds plain
    // addresses, so old entries may be compared but not followed after their frame has closed.
    EXPECT_EQ(tovu::counter_value(&velmora_qml::g_qml_image_ref_count), images_before);
    tovu_abi::image_frame_ifc* third = alloc("t.twice", 30, 20);
    drain();
    ASSERT_EQ(item.images.size(), 4u);
    EXPECT_NE(item.images[3], nullptr);
    EXPECT_EQ(item.contentSize(), QSize(30, 20));
    close_and_release(third);
}

TEST(VideoFrames, PresentsCursorsAndTheReleaseCallByInputVersion) {
    start();
    probe_item item("t.events");
    recording_input* v3 = new recording_input(3);
    recording_input* v2 = new recording_input(2);
    v3->add_ref();
    v2->add_ref();
    tovu_abi::image_frame_ifc* f = alloc("t.events", 64, 64, v3);
    tovu_abi::image_frame_ifc* g = alloc("t.events2", 64, 64, v2);
    // Sent by alloc itself, before any drain().
    EXPECT_EQ(v3->calls("mouse_event"), std::vector<std::string>{"mouse_event(1200,0,0,0)"});
    // An older interface has no slot for it.
    EXPECT_TRUE(v2->take().empty());

    // Declared after the item, so destroyed before it. The callback writes to these counts when it
    // goes, so the item must have let go of it before the test ends; deleteFrame() below sees to
    // that.
    video_test::counting_presented::counts counts;
    f->present(new video_test::counting_presented(counts));
    drain();
    ASSERT_EQ(item.masks, std::vector<image_ref::mask_t>{0});

    // Large enough for each of the three sizes used, so the two refused ones are refused for their
    // size: 128 is accepted in both directions, 129 in neither.
    std::vector<uint32_t> cursor(size_t(129) * 128, 0xff000000);
    f->set_cursor(tovu_abi::Size{128, 128}, Point{3, 4}, cursor.data());
    f->set_cursor(tovu_abi::Size{129, 1}, Point{0, 0}, cursor.data());
    f->set_cursor(tovu_abi::Size{1, 129}, Point{0, 0}, cursor.data());
    drain();
    EXPECT_EQ(item.cursors, 1);
    item.updateCursor(&item);
    // The second call finds no new cursor and reuses the one already built.
    item.updateCursor(&item);
    EXPECT_EQ(item.cursors_built(), 1u);
    // Without a window nothing renders: the item holds the callback until
    // its window swaps a frame.
    EXPECT_EQ(counts.destroyed.load(), 0);
    item.deleteFrame();
    // The callback is destroyed without having been started, since no frame was ever swapped.
    EXPECT_EQ(counts.destroyed.load(), 1);
    EXPECT_EQ(counts.started.load(), 0);
    close_and_release(f);
    close_and_release(g);
    drain();
    v3->release();
    v2->release();
}

TEST(VideoLayout, FillModesAsATable) {
    using O = QVorqDeclarativeVideoOutput;
    struct row {
        const char* what;
        int mode;
        double w, h;
        QRect focus;
        // Source pixels per item pixel, so a larger value means a smaller picture. Fit: 1920 / 960
        // = 2, the height becomes 1080 / 2 = 540, and centring it in 600 leaves 30 above.
        double scale_x, scale_y;
        bool bar_h, bar_v;
        // The room left after the bars. A horizontal bar takes 10 pixels of the height and a
        // vertical one 10 of the width: 960 by 600 with both gives 950 by 590.
        QSize client;
        // Where the whole focus rectangle lands; it may be larger than the client, as in one on
        // one. It is written as two corners because QRect's bottom right is inclusive: 30 + 540 -
        // 1 = 569.
        QRect viewport;
    } table[] = {
        {"fit", O::FillModeFit, 960, 600, QRect(0, 0, 1920, 1080), 2, 2, false, false, {960, 600},
         QRect(QPoint(0, 30), QPoint(959, 569))},
        {"one on one", O::FillModeOneOnOne, 960, 600, QRect(0, 0, 1920, 1080), 1, 1, true, true, {950, 590},
         QRect(QPoint(0, 0), QPoint(1919, 1079))},
        {"fit vertical", O::FillModeFitVertical, 1000, 540, QRect(0, 0, 1920, 1080), 2, 2, false, false,
         {1000, 540}, QRect(QPoint(20, 0), QPoint(979, 539))},
        {"one on two", O::FillModeOneOnTwo, 5000, 3000, QRect(0, 0, 1920, 1080), 0.5, 0.5, false, false,
         {5000, 3000}, QRect(QPoint(580, 420), QPoint(4419, 2579))},
        {"stretch", O::FillModeStretch, 1000, 500, QRect(0, 0, 2000, 2000), 2, 4, false, false, {1000, 500},
         QRect(QPoint(0, 0), QPoint(999, 499))},
        // The bar narrows the client, so the scale is taken again.
        {"fit horizontal", O::FillModeFitHorizontal, 500, 300, QRect(0, 0, 1000, 1000), 1000.0 / 490,
         1000.0 / 490, false, true, {490, 300}, QRect(QPoint(0, 0), QPoint(489, 489))},
        {"none", O::FillModeNone, 100, 100, QRect(0, 0, 50, 50), 1, 1, false, false, {100, 100},
         QRect(QPoint(25, 25), QPoint(74, 74))},
        {"no frame", O::FillModeFit, 100, 100, QRect(), 1, 1, false, false, {100, 100},
         QRect(QPoint(0, 0), QPoint(0, 0))},
    };
    for (const row& r : table) {
        video_layout::input in;
        in.width = r.w;
        in.height = r.h;
        in.fill_mode = r.mode;
        in.focus = r.focus;
        const video_layout::result out = video_layout::compute(in);
        EXPECT_DOUBLE_EQ(out.scale_x, r.scale_x) << r.what;
        EXPECT_DOUBLE_EQ(out.scale_y, r.scale_y) << r.what;
        EXPECT_EQ(out.scroll_horizontal, r.bar_h) << r.what;
        EXPECT_EQ(out.scroll_vertical, r.bar_v) << r.what;
        EXPECT_EQ(out.client, r.client) << r.what;
        EXPECT_EQ(out.viewport, r.viewport) << r.what;
    }
}

TEST(VideoLayout, TilesArePlacedByTheFocusViewportAndScroll) {
    struct row {
        const char* what;
        QRect focus, viewport;
        // In item pixels, not source pixels: scrolling by 100 moves the tile by 100 even at scale
        // 2.
        QPoint scroll;
        // w and h are the frame's size; nx, ny, nw and nh give the tile as fractions of it. The
        // second column starts at 4096 / 5000, which in a viewport 1000 wide is 819.2.
        double w, h, nx, ny, nw, nh;
        // Edges, not a size, and the far ones are exclusive: 570 here where the viewport's bottom
        // is 569. For the stretched row x0 is (0 - 100) / 2 = -50 and y1 is (2000 - 400) / 4 =
        // 400.
        video_layout::tile_place want;
    } table[] = {
        {"fit", QRect(0, 0, 1920, 1080), QRect(QPoint(0, 30), QPoint(959, 569)), {0, 0}, 1920, 1080, 0, 0, 1, 1,
         {0, 30, 960, 570}},
        {"scrolled", QRect(0, 0, 1920, 1080), QRect(QPoint(0, 30), QPoint(959, 569)), {100, 0}, 1920, 1080, 0, 0, 1,
         1, {-100, 30, 860, 570}},
        {"second of two columns", QRect(0, 0, 5000, 1000), QRect(0, 0, 1000, 200), {0, 0}, 5000, 1000, 4096.0 / 5000,
         0, 904.0 / 5000, 1, {819.2f, 0, 1000, 200}},
        // Stretched 2:1 across and 4:1 down with the focus from (100, 400):
        // each axis by its own ratio.
        {"stretch with a focus top", QRect(100, 400, 1000, 800), QRect(0, 0, 500, 200), {0, 0}, 2000, 2000, 0, 0, 1,
         1, {-50, -100, 950, 400}},
    };
    for (const row& r : table) {
        const video_layout::tile_place p =
            video_layout::place_tile(r.focus, r.viewport, r.scroll, r.w, r.h, r.nx, r.ny, r.nw, r.nh);
        EXPECT_FLOAT_EQ(p.x0, r.want.x0) << r.what;
        EXPECT_FLOAT_EQ(p.y0, r.want.y0) << r.what;
        EXPECT_FLOAT_EQ(p.x1, r.want.x1) << r.what;
        EXPECT_FLOAT_EQ(p.y1, r.want.y1) << r.what;
    }
    // Turns inclusive corners into a width and height: 569 - 30 + 1 = 540.
    EXPECT_EQ(video_layout::clip_rect(QSize(960, 600), QRect(QPoint(0, 30), QPoint(959, 569))),
              QRectF(0, 30, 960, 540));
}

// An item of 960 by 600 showing a frame whose input records its calls. The item is built before
// the body allocates the frame, so it is already on the path when the frame's event is posted.
struct item_with_frame {
    explicit item_with_frame(int version, int w = 1920, int h = 1080) : item("t.input") {
        in = new recording_input(version);
        in->add_ref();
        frame = alloc("t.input", w, h, in);
        item.setSize(QSizeF(960, 600));
        drain();
        // Drops what the set-up recorded, such as the mouse_event(1200,0,0,0) that alloc sends, so
        // a test sees only its own calls. It has to follow the drain().
        in->take();
    }
    // The body runs before the members go, so the item is still alive when drain() delivers the
    // close. The recorder is released last, as the frame may use it until then.
    ~item_with_frame() {
        close_and_release(frame);
        drain();
        in->release();
    }
    probe_item item;
    recording_input* in;
    tovu_abi::image_frame_ifc* frame;
};

TEST(VideoInput, EachMethodSendsItsCalls) {
    start();
    using O = QVorqDeclarativeVideoOutput;
    struct row {
        const char* what;
        // The version the input reports decides what may be called: in these rows key and mouse
        // reach version 1, while mouse_event is withheld from 2 and key_ioctl from 3.
        int version;
        std::function<void(O&)> call;
        // Modifiers go down before the key and come up in reverse order. A capital is sent as its
        // small letter, without adding a Shift. Text makes one call per code point, so a surrogate
        // pair becomes the single 0x1f600 and a lone half becomes 0xfffd.
        std::vector<std::string> want;
    } table[] = {
        {"shift+a", 5, [](O& o) { o.keyEvent(QString("a"), Qt::ShiftModifier); },
         {"key(0xffe2,1)", "key(0x61,1)", "key(0x61,0)", "key(0xffe2,0)"}},
        {"control+alt+A", 5, [](O& o) { o.keyEvent(QString("A"), Qt::ControlModifier | Qt::AltModifier); },
         {"key(0xffe4,1)", "key(0xffea,1)", "key(0x61,1)", "key(0x61,0)", "key(0xffea,0)", "key(0xffe4,0)"}},
        {"e acute", 5, [](O& o) { o.keyEvent(QString::fromUtf8("\xc3\xa9"), Qt::NoModifier); },
         {"key(0xe9,1)", "key(0xe9,0)"}},
        {"euro", 5, [](O& o) { o.keyEvent(QString::fromUtf8("\xe2\x82\xac"), Qt::NoModifier); },
         {"key(0x0,1)", "key(0x0,0)"}},
        {"text with a pair", 5, [](O& o) { o.textEvent(QString::fromUtf8("a\xf0\x9f\x98\x80")); },
         {"key(0x61,3)", "key(0x1f600,3)"}},
        {"lone surrogate", 5, [](O& o) { o.textEvent(QString(QChar(0xd800))); }, {"key(0xfffd,3)"}},
        {"sequence", 5,
         [](O& o) {
             // A key of 0 and an entry that is no map are skipped without ending the sequence. A
             // missing down counts as 0, and method 1 adds 2 to the second argument, hence
             // key(0x61,2).
             o.keyEventSeq(QVariantList{QVariantMap{{"key", 65507}, {"down", 1}}, QVariantMap{{"key", 0}},
                                        QVariantMap{{"key", 97}, {"method", 1}}, QVariant(5)});
         },
         {"key_ioctl(1307)", "key(0xffe3,1)", "key(0x61,2)"}},
        {"sequence to an older input: no clear", 3,
         [](O& o) { o.keyEventSeq(QVariantList{QVariantMap{{"key", 97}}}); }, {"key(0x61,0)"}},
        {"sequence of no list", 5, [](O& o) { o.keyEventSeq(QVariant(3)); }, {}},
        {"press", 5, [](O& o) { o.qt_mouseEvent(O::Pressed, 10, 20, 1); }, {"mouse_event(2,10,20,1)"}},
        {"release ioctl dropped", 5, [](O& o) { o.qt_mouseEvent(O::IoctlReleaseMouseButtonEQZero, 1, 2, 0); }, {}},
        {"stamp", 5, [](O& o) { o.qt_mouseEvent(O::IoctlWhiteBoardStamp, 1, 2, 0); }, {"mouse_event(1204,1,2,0)"}},
        {"mouse to a version 2 input", 2, [](O& o) { o.qt_mouseEvent(O::Pressed, 1, 2, 1); }, {}},
        {"qt key", 4, [](O& o) { o.qt_keyEvent(O::KeyDown, Qt::Key_A, 0, "a"); },
         {"qt_key(6,0x41,0x0,0x61,-1,-1)"}},
        {"qt key to a version 2 input", 2, [](O& o) { o.qt_keyEvent(O::KeyDown, Qt::Key_A, 0, "a"); }, {}},
        {"ioctl", 4, [](O& o) { o.keyEventIoctl(O::IoctlKeySeqCAD); }, {"key_ioctl(1300)"}},
        {"ioctl to a version 3 input", 3, [](O& o) { o.keyEventIoctl(O::IoctlKeySeqCAD); }, {}},
        {"plain key, any version", 1, [](O& o) { o.keyEvent(65u, true); }, {"key(0x41,1)"}},
        {"plain mouse, any version", 1, [](O& o) { o.mouseEvent(5, 6, 7); }, {"mouse(5,6,7)"}},
    };
    for (const row& r : table) {
        // A new item and frame for each row, so no key state or recorded call carries over. The
        // old pair is closed at the end of each pass, which frees the path for the next.
        item_with_frame w(r.version);
        r.call(w.item);
        std::vector<std::string> got;
        // Focus and visibility notices come from the item's state and not from the method under
        // test, so they are left out of the comparison.
        for (const std::string& c : w.in->take())
            if (c.compare(0, 5, "focus") != 0 && c.compare(0, 7, "visible") != 0)
                got.push_back(c);
        EXPECT_EQ(got, r.want) << r.what;
    }

    // An item on no path sends nothing.
    probe_item nobody("");
    // There is no recorder to ask, so nothing is compared; these calls just have to return with no
    // frame behind the item.
    nobody.keyEvent(QString("a"), Qt::ShiftModifier);
    nobody.textEvent("x");
}

// The item as QML and the meta-object system see it: properties, signals,
// slots and methods in their order, with their parameter names.
TEST(VideoItem, MetaObjectMatchesItsTables) {
    const QMetaObject& m = QVorqDeclarativeVideoOutput::staticMetaObject;
    std::vector<std::string> properties;
    // Starting at the offset leaves out what the base classes declare, so a change in Qt's own
    // items doesn't disturb the lists.
    for (int i = m.propertyOffset(); i < m.propertyCount(); ++i) properties.push_back(m.property(i).name());
    EXPECT_EQ(properties, (std::vector<std::string>{"path", "fillMode", "focusRect", "contentSize", "scrollVertical",
                                                    "scrollHorizontal", "viewPortRect", "contentScroll", "clientSize",
                                                    "scrollSizes", "cropSelectionRunning", "opaqueLast"}));
    std::vector<std::string> methods;
    for (int i = m.methodOffset(); i < m.methodCount(); ++i) {
        const QMetaMethod method = m.method(i);
        // The names are compared too, since QML handlers can use a signal's parameters by name. A
        // method without parameters keeps the blank at its end, as the expected strings show.
        methods.push_back(method.methodSignature().toStdString() + " " +
                          method.parameterNames().join(',').toStdString());
    }
    EXPECT_EQ(methods, (std::vector<std::string>{
                           "fillModeChanged(FillMode) ",
                           "pathChanged() ",
                           "cursorMouseChanged() ",
                           "focusRectChanged() ",
                           "contentSizeChanged() ",
                           "scrollChanged() ",
                           "clientSizeChanged() ",
                           "viewPortRectChanged() ",
                           "contentScrollChanged() ",
                           "regionSelected(QPoint,QPoint) pt1,pt2",
                           "cropSelectionRunningChanged() ",
                           "opaqueLastChanged() ",
                           "focusCh_(bool) has_focus",
                           "focusCh(bool) has_focus",
                           "visibleCh(bool) visible",
                           "visibleCh() ",
                           "_q_updateGeometry(bool) dirty",
                           "scr_size(bool) horiz",
                           "present(image_ref::mask_t,tovu_abi::Rect,tovu_abi::refc_obj<tovu_abi::image_frame_presented>&) ch,r,pr",
                           "event(QEvent*) event",
                           "startRegionSelect() ",
                           "stopRegionSelect() ",
                           "emitRegionSelected(QPoint,QPoint) tl,br",
                           "mapPointToSource(QPoint) point",
                           "deleteFrame() ",
                           "keyEventSeq(QVariant) data",
                           "keyEventIoctl(KeyEventType) type",
                           "qt_keyEvent(KeyEventType,uint,uint,QString) type,key,mods,txt",
                           "qt_mouseEvent(MouseEventType,int,int,int) type,x,y,buttons_delta",
                           "mouseEvent(int,int,int) mouseX,mouseY,flags",
                           "textEvent(QString) s",
                           "keyEvent(uint,bool) key,down",
                           "keyEvent(QString,Qt::KeyboardModifiers) text,modifiers",
                           "updateCursor(QQuickItem*) itm",
                       }));
}

TEST(VideoItem, PathFocusRectangleAndPointMapping) {
    start();
    item_with_frame w(5);
    QVorqDeclarativeVideoOutput& item = w.item;
    EXPECT_EQ(item.contentSize(), QSize(1920, 1080));
    EXPECT_EQ(item.viewPortRect(), QRect(QPoint(0, 30), QPoint(959, 569)));
    EXPECT_EQ(item.implicitWidth(), 960);
    // The viewport starts at (0, 30) and the scale is 2: x is 100 * 2 and y is (130 - 30) * 2.
    EXPECT_EQ(item.mapPointToSource(QPoint(100, 130)), QPoint(200, 200));

    QSignalSpy focus(&item, &QVorqDeclarativeVideoOutput::focusRectChanged);
    // Qt's QRect(0, 0, 1919, 1079) holds what may be chosen.
    item.writeFocusRect(QRect(0, 0, 1920, 1080));
    EXPECT_EQ(focus.count(), 0);
    item.writeFocusRect(QRect(0, 0, 1919, 1079));
    EXPECT_EQ(focus.count(), 1);
    // 960 + 959 = 1919 and 540 + 539 = 1079, so this one ends exactly on the limit and is still
    // accepted.
    item.writeFocusRect(QRect(960, 540, 959, 539));
    EXPECT_EQ(focus.count(), 2);
    // The viewport is asked for again because the new focus rectangle may move it; its top left
    // always shows the focus rectangle's top left.
    EXPECT_EQ(item.mapPointToSource(item.viewPortRect().topLeft()), QPoint(960, 540));

    QSignalSpy path(&item, &QVorqDeclarativeVideoOutput::pathChanged);
    item.setPath("t.other");
    item.setPath("t.other");
    // Setting the same path again is no change and emits nothing.
    EXPECT_EQ(path.count(), 1);
    // Leaving the path tells its input.
    const std::vector<std::string> calls = w.in->take();
    // Searched for, not compared as a whole, since the earlier steps may have recorded calls as
    // well. There is no drain() after setPath, so the call is made before setPath returns.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "focus(0)"), calls.end());
}

}  // namespace
