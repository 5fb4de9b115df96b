// The encoder against raw client bytes: handshake, client messages, input
// and controls, a standard viewer without BackBuffer; the rectangle
// encoders; the whiteboard drawing state.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "plugins/desktop/vexa/client_messages.h"
#include "plugins/desktop/vexa/tests/encoder_support.h"
#include "plugins/desktop/vexa/encoding_ids.h"
#include "plugins/desktop/vexa/rect_encoders.h"
#include "plugins/desktop/vexa/server_handshake.h"
#include "plugins/desktop/vexa/streams.h"
#include "tovu-rpt/tests/test_support.h"
#include "plugins/desktop/vexa/whiteboard.h"
#include "tovu-rpt/threads.h"

using namespace vexa;
using vexa_test::share_session;
using velmora_test::hex;
using R = tovu_abi::Rect;

namespace {

const velmora_test::netbuf_start g_start;

std::string bytes_of(const std::function<void(stream_out&)>& f) {
    stream_out_nb out;
    f(out);
    out.finish();
    return out.buffer().to_string();
}

// Client handshake at 3.8 (no compact integers) and a first message batch.
std::string client_hello(int minor = 8) {
    char line[13];
    snprintf(line, sizeof line, "RFB 003.%03d\n", minor);
    return std::string(line, 12) + "\x01\x01";
}

// Reads a plain RFB server stream after ServerInit: per update its announced
// count and rectangles, refusing anything a standard viewer cannot parse.
struct rfb_reader {
    explicit rfb_reader(const std::string& s) : data(s), in(data.data(), data.size()) {}
    bool next_update(std::vector<std::pair<R, int32_t>>& rects) {
        rects.clear();
        if (in.remaining() == 0)
            return false;
        uint8_t type = in.read_u8();
        if (type == 3) {  // server cut text
            in.skip(3);
            in.read_string(1 << 24);
            return next_update(rects);
        }
        EXPECT_EQ(type, 0);
        in.skip(1);
        uint16_t n = in.read_u16();
        for (uint16_t i = 0; i < n; ++i) {
            R r;
            int32_t e;
            in.read_rect_header(r, e);
            rects.push_back({r, e});
            switch (e) {
            case enc_raw:
                in.skip(size_t(r.width) * r.height * 4);
                break;
            case enc_copy_rect:
                in.skip(4);
                break;
            case enc_zrle:
                in.skip(in.read_u32_plain());
                break;
            default:
                ADD_FAILURE() << "encoding " << e << " not listed by the client";
                return false;
            }
        }
        return true;
    }
    std::string data;
    stream_in_mem in;
};

std::string inflate_all(const netbuf& data) {
    std::string in = data.to_string(), out(1 << 20, '\0');
    z_stream z{};
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef*>(&in[0]);
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = uInt(out.size());
    inflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

}  // namespace

TEST(EncoderHandshake, GoldenBytesAndVersions) {
    struct {
        int minor;
        const char* after_type;  // what follows the security list once type 1 is chosen
    } cases[] = {{8, "00000000"}, {9, "00000000"}, {7, ""}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.minor);
        share_session s(64, 48);
        EXPECT_EQ(s.et->all, "RFB 003.009\n");
        s.client_send(client_hello(c.minor).substr(0, 12));
        EXPECT_EQ(hex(s.client_in), hex("RFB 003.009\n") + "0101");
        size_t mark = s.client_in.size();
        s.client_send("\x01");
        EXPECT_EQ(hex(s.client_in.substr(mark)), c.after_type);
        EXPECT_EQ(s.enc->proto_state(), 3);
        mark = s.client_in.size();
        s.client_send("\x01");
        EXPECT_EQ(s.enc->proto_state(), 4);
        // ServerInit: 64 x 48, the frame format, a name "domain\host".
        std::string init = s.client_in.substr(mark);
        ASSERT_GE(init.size(), 24u);
        EXPECT_EQ(hex(init.substr(0, 20)), "0040003020180001" "00ff00ff00ff100800000000");
        EXPECT_NE(init.find('\\'), std::string::npos);
    }
}

TEST(EncoderHandshake, RefusedSecurityTypeAndBadVersionStopParsing) {
    share_session s(64, 48);
    s.client_send("RFB 003.008\n\x02");
    EXPECT_EQ(hex(s.client_in.substr(14)), "00000001" "0000001c" + hex("invalid authentication type!"));
    size_t n = s.client_in.size();
    s.client_send("\x01\x01");
    EXPECT_EQ(s.client_in.size(), n);

    share_session t(64, 48);
    t.client_send("RFB 00x.008\n");
    t.client_send("RFB 003.008\n");
    EXPECT_EQ(t.client_in, "RFB 003.009\n");
    EXPECT_EQ(t.enc->proto_state(), 1);
}

TEST(EncoderHandshake, ServerInitName) {
    EXPECT_EQ(server_init_name("box.example.org"), "example.org\\box");
    EXPECT_EQ(server_init_name("box"), "\\box");
}

TEST(EncoderMessages, RequestFlagsAndSplitInput) {
    share_session s(64, 48);
    std::string all = client_hello() + bytes_of([](stream_out& o) {
                          write_set_encodings(o, {enc_zrle});
                          write_update_request(o, 0x09, R{0, 0, 10, 10});
                      });
    // One byte a chunk parses like the whole.
    for (char c : all)
        s.client_send(std::string(1, c));
    EXPECT_EQ(s.enc->proto_state(), 4);
    EXPECT_EQ(s.enc->quality_level(), 2u);
    EXPECT_FALSE(s.enc->keep_lossy());
    s.client_send(bytes_of([](stream_out& o) { write_update_request(o, 0x21, R{0, 0, 10, 10}); }));
    EXPECT_TRUE(s.enc->keep_lossy());
    EXPECT_EQ(s.enc->quality_level(), 0u);
}

TEST(EncoderMessages, UnsupportedTypeAndOversizedCutTextStall) {
    for (std::string bad : {std::string("\x01"), std::string("\x07"), std::string("\x06\0\0\0\x7f\xff\xff\xff", 8)}) {
        share_session s(64, 48);
        s.client_send(client_hello());
        s.client_send(bad);
        size_t n = s.client_in.size();
        s.client_send(bytes_of([](stream_out& o) { write_update_request(o, 0, R{0, 0, 64, 48}); }));
        s.tick();
        EXPECT_EQ(s.client_in.size(), n) << hex(bad);
    }
}

TEST(EncoderInput, KeysAltTabAndRelease) {
    share_session s(64, 48);
    s.client_send(client_hello());
    s.client_send(bytes_of([](stream_out& o) {
        write_key_event(o, true, 0, 0xFFE9);
        write_key_event(o, true, 0, 0xFF09);
        write_key_event(o, false, 0, 0xFFE9);
        write_key_event(o, true, 1, 0xE9);
        write_key_event(o, true, 0, 0x61);
        write_key_event(o, true, 0, 0x62);
        write_key_event(o, false, 0, 0x7A);
    }));
    std::vector<std::string> got;
    for (auto& k : s.desk->keys)
        got.push_back(std::string(k.pressed ? "+" : "-") + std::to_string(k.type) + ":" + std::to_string(k.key));
    std::vector<std::string> want = {"+0:65513", "+0:65289", "-0:65289", "-0:65513", "+1:233",
                                     "+0:97",    "+0:98",    "-0:122"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(s.enc->pressed_keys().size(), 2u);
    s.enc->stop();
    s.run();
    ASSERT_EQ(s.desk->keys.size(), 10u);
    EXPECT_FALSE(s.desk->keys[8].pressed);
    EXPECT_FALSE(s.desk->keys[9].pressed);
    EXPECT_TRUE(s.desk->stopped);
    EXPECT_TRUE(s.et->closed);
}

TEST(EncoderInput, LocalActivityBlocksAndReleases) {
    share_session s(64, 48);
    s.client_send(client_hello());
    s.client_send(bytes_of([](stream_out& o) { write_key_event(o, true, 0, 0xFFE1); }));
    s.desk->local_active = true;
    s.client_send(bytes_of([](stream_out& o) { write_key_event(o, true, 0, 0x61); }));
    ASSERT_EQ(s.desk->keys.size(), 2u);
    EXPECT_FALSE(s.desk->keys[1].pressed);
    EXPECT_EQ(s.desk->keys[1].key, 0xFFE1u);
    ASSERT_EQ(s.et->active.size(), 1u);
    EXPECT_TRUE(s.et->active[0]);
    EXPECT_TRUE(s.enc->input_blocked());

    vexa::encoder_settings st = share_session::defaults();
    st.disable_local = true;
    share_session t(64, 48, 7, st);
    t.desk->local_active = true;
    t.client_send(client_hello());
    t.client_send(bytes_of([](stream_out& o) { write_pointer_event(o, 1, 5, 5); }));
    EXPECT_EQ(t.desk->mice.size(), 1u);
}

TEST(EncoderInput, PointerRoutingAndClipboard) {
    share_session s(64, 48);
    s.client_send(client_hello());
    s.client_send(bytes_of([](stream_out& o) {
        write_pointer_event(o, 0x21, 3, 4);
        write_pointer_event(o, 0x41, 5, 6);
        write_cut_text(o, msg_client_cut_text, 0, "h\xe9llo");
    }));
    ASSERT_EQ(s.desk->mice.size(), 1u);
    EXPECT_EQ(s.desk->mice[0].buttons, 0x41);
    ASSERT_EQ(s.desk->clipboard_texts.size(), 1u);
    EXPECT_EQ(s.desk->clipboard_texts[0], "h\xc3\xa9llo");

    vexa::encoder_settings st = share_session::defaults();
    st.clipboard_accept = false;
    share_session t(64, 48, 7, st);
    t.client_send(client_hello());
    t.client_send(bytes_of([](stream_out& o) { write_cut_text(o, msg_client_cut_text, 0, "x"); }));
    EXPECT_TRUE(t.desk->clipboard_texts.empty());
}

// A ZRLE viewer of the 64 x 48 desktop that got its first full update.
void zrle_viewer_shown(share_session& s) {
    s.client_send(client_hello());
    s.client_send(bytes_of([](stream_out& o) {
        write_set_encodings(o, {enc_zrle});
        write_update_request(o, 0, R{0, 0, 64, 48});
    }));
    s.tick();
}

TEST(EncoderInput, LocalClipboardIsSentBeforeTheUpdate) {
    share_session s(64, 48);
    zrle_viewer_shown(s);
    s.desk->set_local_clipboard("caf\xc3\xa9");
    s.desk->type_glyph();
    size_t mark = s.client_in.size();
    s.client_send(bytes_of([](stream_out& o) { write_update_request(o, 1, R{0, 0, 64, 48}); }));
    s.tick();
    std::string out = s.client_in.substr(mark);
    EXPECT_EQ(hex(out.substr(0, 13)), "03000000" "00000004" + hex("caf\xe9") + "00");
}

TEST(EncoderInput, AClipboardTextBeforeTheFirstUpdateFollowsIt) {
    // The first update tells the viewer that clipboard text comes as UTF-8
    // and compressed: a text copied before it must not arrive first.
    share_session s(64, 48);
    s.desk->set_local_clipboard("fr\xc3\xbch");
    s.client_send(client_hello());
    const size_t init_end = s.client_in.size();
    s.client_send(bytes_of([](stream_out& o) {
        write_set_encodings(o, {enc_zrle, enc_unicode_keys, enc_unicode_clipboard, enc_zip_clipboard,
                                enc_update_options});
        write_update_request(o, 0, R{0, 0, 64, 48});
    }));
    s.tick();
    const std::string out = s.client_in.substr(init_end);
    const std::string wire = clipboard_driver::to_wire("fr\xc3\xbch", true, true);
    ASSERT_GT(out.size(), wire.size() + 8);
    EXPECT_EQ(uint8_t(out[0]), 0);  // FramebufferUpdate
    EXPECT_EQ(hex(out.substr(out.size() - wire.size() - 8)),
              "03010000" + hex(std::string{0, 0, 0, char(wire.size())}) + hex(wire));
}

TEST(EncoderInput, LocalClipboardOfAStillScreenIsSentAtOnce) {
    share_session s(64, 48);
    zrle_viewer_shown(s);
    s.client_send(bytes_of([](stream_out& o) { write_update_request(o, 1, R{0, 0, 64, 48}); }));
    s.tick();
    const size_t mark = s.client_in.size();
    s.desk->set_local_clipboard("still");
    s.tick();
    EXPECT_EQ(hex(s.client_in.substr(mark)), "03000000" "00000005" + hex("still"));
}

TEST(EncoderStandardViewer, NoBackBufferUpdatesAnnounceWhatTheyCarry) {
    // A large noisy change with only ZRLE and CopyRect listed: every update
    // must be complete by the RFB rules, and the stream must go on.
    share_session s(3000, 1600, 5);
    s.desk->paint_noise(R{0, 0, 3000, 1600});
    s.client_send(client_hello());
    size_t init_end = s.client_in.size();
    s.client_send(bytes_of([](stream_out& o) {
        write_set_pixel_format(o, PixelFormat());
        write_set_encodings(o, {enc_zrle, enc_copy_rect});
        write_update_request(o, 0, R{0, 0, 3000, 1600});
    }));
    int64_t covered = 0;
    for (int i = 0; i < 40 && covered < int64_t(3000) * 1600; ++i) {
        s.tick();
        s.client_send(bytes_of([](stream_out& o) { write_update_request(o, 1, R{0, 0, 3000, 1600}); }));
        rfb_reader rd(s.client_in.substr(init_end));
        std::vector<std::pair<R, int32_t>> rects;
        covered = 0;
        int updates = 0;
        while (rd.next_update(rects)) {
            ++updates;
            for (auto& r : rects)
                if (r.second == enc_zrle && r.first.width == 3000)
                    covered += int64_t(r.first.width) * r.first.height;
        }
        ASSERT_EQ(rd.in.remaining(), 0u);
    }
    EXPECT_EQ(covered, int64_t(3000) * 1600) << s.enc->updates_sent() << " updates, "
                                             << s.enc->sent.partial_updates << " partial";
    EXPECT_GE(s.enc->sent.partial_updates, 1);
    EXPECT_FALSE(s.et->closed);
}

// ---------------------------------------------------------------------------

struct tile_fixture {
    explicit tile_fixture(int w, int h) : width(w), height(h), px(size_t(w) * h) {
        t.init(PixelFormat(), nullptr, PixelFormat(), nullptr);
        c.translator = &t;
        c.pixels = reinterpret_cast<const uint8_t*>(px.data());
        c.stride = w * 4;
    }
    int width, height;
    std::vector<uint32_t> px;
    PixelTranslator t;
    update_context c;
    rect_encoders enc;
};

TEST(RectEncoders, TileSubencodings) {
    struct {
        const char* name;
        std::function<uint32_t(int, int)> pixel;
        uint8_t subencoding;
        size_t size;
    } cases[] = {
        {"solid", [](int, int) { return 0x112233u; }, 1, 4},
        {"stripes", [](int x, int) { return x & 1 ? 0xFF0000u : 0x00FF00u; }, 2, 1 + 6 + 64 * 8},
        {"bands", [](int, int y) { return y < 32 ? 0x010203u : 0x040506u; }, 128, 1 + 2 * (3 + 9)},
        {"noise", [](int x, int y) { return uint32_t(x * 2654435761u ^ y * 40503u) & 0xFFFFFF; }, 0, 1 + 64 * 64 * 3},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        tile_fixture f(64, 64);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                f.px[size_t(y) * 64 + x] = k.pixel(x, y);
        R r{0, 0, 64, 64};
        std::string tile = inflate_all(f.enc.encode_zrle_data(r, f.c, 0));
        ASSERT_FALSE(tile.empty());
        EXPECT_EQ(uint8_t(tile[0]), k.subencoding);
        EXPECT_EQ(tile.size(), k.size);
    }
}

// Pixels in the client's format are read where they lie; the same pixels at
// an address that is not 4-aligned go through the translator's copy. Both
// must give the same bytes for every subencoding, with tiles cut by the
// rectangle's edges and runs that wrap from one row to the next.
TEST(RectEncoders, InPlaceTilesEqualTranslatedTiles) {
    struct {
        const char* name;
        std::function<uint32_t(int, int)> pixel;
    } cases[] = {
        {"solid", [](int, int) { return 0x112233u; }},
        {"two colours", [](int x, int y) { return (x / 3 + y) % 5 ? 0xFFFFFFu : 0x202020u; }},
        {"text", [](int x, int y) { return (x * 7 + y * 3) % 11 < 2 ? 0x101010u * uint32_t(1 + (x + y) % 5) : 0xF0F0F0u; }},
        {"wrapping runs", [](int x, int y) { return ((y * 150 + x) / 97) % 2 ? 0x0000FFu : 0xFF0000u; }},
        {"many colours", [](int x, int y) { return uint32_t((x / 2) * 0x10101 + y / 8); }},
        {"noise", [](int x, int y) { return uint32_t(x * 2654435761u ^ y * 40503u) & 0xFFFFFF; }},
    };
    const int w = 150, h = 140;
    const R r{5, 3, 137, 131};
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> bytes(size_t(w) * h * 4 + 1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t v = k.pixel(x, y);
                memcpy(&bytes[(size_t(y) * w + x) * 4], &v, 4);
            }
        tile_fixture f(1, 1);
        f.c.stride = w * 4;
        f.c.pixels = bytes.data();
        R in_place = r;
        const std::string a = inflate_all(f.enc.encode_zrle_data(in_place, f.c, 0));
        memmove(bytes.data() + 1, bytes.data(), bytes.size() - 1);
        tile_fixture g(1, 1);
        g.c.stride = w * 4;
        g.c.pixels = bytes.data() + 1;
        R translated = r;
        const std::string b = inflate_all(g.enc.encode_zrle_data(translated, g.c, 0));
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(in_place.height, r.height);
        EXPECT_TRUE(a == b) << a.size() << " and " << b.size() << " bytes";
    }
}

TEST(RectEncoders, ByteBudgetSendsOneStrip) {
    tile_fixture f(200, 300);
    for (size_t i = 0; i < f.px.size(); ++i)
        f.px[i] = uint32_t(i * 2654435761u) & 0xFFFFFF;
    f.c.byte_budget = 10;
    stream_out_nb out;
    out.write_bytes(std::string(100, 'x').data(), 100);
    EXPECT_FALSE(f.enc.write_zrle(out, R{0, 0, 200, 300}, f.c));
    EXPECT_EQ(f.c.sent_lossless.bounding_rect().height, 64);
    tile_fixture g(200, 60);
    g.c.byte_budget = 10;
    EXPECT_TRUE(g.enc.write_zrle(out, R{0, 0, 200, 60}, g.c));
}

TEST(RectEncoders, TooWideForOneStripFails) {
    tile_fixture f(1, 1);
    R r{0, 0, 30000, 64};
    EXPECT_THROW(f.enc.encode_zrle_data(r, f.c, 0), tovu::exception);
}

TEST(RectEncoders, JpgFlagsAndTheZrleTrial) {
    tile_fixture f(100, 100);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x)
            f.px[size_t(y) * 100 + x] = uint32_t((x * 2 + y) & 0xFF) << 16 | uint32_t((x * y) & 0xFF) << 8 |
                                        (uint32_t(x * 2654435761u ^ y * 977u) & 0x3F);
    f.c.quality_level = 2;
    auto flags_of = [&](const R& r) {
        stream_out_nb out;
        f.enc.write_jpg(out, r, f.c);
        out.finish();
        std::string b = out.buffer().to_string();
        stream_in_mem in(b.data(), b.size());
        R h;
        int32_t e;
        in.read_rect_header(h, e);
        return e == enc_jpg ? int(in.read_u8()) : -1;
    };
    EXPECT_EQ(flags_of(R{0, 0, 100, 100}), 0x06);
    EXPECT_EQ(flags_of(R{0, 0, 100, 100}), 0x04);
    EXPECT_TRUE(f.c.sent_lossy.non_empty());
    // A flat area goes out as ZRLE.
    tile_fixture flat(100, 100);
    flat.c.quality_level = 2;
    stream_out_nb out;
    flat.enc.write_jpg(out, R{0, 0, 100, 100}, flat.c);
    EXPECT_EQ(flat.enc.jpg_rects, 0);
    EXPECT_TRUE(flat.c.sent_lossless.non_empty());
    // An 8-bit client never gets JPEG.
    PixelFormat eight;
    eight.bpp = 8;
    eight.depth = 8;
    eight.true_colour = false;
    f.t.init(PixelFormat(), nullptr, eight, nullptr);
    stream_out_nb o8;
    int64_t before = f.enc.jpg_rects;
    f.enc.write_jpg(o8, R{0, 0, 100, 100}, f.c);
    EXPECT_EQ(f.enc.jpg_rects, before);
}

TEST(RectEncoders, JpegLevels) {
    EXPECT_EQ(jpeg_level_of(1, 32).quality, 60);
    EXPECT_EQ(jpeg_level_of(1, 16).quality, 30);
    EXPECT_EQ(jpeg_level_of(2, 16).quality, 8);
    EXPECT_EQ(jpeg_level_of(0, 32).h_sampling, 1);
    EXPECT_EQ(jpeg_level_of(4, 32).quality, 5);
}

// ---------------------------------------------------------------------------

namespace {
int64_t g_wb_now = 1000;
int64_t wb_clock() { return g_wb_now; }

struct recording_whiteboard : whiteboard_driver_common {
    using whiteboard_driver_common::whiteboard_driver_common;
    void set_pointer_image(whiteboard_pointer*) override {}
    void update_geometry(const R&) override {}
    void begin_draw() override { log += "["; }
    void end_draw() override { log += "]"; }
    void clear() override { log += "C"; }
    void draw_pointer(const tovu_abi::Point& p) override { log += "P" + std::to_string(p.x); }
    void draw_line(const tovu_abi::Point& a, const tovu_abi::Point& b) override {
        log += "L" + std::to_string(a.x) + "-" + std::to_string(b.x);
    }
    void close_window() override {
        log += "x";
        window_shown = 0;
    }
    void open_window() override {
        log += "o";
        window_shown = 1;
    }
    void start_timer() override { log += "t"; }
    std::string log;
};
}  // namespace

TEST(Whiteboard, StrokesMarkersClearAndExpiry) {
    tovu::refc_obj<recording_whiteboard> w(new recording_whiteboard(0));
    w->clock = &wb_clock;
    w->pointer_event(1, {1, 0});
    w->pointer_event(1, {2, 0});
    w->pointer_event(1, {3, 0});
    EXPECT_EQ(w->log, "ot[L2-1][L3-2]");
    ASSERT_EQ(w->strokes.size(), 1u);
    EXPECT_EQ(w->strokes.front().points.size(), 3u);
    w->pointer_event(0x80, {9, 0});
    w->pointer_event(0x80, {10, 0});
    EXPECT_EQ(w->strokes.size(), 2u);
    w->pointer_event(1, {4, 0});
    EXPECT_EQ(w->strokes.size(), 3u);
    w->log.clear();
    g_wb_now += 11;
    w->pointer_event(1, {5, 0});
    w->expire();
    EXPECT_EQ(w->strokes.size(), 1u);
    EXPECT_EQ(w->log, "[L5-4][CL5-4]");
    w->log.clear();
    w->pointer_event(0x40, {0, 0});
    EXPECT_TRUE(w->strokes.empty());
    EXPECT_EQ(w->log, "x[C]");
    // A stroke stamped in the future also expires.
    w->pointer_event(1, {1, 0});
    g_wb_now -= 20;
    w->expire();
    EXPECT_TRUE(w->strokes.empty());
}

TEST(Whiteboard, FixedModeLatchesAndKeepsStrokes30s) {
    tovu::refc_obj<recording_whiteboard> w(new recording_whiteboard(1));
    w->clock = &wb_clock;
    w->select_tool(1);
    EXPECT_EQ(w->latched, 1);
    w->pointer_event(0, {7, 0});
    EXPECT_EQ(w->strokes.front().points.size(), 2u);
    g_wb_now += 20;
    w->expire();
    EXPECT_EQ(w->strokes.size(), 1u);
    g_wb_now += 11;
    w->expire();
    EXPECT_TRUE(w->strokes.empty());
    w->select_tool(0x41);
    EXPECT_EQ(w->window_shown, 0);
}

namespace {

// Framework threads started while counting is on.
std::atomic<int> g_threads_started{0};
int counting_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
    ++g_threads_started;
    return pthread_create(t, a, f, arg);
}

// Opens once the encoder's stop has given up its driver and transport.
struct closing_transport : vexa_test::encoder_transport {
    void close() override {
        encoder_transport::close();
        stopped.open();
    }
    velmora_test::gate stopped;
};

}  // namespace

// A viewer waiting on a still screen: the encoder looks again every poll on
// its own codec thread and the framework clock, and no poll starts a thread.
TEST(EncoderIdle, PollsOnAStillScreenStartNoThread) {
    tovu::refc_obj<synthetic_driver> desk(new synthetic_driver(64, 48, 7));
    synthetic_driver::install(desk);
    std::mutex m;
    std::condition_variable cv;
    int grabs = 0;
    desk->on_grab = [&] {
        std::lock_guard<std::mutex> l(m);
        ++grabs;
        cv.notify_all();
    };
    auto grabs_reach = [&](int n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return grabs >= n; });
    };
    tovu::refc_obj<closing_transport> et(new closing_transport);
    tovu::refc_obj<encoder> enc(new encoder(et.get()));
    enc->set_settings(share_session::defaults());
    enc->start();
    const std::string whole = bytes_of([](stream_out& o) {
        o.write_u8(3);
        o.write_u8(0);
        o.write_rect(R{0, 0, 64, 48});
    });
    std::string incremental = whole;
    incremental[1] = 1;
    enc->received(netbuf::from_string(client_hello() + whole));
    // The whole screen goes out with the first grab; the request after it
    // then waits, polled, for a change that never comes.
    ASSERT_TRUE(grabs_reach(1));
    enc->received(netbuf::from_string(incremental));
    ASSERT_TRUE(grabs_reach(3));
    int from;
    {
        std::lock_guard<std::mutex> l(m);
        from = grabs;
    }
    tovu::set_thread_create_for_test(&counting_create);
    const bool polled = grabs_reach(from + 10);
    tovu::set_thread_create_for_test(nullptr);
    ASSERT_TRUE(polled);
    EXPECT_EQ(g_threads_started.load(), 0);
    enc->stop();
    et->stopped.wait();
    enc.reset();
    desk->on_grab = nullptr;
    synthetic_driver::uninstall();
}
