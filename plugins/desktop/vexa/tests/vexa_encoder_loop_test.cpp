// The encoder and our decoder over an in-process pipe, on a scripted desktop
// and a simulated clock.
#include <gtest/gtest.h>

#include "plugins/desktop/vexa/client_messages.h"
#include "plugins/desktop/vexa/tests/encoder_support.h"
#include "plugins/desktop/vexa/encoding_ids.h"
#include "plugins/desktop/vexa/streams.h"
#include "tovu-rpt/tests/test_support.h"

using namespace vexa;
using vexa_test::share_session;
using R = tovu_abi::Rect;

namespace {

const velmora_test::netbuf_start g_start;

// Parses the encoder's stream up to the first update and returns its
// rectangle headers (pseudo-rectangles come first).
struct rect_header {
    R r;
    int32_t encoding;
};
std::vector<rect_header> first_update_headers(const std::string& all, int* announced) {
    stream_in_mem in(all.data(), all.size());
    in.skip(12);  // version
    in.skip(2);   // security types
    in.skip(4);   // result
    in.skip(4);
    in.skip(16);
    in.read_string(1 << 20);
    std::vector<rect_header> out;
    EXPECT_EQ(in.read_u8(), 0);
    uint8_t compact = in.read_u8();
    in.compact = compact;
    *announced = in.read_u16();
    for (;;) {
        rect_header h;
        in.read_rect_header(h.r, h.encoding);
        out.push_back(h);
        if (h.encoding == enc_accept_encodings) {
            in.read_u16();
            continue;
        }
        if (h.encoding < 0 && h.encoding != enc_cursor && h.encoding != enc_pixel_format)
            continue;
        break;  // the first rectangle with a payload ends what we look at
    }
    return out;
}

}  // namespace

TEST(EncoderLoop, ZrleFramesEqualTheDesktopAfterEveryUpdate) {
    share_session s(640, 400, 11);
    s.attach_decoder("ZRLE_24");
    ASSERT_EQ(s.dec->state(), decoder::st_message);
    s.tick();
    ASSERT_EQ(s.mismatches(), 0);

    int counts[synthetic_driver::step_kinds] = {};
    for (int i = 0; i < 500; ++i) {
        ++counts[s.desk->step()];
        s.tick();
        int64_t x = 0, y = 0;
        ASSERT_EQ(s.mismatches(&x, &y), 0) << "step " << i << " at " << x << "," << y;
    }
    EXPECT_GT(counts[synthetic_driver::scroll], 0);
    EXPECT_GT(counts[synthetic_driver::drag], 0);
    EXPECT_GT(s.enc->sent.copy_rects, 0);
    EXPECT_EQ(s.enc->rect_writer().jpg_rects, 0);
    EXPECT_GT(s.enc->updates_sent(), 400);
    EXPECT_FALSE(s.et->closed);
}

TEST(EncoderLoop, ScrollArrivesAsCopyRect) {
    share_session s(320, 240, 3);
    s.attach_decoder("ZRLE_24");
    s.tick();
    int64_t before = s.enc->sent.copy_rects;
    size_t bytes_before = s.et->all.size();
    s.desk->scroll_text(9);
    s.tick();
    EXPECT_EQ(s.mismatches(), 0);
    EXPECT_GT(s.enc->sent.copy_rects, before);
    // Only the exposed rows travel as pixels: far less than the pane.
    EXPECT_LT(s.et->all.size() - bytes_before, size_t(120 * 120 * 3 / 4));
}

TEST(EncoderLoop, JpgPresetsRefineExactlyThroughTheBackBuffer) {
    for (const char* preset : {"VEXA_24_low", "VEXA_24_lowest", "VEXA_16_low"}) {
        SCOPED_TRACE(preset);
        share_session s(480, 320, 5);
        s.attach_decoder(preset);
        s.tick();
        for (int i = 0; i < 500; ++i) {
            if (i % 5 == 0)
                s.desk->paint_photo(R{(i * 37) % 300, (i * 23) % 200, 120, 90});
            else
                s.desk->step();
            s.tick();
        }
        EXPECT_GT(s.enc->rect_writer().jpg_rects, 0);
        // Still: after the idle time the lossy areas are refined.
        // Still: after the idle time the lossy areas are refined (a 16-bit
        // viewer cannot show the 24-bit desktop exactly).
        const bool exact = std::string(preset).find("_16_") == std::string::npos;
        for (int i = 0; i < 100 && (exact ? s.mismatches() != 0 : i < 60); ++i)
            s.tick();
        if (exact) {
            EXPECT_EQ(s.mismatches(), 0);
        }
        EXPECT_GT(s.enc->sent.refine_opened, 0);
        EXPECT_GT(s.enc->sent.idle_copies, 0);
    }
}

TEST(EncoderLoop, FirstUpdateCarriesTheOptionsWord) {
    share_session s(320, 200, 1);
    s.attach_decoder("ZRLE_24");
    int announced = 0;
    auto headers = first_update_headers(s.et->all, &announced);
    ASSERT_GE(headers.size(), 2u);
    EXPECT_EQ(headers[0].encoding, enc_accept_encodings);
    ASSERT_EQ(headers[1].encoding, enc_update_options);
    EXPECT_EQ(headers[1].r.x, 0x3A);
    EXPECT_EQ(headers[1].r.y, 0);
    EXPECT_EQ(headers[1].r.width, 0);
    EXPECT_EQ(headers[1].r.height, 6);
    EXPECT_EQ(s.enc->options(), 0u);
}

TEST(EncoderLoop, LargeNoiseIsSpreadOverSeveralUpdates) {
    share_session s(10000, 2000, 9);
    s.desk->paint_noise(R{0, 0, 10000, 2000});
    s.attach_decoder("ZRLE_24");
    for (int i = 0; i < 40 && s.enc->sent.partial_updates < 100; ++i)
        s.tick();
    EXPECT_GE(s.enc->updates_sent(), 8);
    EXPECT_GE(s.enc->sent.partial_updates, 7);
    EXPECT_EQ(s.mismatches(), 0);
}

TEST(EncoderLoop, CpuPacingDelaysUpdatesWhileTheThreadIsBusy) {
    share_session s(160, 120, 2);
    s.attach_decoder("ZRLE_24");
    s.tick();
    // Half of the wall time in the kernel: every request waits 50 ms.
    s.enc->processors = 4;
    auto& t = vexa_test::fake_times();
    for (int i = 0; i < 30; ++i) {
        t.system += 40000;
        s.desk->type_glyph();
        s.tick(50);
    }
    EXPECT_GT(s.enc->sent.paced_delays, 0);
    for (int i = 0; i < 30; ++i)
        s.tick(50);
    EXPECT_EQ(s.mismatches(), 0);
}

TEST(EncoderLoop, CursorDrawnWhenTheLocalUserMovesIt) {
    share_session s(200, 150, 4);
    s.attach_decoder("ZRLE_24");
    s.tick(600);
    int64_t drawn = s.enc->sent.drawn_cursors;
    s.desk->move_local_pointer(tovu_abi::Point{100, 80});
    s.tick(600);
    EXPECT_GT(s.enc->sent.drawn_cursors, drawn);
    EXPECT_TRUE(s.enc->cursor_drawn());
    EXPECT_EQ(s.enc->cursor_drawn_rect().x, 99);
    EXPECT_EQ(s.mismatches(), 0);
    // The viewer's own pointer moves the cursor: no drawn copy any more.
    s.dec->pointer(tovu_abi::Point{50, 50}, 0);
    s.tick();
    s.tick();
    EXPECT_EQ(s.mismatches(), 0);
    EXPECT_FALSE(s.enc->cursor_drawn());
}

TEST(EncoderLoop, DesktopResizeSendsDesktopSizeAndTheWholeDesktop) {
    share_session s(200, 150, 4);
    s.attach_decoder("ZRLE_24");
    s.tick();
    s.desk->resize(260, 170);
    for (int i = 0; i < 6; ++i)
        s.tick();
    EXPECT_EQ(s.dt->size.width, 260);
    EXPECT_EQ(s.mismatches(), 0);
}

TEST(EncoderLoop, SlowGrabsAndGrabErrors) {
    share_session s(160, 120, 2);
    s.attach_decoder("ZRLE_24");
    s.tick();
    // Every grab takes 150 ms: the hook is called once, at the fifth.
    s.desk->on_grab = [] { vexa_test::sim_now() += 150; };
    for (int i = 0; i < 8; ++i) {
        s.desk->type_glyph();
        s.tick();
    }
    EXPECT_EQ(s.desk->slow_grab_hooks, 1);
    s.desk->on_grab = nullptr;
    // A grab that asks for a delay is retried after it; the update still
    // comes.
    s.desk->next_grab_error = 300;
    s.desk->type_glyph();
    s.tick();
    EXPECT_NE(s.mismatches(), 0);
    s.tick(300);
    EXPECT_EQ(s.mismatches(), 0);
    // One without a delay ends the encoder.
    s.desk->next_grab_error = 0;
    s.desk->type_glyph();
    s.tick();
    EXPECT_TRUE(s.et->closed);
    EXPECT_TRUE(s.desk->stopped);
}
