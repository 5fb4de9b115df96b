/*
 * Plays the server's side of a remote desktop connection to the decoder and checks the frame it
 * draws, the bytes it sends back and the state it ends in. A test builds a byte stream with
 * server_stream, compressing ZRLE tiles through one running deflate stream, and feeds it to a
 * session, whole or in small pieces. The session's executor runs work at once, so results can be
 * checked right after each call; tests that need work to pile up use manual_executor instead.
 * Quality matters to the order of calls: unless a 32-bit preset is chosen or the stream announces
 * a format itself, the first request batch switches the decoder to 8-bit pixels.
 */
#include "plugins/desktop/vexa/decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "plugins/desktop/vexa/client_messages.h"
#include "plugins/desktop/vexa/tests/decoder_support.h"
#include "plugins/desktop/vexa/tests/jpeg_support.h"
#include "plugins/desktop/vexa/jpeg_tile.h"
#include "plugins/desktop/vexa/encoding_ids.h"
#include "tovu-rpt/tests/test_support.h"

using namespace vexa;
using vexa_test::memory_frame_ifc;
using vexa_test::server_stream;
using vexa_test::test_transport;
using velmora_test::hex;
using R = tovu_abi::Rect;

namespace {

// Built during static initialisation, so it exists before the first test runs.
const velmora_test::netbuf_start g_start;

// One connection under test. The members are destroyed in reverse order, so the reference to the
// decoder goes before the one to the transport it was given.
struct session {
    explicit session(tovu::executor ex = tovu::executor::immediate)
        : t(new test_transport), d(new decoder(t.get(), ex)) {}
    // The decoder is told to stop while the session still holds both references, so whatever it
    // reports on stopping finds its transport.
    ~session() {
        if (d)
            d->stop();
    }
    // A piece of 0 sends everything in one buffer. With empty input the piece stays 0, but the
    // loop body is then never entered, so it cannot spin.
    void feed(const std::string& bytes, size_t piece = 0) {
        if (!piece)
            piece = bytes.size();
        for (size_t i = 0; i < bytes.size(); i += piece)
            d->received(netbuf::from_string(bytes.substr(i, piece)));
    }
    memory_frame_ifc& frame(int i = 0) { return *t->frames[i]; }
    tovu::refc_obj<test_transport> t;
    tovu::refc_obj<decoder> d;
};

// A deflate stream continued across rectangles, as a server keeps one.
struct deflater {
    deflater() {
        memset(&z, 0, sizeof z);
        deflateInit(&z, 6);
    }
    ~deflater() { deflateEnd(&z); }
    // Compresses the input as the next part of the running stream. The sync flush brings out all
    // pending output up to a byte boundary without ending the stream, so the receiver can decode
    // this block now and later blocks may still refer back to it.
    std::string block(const std::string& in) {
        // Input that does not compress grows a little, so the buffer has 1024 bytes to spare; the
        // unused tail is cut off below.
        std::string out(in.size() + 1024, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = uInt(in.size());
        z.next_out = reinterpret_cast<Bytef*>(&out[0]);
        z.avail_out = uInt(out.size());
        deflate(&z, Z_SYNC_FLUSH);
        out.resize(out.size() - z.avail_out);
        return out;
    }
    z_stream z;
};

std::string cpixel(uint32_t rgb) {  // 3-byte CPIXEL of the default format
    // Low byte first: 0x112233 becomes 33 22 11, that is blue, green, red.
    return std::string{char(rgb & 0xFF), char(rgb >> 8 & 0xFF), char(rgb >> 16 & 0xFF)};
}

// An update of Raw, CopyRect and ZRLE tiles of every kind, over a 3.8 or a
// compact 3.9 connection.
std::string scripted_stream(bool compact, deflater& z) {
    server_stream s;
    s.handshake(compact ? 9 : 8, 130, 70, PixelFormat(), "scripted");
    s.update(3, compact);
    // Raw 16 x 8 gradient at (2, 3).
    s.out.write_rect_header(R{2, 3, 16, 8}, enc_raw);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            // The fourth byte is padding. It is set to 0x77 so that a decoder copying it would
            // show up as a wrong top byte in the frame.
            uint8_t px[4] = {uint8_t(x * 16), uint8_t(y * 30), uint8_t(x + y), 0x77};
            s.out.write_bytes(px, 4);
        }
    // Copy of it to (40, 40).
    s.out.write_rect_header(R{40, 40, 16, 8}, enc_copy_rect);
    // A CopyRect body is just the source corner; the size comes from the rectangle header.
    s.out.write_point(tovu_abi::Point{2, 3});
    // ZRLE 130 x 20 at (0, 50): tiles 64, 64, 2 wide.
    std::string tiles;
    tiles += char(1) + cpixel(0x112233);                     // solid
    // Palette entry 0 is red and entry 1 green. At 1 bit a pixel, a row of 64 takes 8 bytes.
    tiles += char(2) + cpixel(0xFF0000) + cpixel(0x00FF00);  // packed palette, 1 bit
    for (int y = 0; y < 20; ++y)
        tiles += std::string(8, char(y & 1 ? 0xAA : 0x55));
    tiles += char(128);  // plain RLE over the 2 x 20 tile: 38 + 2
    // A run length byte holds the length less one: 37 stands for 38 pixels and 1 for 2, which
    // together fill the 40 pixels of the tile.
    tiles += cpixel(0x0000FF) + char(37) + cpixel(0xFFFFFF) + char(1);
    std::string block = z.block(tiles);
    s.out.write_rect_header(R{0, 50, 130, 20}, enc_zrle);
    s.out.write_u32(uint32_t(block.size()));
    s.out.write_bytes(block.data(), block.size());
    // A second update: ZRLE with a palette RLE tile, continuing the stream.
    s.update(1, compact);
    std::string t2;
    std::string b2;
    // 4 x 4 tile: 11 + 1 + 4 = 16 pixels.
    t2 = std::string(1, char(128 + 3)) + cpixel(0x010203) + cpixel(0x040506) + cpixel(0x070809) + char(0x80 | 1) +
         char(10) + char(2) + char(0x80 | 0) + char(3);
    b2 = z.block(t2);
    s.out.write_rect_header(R{100, 0, 4, 4}, enc_zrle);
    s.out.write_u32(uint32_t(b2.size()));
    s.out.write_bytes(b2.data(), b2.size());
    return s.bytes();
}

// Neither coordinate is checked, so they must lie inside the frame. Pixels read as 0xAARRGGBB.
uint32_t px_at(memory_frame_ifc& f, int x, int y) { return f.px[size_t(y) * f.width + x]; }

// Feeds s the server's side of a version 3.<minor> start for a width x
// height desktop named name.
void start(session& s, int width, int height, const std::string& name, int minor = 8) {
    server_stream ss;
    ss.handshake(minor, width, height, PixelFormat(), name);
    s.feed(ss.bytes());
}

}  // namespace

TEST(Decoder, VersionAgreement) {
    // An answer is expected only when the version is accepted; 4.1 is answered with 3.9, while 3.6
    // and a line that does not parse close the connection with nothing sent.
    struct {
        const char* line;
        const char* answer;
        int state;
    } cases[] = {
        {"RFB 003.008\n", "RFB 003.008\n", decoder::st_security_types},
        {"RFB 004.001\n", "RFB 003.009\n", decoder::st_security_types},
        {"RFB 003.007\n", "RFB 003.007\n", decoder::st_security_types},
        {"RFB 003.006\n", "", decoder::st_closed},
        {"RFB xyz.008\n", "", decoder::st_closed},
    };
    for (auto& c : cases) {
        session s;
        // Single bytes make the decoder gather the 12-byte line before it judges it.
        s.feed(c.line, 1);
        EXPECT_EQ(s.t->all_sent(), c.answer) << c.line;
        EXPECT_EQ(s.t->state, c.state) << c.line;
    }
    // Security lists: None among others is taken, a list without it is not.
    session a;
    // Two types are offered, 2 and 1, and the reply picks type 1 although it comes second.
    a.feed(std::string("RFB 003.008\n") + "\x02\x02\x01");
    EXPECT_EQ(a.t->all_sent(), "RFB 003.008\n\x01");
    session b;
    b.feed(std::string("RFB 003.008\n") + "\x01\x02");
    EXPECT_EQ(b.t->state, decoder::st_closed);
    session c;
    // None is offered and taken, but the security result that follows is 1, not 0, which means
    // failure. The explicit length keeps the zero bytes in the string.
    c.feed(std::string("RFB 003.008\n\x01\x01") + std::string("\0\0\0\1", 4));
    EXPECT_EQ(c.t->state, decoder::st_closed);
}

TEST(Decoder, Rfb37WithNoneReadsNoSecurityResult) {
    session s;
    start(s, 32, 16, "three-seven", 7);
    EXPECT_EQ(s.t->state, decoder::st_message);
    // Had the decoder waited for a security result, it would have swallowed four bytes of what
    // follows, and the name would not come out right.
    EXPECT_EQ(s.t->name, "three-seven");
    std::string sent = s.t->all_sent();
    // Version, type 1, shared flag, then the first request batch.
    EXPECT_EQ(sent.substr(0, 14), std::string("RFB 003.007\n\x01\x01"));
}

TEST(Decoder, ScriptedStreamWholeAndByteByByte) {
    for (bool compact : {false, true}) {
        // Each deflater carries the state of its stream, so building the script twice takes two.
        // The comparison below shows that the same script gives the same bytes.
        deflater z1, z2;
        const std::string stream = scripted_stream(compact, z1);
        ASSERT_EQ(stream, scripted_stream(compact, z2));
        session whole, bytewise;
        // The server's own format is the one asked for.
        whole.d->set_quality("ZRLE_24");
        bytewise.d->set_quality("ZRLE_24");
        whole.feed(stream);
        bytewise.feed(stream, 1);
        ASSERT_EQ(whole.t->state, decoder::st_message) << compact;
        ASSERT_EQ(bytewise.t->state, decoder::st_message) << compact;
        memory_frame_ifc& f = whole.frame();
        EXPECT_EQ(f.px, bytewise.frame().px);
        // The replies must not depend on how the input was cut up either, so the bytes sent are
        // compared as well as the pixels.
        EXPECT_EQ(whole.t->all_sent(), bytewise.t->all_sent());
        // Pieces that end inside a step leave bytes held over, which the
        // next piece joins; pieces that end on a step parse where they lie.
        for (size_t piece : {7, 300}) {
            session pieces;
            pieces.d->set_quality("ZRLE_24");
            pieces.feed(stream, piece);
            EXPECT_EQ(f.px, pieces.frame().px) << piece;
            EXPECT_EQ(whole.t->all_sent(), pieces.t->all_sent()) << piece;
        }
        // Raw pixel (x=3, y=1 of the rectangle): blue x*16, green y*30, red x+y.
        EXPECT_EQ(px_at(f, 5, 4), 0xFF000000u | 4 << 16 | 30 << 8 | 48);
        // The copy moved (2, 3) to (40, 40), so (43, 41) and (5, 4) are the same spot of the
        // rectangle.
        EXPECT_EQ(px_at(f, 43, 41), px_at(f, 5, 4));  // copied
        EXPECT_EQ(px_at(f, 10, 60), 0xFF112233u);     // solid tile
        // Rows of 0x55 and 0xAA, most significant bit first.
        EXPECT_EQ(px_at(f, 64, 50), 0xFFFF0000u);
        EXPECT_EQ(px_at(f, 65, 50), 0xFF00FF00u);
        EXPECT_EQ(px_at(f, 64, 51), 0xFF00FF00u);
        EXPECT_EQ(px_at(f, 128, 50), 0xFF0000FFu);
        EXPECT_EQ(px_at(f, 129, 68), 0xFF0000FFu);  // pixel 37 of the run of 38
        // Row 19 of a tile 2 wide starts at pixel 38, the first one after the run of 38.
        EXPECT_EQ(px_at(f, 128, 69), 0xFFFFFFFFu);
        EXPECT_EQ(px_at(f, 100, 0), 0xFF040506u);
        // Row 2, column 2 of the 4 x 4 tile is pixel 10 counting from 0, the last of the run of
        // 11.
        EXPECT_EQ(px_at(f, 102, 2), 0xFF040506u);
        EXPECT_EQ(px_at(f, 103, 2), 0xFF070809u);  // the 12th pixel
        EXPECT_EQ(px_at(f, 103, 3), 0xFF010203u);
        // One present for each update, not for each rectangle: the first update holds three.
        EXPECT_EQ(f.presents, 2);
        EXPECT_EQ(bytewise.frame().presents, 2);
    }
}

TEST(Decoder, PixelConversionRules) {
    struct {
        PixelFormat pf;
        std::string bytes;
        uint32_t want;
    } cases[3];
    PixelFormat le16;
    // Five bits of red at the top, six of green and five of blue at the bottom.
    le16.bpp = 16, le16.depth = 16, le16.red_max = 31, le16.red_shift = 11, le16.green_max = 63,
    le16.green_shift = 5, le16.blue_max = 31, le16.blue_shift = 0;
    le16.derive();
    PixelFormat be16 = le16;
    be16.big_endian = true;
    PixelFormat tc8;
    tc8.bpp = 8, tc8.depth = 6, tc8.red_max = 3, tc8.red_shift = 4, tc8.green_max = 3, tc8.green_shift = 2,
    tc8.blue_max = 3, tc8.blue_shift = 0;
    tc8.derive();
    struct conv {
        PixelFormat pf;
        std::string bytes;
        uint32_t want;
    } table[] = {
        {le16, std::string("\x1f\x00", 2), 0xFF0000FF}, {le16, std::string("\x00\xf8", 2), 0xFFFF0000},
        {be16, std::string("\xf8\x00", 2), 0xFFFF0000}, {tc8, "\x3f", 0xFFFFFFFF},
        {tc8, "\x15", 0xFF555555},                      {PixelFormat(), "\x10\x20\x30\x40", 0xFF302010},
    };
    (void)cases;
    for (auto& c : table) {
        session s;
        server_stream ss;
        ss.handshake(8, 4, 4, PixelFormat(), "x");
        ss.update(2, false);
        // The format travels as a rectangle of its own with no area, and holds from the next
        // rectangle on, in the same update.
        ss.out.write_rect_header(R{0, 0, 0, 0}, enc_pixel_format);
        write_pixel_format(ss.out, c.pf);
        ss.out.write_rect_header(R{1, 1, 1, 1}, enc_raw);
        ss.out.write_bytes(c.bytes.data(), c.bytes.size());
        // No quality is set here: the format sent in the stream decides how the raw bytes are
        // read.
        s.feed(ss.bytes());
        ASSERT_EQ(s.t->state, decoder::st_message);
        EXPECT_EQ(px_at(s.frame(), 1, 1), c.want) << hex(c.bytes);
    }
}

// Raw rows reach the frame in slices of 16384 / width rows however the bytes
// arrive: pieces that end inside a row, or inside a pixel, change neither the
// pixels nor the slices.
TEST(Decoder, RawSlicesDoNotDependOnHowTheBytesArrive) {
    PixelFormat le16;
    le16.bpp = 16, le16.depth = 16, le16.red_max = 31, le16.red_shift = 11, le16.green_max = 63,
    le16.green_shift = 5, le16.blue_max = 31, le16.blue_shift = 0;
    le16.derive();
    // The number of rows in a slice depends on the width, not on the bytes in a pixel: 1000 wide
    // gives 16 rows in either format. At 3 wide a slice could hold 5461 rows, so all 5 go in one.
    struct {
        PixelFormat pf;
        int width, height, slices;
    } table[] = {
        {PixelFormat(), 1000, 20, 2},  // 16 rows, then the 4 left
        {PixelFormat(), 16384, 2, 2},  // a row per slice
        {le16, 1000, 20, 2},
        {le16, 3, 5, 1},
    };
    for (const auto& c : table) {
        const int bpp = c.pf.bpp / 8;
        std::string pixels(size_t(c.width) * c.height * bpp, '\0');
        uint32_t seed = 12345;
        for (char& b : pixels) {
            // A linear congruential generator with a fixed seed gives the same pixels on every
            // run. Unsigned arithmetic wraps, and the byte is taken from bit 16 up because the
            // lowest bits repeat after short periods.
            seed = seed * 1103515245u + 12345u;
            b = char(seed >> 16);
        }
        server_stream ss;
        ss.handshake(8, c.width, c.height, PixelFormat(), "x");
        ss.update(2, false);
        ss.out.write_rect_header(R{0, 0, 0, 0}, enc_pixel_format);
        write_pixel_format(ss.out, c.pf);
        ss.out.write_rect_header(R{0, 0, c.width, c.height}, enc_raw);
        ss.out.write_bytes(pixels.data(), pixels.size());
        const std::string stream = ss.bytes();
        // 0 feeds the stream whole. 333 and 7 are odd, so pieces end inside pixels of 2 and of 4
        // bytes; 1024 is shorter than a row of 1000 pixels in either format.
        for (size_t piece : {size_t(0), size_t(1024), size_t(333), size_t(7)}) {
            session s;
            s.feed(stream, piece);
            ASSERT_EQ(s.t->state, decoder::st_message) << c.width << " " << piece;
            memory_frame_ifc& f = s.frame();
            EXPECT_EQ(f.image_rects, c.slices) << c.width << " " << piece;
            // Stops the loop at the first wrong pixel, so that a single fault does not print
            // thousands of lines.
            bool same = true;
            for (int i = 0; i < c.width * c.height && same; ++i) {
                const uint8_t* p = reinterpret_cast<const uint8_t*>(&pixels[size_t(i) * bpp]);
                uint32_t want;
                if (bpp == 4) {
                    want = 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
                } else {
                    const uint32_t v = uint32_t(p[1]) << 8 | p[0];
                    const uint32_t r = v >> 11 & 31, g = v >> 5 & 63, b = v & 31;
                    // The top bits fill the low ones, so full strength stays full: 31 gives 248 +
                    // 7 = 255 and 63 gives 252 + 3 = 255.
                    want = 0xFF000000u | (r * 8 + r / 4) << 16 | (g * 4 + g / 16) << 8 | (b * 8 + b / 4);
                }
                same = f.px[size_t(i)] == want;
                EXPECT_EQ(f.px[size_t(i)], want) << c.width << " " << piece << " pixel " << i;
            }
            EXPECT_EQ(f.presents, 1) << c.width << " " << piece;
        }
    }
}

// A ZRLE pixel, compressed or not, is drawn as the same pixel sent Raw, in
// every layout of the pixel format: raw, packed palette and palette RLE tiles.
TEST(Decoder, ZrlePixelsMatchRawPixelsInEveryFormat) {
    // All three colours share one maximum, so the 16-bit formats here have 5 bits of green and
    // leave the top of the field unused.
    auto format = [](int bpp, bool be, int r_shift, int g_shift, int b_shift, int max) {
        PixelFormat pf;
        pf.bpp = bpp, pf.depth = bpp == 32 ? 24 : bpp, pf.big_endian = be;
        pf.red_max = pf.green_max = pf.blue_max = uint32_t(max);
        pf.red_shift = r_shift, pf.green_shift = g_shift, pf.blue_shift = b_shift;
        pf.derive();
        return pf;
    };
    // Three 10-bit colours use 30 bits and fit in neither the low nor the high three bytes, so
    // that row keeps its compressed pixels at four bytes.
    struct {
        const char* name;
        PixelFormat pf;
    } table[] = {
        {"32 little-endian, colours low", format(32, false, 16, 8, 0, 255)},
        {"32 big-endian, colours low", format(32, true, 16, 8, 0, 255)},
        {"32 little-endian, colours high", format(32, false, 24, 16, 8, 255)},
        {"32 big-endian, colours high", format(32, true, 24, 16, 8, 255)},
        {"32 with a colour in every byte", format(32, false, 20, 10, 0, 1023)},
        {"16 little-endian", format(16, false, 11, 5, 0, 31)},
        {"16 big-endian", format(16, true, 11, 5, 0, 31)},
        {"8 true colour", format(8, false, 4, 2, 0, 3)},
    };
    for (auto& c : table) {
        const PixelFormat& pf = c.pf;
        const int bytes = pf.bpp / 8;
        // Four distinct pixels of the format, as full pixels in its byte order.
        std::vector<std::string> full;
        for (uint32_t k = 1; k <= 4; ++k) {
            // The multipliers keep the four pixels distinct even with a maximum of 3, where red
            // runs through 1, 2, 3, 0. Blue counts down while the others count up, so swapped
            // colours would show.
            const uint32_t v = (k * 0x5 & pf.red_max) << pf.red_shift | (k * 0x3 & pf.green_max) << pf.green_shift |
                               ((5 - k) * 0x9 & pf.blue_max) << pf.blue_shift;
            std::string b;
            for (int i = 0; i < bytes; ++i)
                b += char(pf.big_endian ? v >> (8 * (bytes - 1 - i)) : v >> (8 * i));
            full.push_back(b);
        }
        // A CPIXEL is three bytes where every colour fits in the low or in the
        // high three bytes of a 32-bit pixel: those bytes, in stream order.
        const bool low = (pf.red_max << pf.red_shift | pf.green_max << pf.green_shift |
                          pf.blue_max << pf.blue_shift) < (1u << 24);
        // The low byte is unused if every colour starts at bit 8 or above.
        const bool high = pf.red_shift >= 8 && pf.green_shift >= 8 && pf.blue_shift >= 8;
        auto cpix = [&](const std::string& b) {
            if (bytes != 4 || (!low && !high))
                return b;
            // The three low bytes come first in little-endian order and last in big-endian order;
            // for the three high bytes it is the other way round. So the first three are taken
            // when exactly one of low and big_endian holds.
            return low != pf.big_endian ? b.substr(0, 3) : b.substr(1, 3);
        };
        // The type bytes: 0 for raw pixels, 4 for a packed palette of four and 132 for a
        // run-length palette of four.
        std::string raw_tile(1, '\0'), packed(1, char(4)), palette_rle(1, char(128 + 4));
        for (const std::string& b : full) {
            raw_tile += cpix(b);
            packed += cpix(b);
            palette_rle += cpix(b);
        }
        // 0x1B is 00 01 10 11, one pair of bits for each of the four pixels.
        packed += char(0x1B);  // indices 0, 1, 2, 3 at 2 bits
        palette_rle += std::string{char(0x80 | 0), char(1), char(1), char(3)};  // 0 twice, 1, 3
        deflater z;
        session s;
        server_stream ss;
        ss.handshake(8, 4, 4, PixelFormat(), "formats");
        // The five rectangles are the format, the raw row that serves as reference, and one ZRLE
        // row for each kind of tile.
        ss.update(5, false);
        ss.out.write_rect_header(R{0, 0, 0, 0}, enc_pixel_format);
        write_pixel_format(ss.out, pf);
        ss.out.write_rect_header(R{0, 0, 4, 1}, enc_raw);
        for (const std::string& b : full)
            ss.out.write_bytes(b.data(), b.size());
        int y = 1;
        // The three tiles pass through one deflater, since the decoder inflates all ZRLE
        // rectangles of a connection as one stream.
        for (const std::string* tile : {&raw_tile, &packed, &palette_rle}) {
            const std::string block = z.block(*tile);
            ss.out.write_rect_header(R{0, y++, 4, 1}, enc_zrle);
            ss.out.write_u32(uint32_t(block.size()));
            ss.out.write_bytes(block.data(), block.size());
        }
        s.feed(ss.bytes());
        ASSERT_EQ(s.t->state, decoder::st_message) << c.name;
        // The palette entry behind each pixel of the run-length row. Entry 2 is in the palette but
        // never drawn.
        const int rle_index[4] = {0, 0, 1, 3};
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(px_at(s.frame(), x, 1), px_at(s.frame(), x, 0)) << c.name << " raw tile " << x;
            EXPECT_EQ(px_at(s.frame(), x, 2), px_at(s.frame(), x, 0)) << c.name << " packed palette " << x;
            EXPECT_EQ(px_at(s.frame(), x, 3), px_at(s.frame(), rle_index[x], 0)) << c.name << " palette RLE " << x;
        }
    }
}

TEST(Decoder, ColourMapUsesTheHighByte) {
    PixelFormat cm;
    cm.bpp = 8, cm.depth = 8, cm.true_colour = false;
    session s;
    s.d->set_quality("ZRLE_8");
    server_stream ss;
    ss.handshake(8, 8, 8, cm, "map");
    // Entries 250 and 251, each with 16 bits a colour. The low byte is dropped, so 0x1234 becomes
    // 0x12 and 0x00FF becomes 0.
    write_colour_map_entries(ss.out, 250, {{0x1234, 0xFF00, 0x00FF}, {0x8001, 0x4000, 0x0100}}, false);
    ss.update(1, false);
    ss.out.write_rect_header(R{0, 0, 2, 1}, enc_raw);
    // One byte a pixel: 0xfa and 0xfb are the entries 250 and 251 just set.
    ss.out.write_bytes("\xfa\xfb", 2);
    s.feed(ss.bytes());
    EXPECT_EQ(px_at(s.frame(), 0, 0), 0xFF12FF00u);
    EXPECT_EQ(px_at(s.frame(), 1, 0), 0xFF804001u);
    // Entries running past 255 end the connection.
    server_stream bad;
    bad.out.write_u8(1);
    bad.out.write_u8(0);
    // Seven entries from 250 on would reach 256, one past the end of the map. The count alone must
    // close the connection, as no colours follow.
    bad.out.write_u16(250);
    bad.out.write_u16(7);
    s.feed(bad.bytes());
    EXPECT_EQ(s.t->state, decoder::st_closed);
}

// Peer input that would read or write outside a buffer ends the connection.
TEST(Decoder, PeerFaultsEndTheConnection) {
    // Each case starts from a complete handshake, so the fault is met in normal running, except
    // where the format in the handshake is itself the fault.
    auto after_init = [](int w, int h, const PixelFormat& pf = PixelFormat()) {
        server_stream ss;
        ss.handshake(8, w, h, pf, "faults");
        return ss;
    };
    // One update holding one rectangle header; the case adds the body.
    auto rect = [&](R r, int32_t encoding) {
        server_stream s = after_init(32, 32);
        s.update(1, false);
        s.out.write_rect_header(r, encoding);
        return s;
    };
    auto zrle_tile = [&](const std::string& tile) {
        // Every case runs in a session of its own, so its ZRLE data must start a new stream.
        deflater z;
        const std::string b = z.block(tile);
        server_stream s = rect(R{0, 0, 4, 4}, enc_zrle);
        s.out.write_u32(uint32_t(b.size()));
        s.out.write_bytes(b.data(), b.size());
        return s.bytes();
    };
    server_stream copy = rect(R{0, 0, 8, 8}, enc_copy_rect);
    // A source 8 wide at x = 30 reaches 38 in a frame 32 wide. The target itself lies inside.
    copy.out.write_point(tovu_abi::Point{30, 0});
    server_stream cut_text = after_init(32, 32);
    cut_text.out.write_u8(3);
    cut_text.out.write_bytes("\0\0\0", 3);
    // No text follows: the announced length has to be refused before anything is gathered or
    // allocated for it.
    cut_text.out.write_u32_plain(0x7FFFFFFF);
    PixelFormat zero;
    // With a maximum of 0 a colour could not be scaled to 0 to 255 without dividing by zero.
    zero.red_max = 0;
    server_stream unknown = after_init(32, 32);
    unknown.out.write_u8(7);
    // What the case sends, and the check that must end the connection.
    struct fault {
        std::string name, bytes, reason;
    };
    // The expected reason tells which check fired, not merely that one did. In the run case the
    // two 255s already add up to 510 in a tile of 16 pixels, so the run is refused although the
    // byte that would end it never comes.
    const fault cases[] = {
        {"copy source outside", copy.bytes(), "invalid update sizes"},
        {"raw outside", rect(R{30, 0, 8, 8}, enc_raw).bytes(), "invalid update sizes"},
        {"palette index past the palette",
         zrle_tile(std::string(1, char(128 + 2)) + cpixel(1) + cpixel(2) + char(0x80 | 5) + char(100)),
         "invalid palette index"},
        {"run past the tile", zrle_tile(std::string(1, char(128)) + cpixel(1) + char(255) + char(255)),
         "ZRLE run past its tile"},
        {"ZRLE data ending early", zrle_tile(std::string(1, '\0') + cpixel(7)), "ZRLE data ends early"},  // raw tile cut short
        {"cursor too large", rect(R{0, 0, 4000, 4000}, enc_cursor).bytes(), "invalid cursor size"},
        {"cut text too long", cut_text.bytes(), "string too long"},
        {"zero colour max", after_init(32, 32, zero).bytes(), "invalid pixel format"},
        {"desktop too large", rect(R{0, 0, 32000, 32000}, enc_desktop_size).bytes(), "invalid framebuffer size"},
        {"back buffer index", rect(R{2, 0, 0, 1}, enc_back_buffer).bytes(), "unsupported backbuffer idx"},
        {"unknown message", unknown.bytes(), "unknown message"},
        {"unsupported encoding", rect(R{0, 0, 1, 1}, enc_xcursor).bytes(), "unsupported encoding type"},
    };
    for (const fault& c : cases) {
        // A fresh capture for each case, so that a reason logged by an earlier one cannot satisfy
        // this check.
        velmora_test::log_capture log;
        session s;
        s.feed(c.bytes);
        EXPECT_EQ(s.t->state, decoder::st_closed) << c.name;
        EXPECT_TRUE(s.t->closed) << c.name;
        EXPECT_TRUE(log.has(" exc:" + c.reason)) << c.name << "\n" << log.text();
        // Later bytes are dropped unread.
        s.feed(std::string(100, '\0'));
    }
}

TEST(Decoder, ADesktopTheHostHasNoFrameForEndsTheConnectionWithAMessage) {
    server_stream at_init;
    at_init.handshake(8, 2048, 1024, PixelFormat(), "large");
    server_stream resized;
    resized.handshake(8, 32, 32, PixelFormat(), "grows");
    resized.update(1, false);
    resized.out.write_rect_header(R{0, 0, 4000, 3000}, enc_desktop_size);
    const struct {
        std::string name, bytes, size;
    } cases[] = {{"at ServerInit", at_init.bytes(), "2048x1024"}, {"on DesktopSize", resized.bytes(), "4000x3000"}};
    for (const auto& c : cases) {
        session s;
        // 1048576 pixels, which both desktops exceed: 2048 x 1024 is 2097152 and 4000 x 3000 is
        // 12000000.
        s.t->max_frame_pixels = 1 << 20;
        s.feed(c.bytes);
        EXPECT_EQ(s.t->state, decoder::st_closed) << c.name;
        EXPECT_TRUE(s.t->closed) << c.name;
        // Exactly one message: closing the connection must not repeat it.
        ASSERT_EQ(s.t->messages.size(), 1u) << c.name;
        EXPECT_EQ(s.t->messages[0],
                  "The remote desktop (" + c.size + ") cannot be shown: no frame of that size could be made.");
    }
    // Below the host's limit the same desktop is shown.
    session s;
    // Exactly the size of the desktop, so the limit itself still counts as allowed.
    s.t->max_frame_pixels = 2048 * 1024;
    s.feed(at_init.bytes());
    EXPECT_EQ(s.t->state, decoder::st_message);
    EXPECT_TRUE(s.t->messages.empty());
}

TEST(Decoder, RequestBatchForAPreset) {
    session s;
    start(s, 64, 32, "batch");
    // Drops the handshake and the first batch, which leaves the batch for the new preset alone in
    // the list.
    s.t->sent.clear();
    s.d->set_quality("ZRLE_24");
    s.d->request_update(true);
    ASSERT_EQ(s.t->sent.size(), 1u);
    const std::string& b = s.t->sent[0];
    // A pixel format message of 20 bytes, an encoding list of 4 bytes and 13 entries of 4, and an
    // update request of 10 go out as one buffer of 86 bytes.
    ASSERT_EQ(b.size(), 20u + 4 + 13 * 4 + 10);
    // Message type 0 and three padding bytes, then 32 bits a pixel, depth 24, little-endian, true
    // colour, three maxima of 255, shifts 16, 8 and 0, and padding.
    EXPECT_EQ(hex(b.substr(0, 20)), "00000000" "2018000100ff00ff00ff100800000000");
    EXPECT_EQ(uint8_t(b[20]), 2);
    // The last two of the thirteen entries.
    EXPECT_EQ(hex(b.substr(20 + 4 + 11 * 4, 8)), "0000001000000013");
    // The incremental flag is 0 although the call passed true: after a format change the whole
    // frame is asked for again, here 0x40 by 0x20, that is 64 x 32.
    EXPECT_EQ(hex(b.substr(76)), "03" "00" "0000" "0000" "0040" "0020");
    EXPECT_EQ(s.d->pixel_format().bpp, 32);

    // Nothing pending: a plain incremental request; an unknown preset
    // changes nothing; a request area outside the frame asks for 1 x 1.
    s.t->sent.clear();
    s.d->set_quality("unknown");
    s.d->request_update(true);
    ASSERT_EQ(s.t->sent.size(), 1u);
    EXPECT_EQ(hex(s.t->sent[0]), "03010000000000400020");
    s.t->sent.clear();
    s.d->set_request_rect(R{500, 500, 10, 10});
    s.d->request_update(true);
    // The 1 x 1 area keeps the request going, so the connection does not stall while the wanted
    // area lies outside the frame.
    EXPECT_EQ(hex(s.t->sent[0]), "03010000000000010001");
}

TEST(Decoder, EarlyPixelFormatSwitchIsRecorded) {
    session s;
    start(s, 16, 16, "rec");
    // The first batch switched to "high_speed" (8-bit colour map) at once,
    // and a recording sees the switch in-band.
    EXPECT_EQ(s.d->pixel_format().bpp, 8);
    ASSERT_EQ(s.t->recorded.size(), 1u);
    // An update header of 4 bytes, a rectangle header of 12 and a pixel format of 16.
    EXPECT_EQ(s.t->recorded[0].size(), 32u);
    // An update with one rectangle, whose header has position and size 0 and ends in the encoding
    // number of a format change.
    EXPECT_EQ(hex(s.t->recorded[0].substr(0, 16)), "000000010000000000000000ffffff51");
}

TEST(Decoder, FramesOutstandingPaceTheRequests) {
    session s;
    start(s, 16, 16, "pace");
    s.d->set_quality("ZRLE_24");
    // Sends the batch for the new preset now, so the decoder reads the 4-byte pixels below as
    // such.
    s.d->request_update(false);
    for (int i = 0; i < 3; ++i) {
        server_stream u;
        u.update(1, false);
        u.out.write_rect_header(R{0, 0, 1, 1}, enc_raw);
        u.out.write_bytes("\1\2\3\4", 4);
        s.feed(u.bytes());
    }
    EXPECT_EQ(s.frame().presents, 3);
    // Presented frames count as outstanding until the host has rendered them, and nothing has been
    // rendered yet.
    EXPECT_EQ(s.d->frames_outstanding(), 3);
    s.t->sent.clear();
    ASSERT_TRUE(s.frame().render_one());  // 3 -> 2: no request yet
    EXPECT_TRUE(s.t->sent.empty());
    ASSERT_TRUE(s.frame().render_one());  // 2 -> 1: the next request
    ASSERT_EQ(s.t->sent.size(), 1u);
    EXPECT_EQ(uint8_t(s.t->sent[0][0]), msg_update_request);
    // Just the incremental bit is compared; the other bits of the byte are left open.
    EXPECT_EQ(uint8_t(s.t->sent[0][1]) & 1, 1);
    // Hidden views hold the request until they show again.
    s.d->set_visible(false);
    s.t->sent.clear();
    // This brings the count from 1 to 0, which would set off a request if the view were showing.
    ASSERT_TRUE(s.frame().render_one());
    EXPECT_TRUE(s.t->sent.empty());
    s.d->set_visible(true);
    EXPECT_EQ(s.t->sent.size(), 1u);
}

namespace {
// Since wake() does nothing, tasks stay queued until the test calls execute_tasks(). That gives
// the test control over how far behind the decoder is.
struct manual_executor : tovu::piggyback_executor {
    void wake() override {}
};
}  // namespace

TEST(Decoder, PointerMovesCoalesceWhenBehind) {
    manual_executor ex;
    tovu::refc_obj<test_transport> t(new test_transport);
    {
        tovu::refc_obj<decoder> d(new decoder(t.get(), ex.get_executor()));
        server_stream ss;
        ss.handshake(8, 100, 100, PixelFormat(), "ptr");
        d->received(netbuf::from_string(ss.bytes()));
        // The handshake has to be parsed first: the pointer events below are checked against the
        // size of the frame.
        ex.execute_tasks();
        t->sent.clear();
        for (int i = 0; i < 6; ++i)
            d->pointer(tovu_abi::Point{i, i}, 0);
        // The button goes from 0 to 1 here and back to 0 two events later, so both of those are
        // sent however long the queue is.
        d->pointer(tovu_abi::Point{50, 50}, 1);  // a button change always goes out
        // A coordinate equal to the width, 100, is still accepted below, but 101 is not, and the
        // event is dropped.
        d->pointer(tovu_abi::Point{101, 0}, 1);  // outside the frame
        d->pointer(tovu_abi::Point{100, 100}, 0);
        ex.execute_tasks();
        std::string all = t->all_sent();
        // A pointer event is 6 bytes: type 5, the button mask, then x and y of two bytes each.
        ASSERT_EQ(all.size() % 6, 0u);
        std::vector<std::string> events;
        for (size_t i = 0; i < all.size(); i += 6)
            events.push_back(hex(all.substr(i, 6)));
        // Nine events queued: a move goes out only with fewer than four
        // still behind it.
        EXPECT_EQ(events, (std::vector<std::string>{"050000050005", "050100320032", "050000640064"}));
        d->stop();
        // Stopping is queued work too. Without this run the transport would not yet be closed when
        // it is checked below.
        ex.execute_tasks();
    }
    EXPECT_TRUE(t->closed);
}

TEST(Decoder, SoftwareCursorOnOlderFramesAndLocalPointer) {
    // With frame version 3 the decoder paints the cursor into the pixels itself; with version 4
    // the host receives the shape and the pixels stay clean.
    for (int version : {3, 4}) {
        session s;
        s.t->frame_version = version;
        s.d->set_quality("ZRLE_24");
        server_stream ss;
        ss.handshake(8, 32, 32, PixelFormat(), "cursor");
        ss.update(2, false);
        ss.out.write_rect_header(R{0, 0, 32, 32}, enc_raw);
        for (int i = 0; i < 32 * 32; ++i)
            ss.out.write_bytes("\x10\x20\x30\x00", 4);
        // A 4 x 4 opaque red cursor, hot spot (1, 1), last column masked off.
        ss.out.write_rect_header(R{1, 1, 4, 4}, enc_cursor);
        for (int i = 0; i < 16; ++i)
            ss.out.write_bytes("\x00\x00\xff\x00", 4);
        // One mask byte a row, most significant bit first: 0xe0 keeps the first three columns and
        // hides the fourth.
        ss.out.write_bytes("\xe0\xe0\xe0\xe0", 4);
        s.feed(ss.bytes());
        memory_frame_ifc& f = s.frame();
        EXPECT_EQ(f.cursors, 1);
        EXPECT_EQ(f.cursor_size.width, 4);
        EXPECT_EQ(f.cursor_hot.x, 1);
        EXPECT_FALSE(f.local_pointer);
        const uint32_t under = 0xFF302010u;
        // With the hot spot on (0, 0) the shape starts at (-1, -1), so its first row and column
        // are cut off and its masked column 3 falls on x = 2.
        if (version == 3) {
            // Drawn at the pointer (0, 0): its lower-right 3 x 3 part.
            EXPECT_EQ(px_at(f, 0, 0), 0xFFFF0000u);
            EXPECT_EQ(px_at(f, 1, 2), 0xFFFF0000u);
            EXPECT_EQ(px_at(f, 2, 0), under);  // masked column
            EXPECT_EQ(px_at(f, 3, 3), under);
        } else {
            EXPECT_EQ(px_at(f, 0, 0), under);
        }
        s.d->pointer(tovu_abi::Point{10, 10}, 0);
        EXPECT_EQ(px_at(f, 0, 0), under);  // restored
        // The shape now starts at (9, 9), one pixel up and left of the pointer, so this is its
        // first pixel.
        EXPECT_EQ(px_at(f, 9, 9), version == 3 ? 0xFFFF0000u : under);
        // x = 40 is outside the 32-pixel frame: the cursor is taken off the picture and the local
        // pointer is shown instead.
        s.d->pointer(tovu_abi::Point{40, 0}, 0);
        EXPECT_EQ(px_at(f, 9, 9), under);
        EXPECT_TRUE(f.local_pointer);
        // The same shape again reaches the host once only.
        server_stream again;
        again.update(1, false);
        again.out.write_rect_header(R{1, 1, 4, 4}, enc_cursor);
        for (int i = 0; i < 16; ++i)
            again.out.write_bytes("\x00\x00\xff\x00", 4);
        again.out.write_bytes("\xe0\xe0\xe0\xe0", 4);
        // Remembered before the repeat, so the check does not depend on how many presents came
        // before.
        const int presents = f.presents;
        s.feed(again.bytes());
        EXPECT_EQ(f.cursors, 1);
        EXPECT_EQ(f.presents, presents);  // a repeated cursor alone presents nothing
    }
}

TEST(DecoderStats, WindowsAndPublishedFigures) {
    stats_window w;
    // A sample is a value and its time in milliseconds.
    w.add(10, 1000);
    w.add(30, 1500);
    EXPECT_EQ(w.sum, 40u);
    EXPECT_EQ(w.average, 20u);
    EXPECT_EQ(w.maximum, 30u);
    // At 2999 the first sample is 1999 ms old and still counts; the window drops samples once they
    // are 2000 ms old.
    w.expire(2999);
    EXPECT_EQ(w.sum, 40u);
    w.expire(3000);  // the first sample is 2000 ms old
    EXPECT_EQ(w.sum, 30u);
    EXPECT_EQ(w.average, 30u);
    // The second sample, from 1500, is now 2000 ms old too. An empty window reports 0 for all
    // three figures, so the average must not divide by the count.
    w.expire(3500);
    EXPECT_EQ(w.sum, 0u);
    EXPECT_EQ(w.maximum, 0u);
    EXPECT_EQ(w.average, 0u);
    // Unread, a window still holds only its last 2 s.
    stats_window unread;
    unread.add(100, 0);
    // Adding drops old samples as well, so a window nobody reads does not grow without bound.
    unread.add(0, 3000);
    EXPECT_EQ(unread.sum, 0u);
    EXPECT_EQ(unread.maximum, 0u);
    EXPECT_EQ(unread.average, 0u);
    // Many samples within one millisecond count one by one and leave
    // together; the largest is found again among those left.
    stats_window busy;
    for (uint64_t v = 1; v <= 1000; ++v)
        busy.add(v, 100);
    busy.add(7, 101);
    busy.add(3, 101);
    // 1 to 1000 add up to 500500, and 7 and 3 make the 10.
    EXPECT_EQ(busy.sum, 500500u + 10u);
    EXPECT_EQ(busy.average, 500510u / 1002u);
    EXPECT_EQ(busy.maximum, 1000u);
    // Samples from 100 are now 2000 ms old and go as one; 7 and 3, from 101, stay.
    busy.expire(2100);
    EXPECT_EQ(busy.sum, 10u);
    EXPECT_EQ(busy.average, 5u);
    EXPECT_EQ(busy.maximum, 7u);
    busy.add(2, 2101);
    EXPECT_EQ(busy.average, 2u);  // the 101 samples leave at 2101 first
    EXPECT_EQ(busy.maximum, 2u);

    std::map<std::string, std::string> desc;
    decoder::decoder_stats::descriptions(desc);
    // The descriptions and the values must list the same number of figures; the count is checked
    // again for the values below.
    EXPECT_EQ(desc.size(), 14u);
    EXPECT_EQ(desc["rect_times"], "max ms for vexa rect decode");

    session s;
    s.d->set_quality("ZRLE_24");
    deflater z;
    const std::string stream = scripted_stream(false, z);
    s.feed(stream);
    std::map<std::string, int32_t> values;
    decoder::decoder_stats::values(*s.d, values);  // the session's executor runs tasks at once
    EXPECT_EQ(values.size(), 14u);
    // Sums over the 2 s window are published per second, hence the halves here and for the ZRLE
    // pixels.
    EXPECT_EQ(values["received_bytes"], int32_t(stream.size() / 2));
    EXPECT_EQ(values["fps"], 1);  // two updates in the window
    // The two ZRLE rectangles, 130 x 20 and 4 x 4, hold 2616 pixels, which gives 1308 a second.
    EXPECT_EQ(values["zrle_pix"], (130 * 20 + 16) / 2);
    EXPECT_GT(values["send_bytes"], 0);
}

namespace {
// Stands in for the viewer's clipboard. Texts in local are handed out one per call, so each counts
// as a change once, while set records what the decoder put on the clipboard.
struct fake_clipboard : clipboard_driver {
    std::vector<std::string> local;  // texts the viewer copies, oldest first
    std::vector<std::string> set;
    bool get_changed_text(std::string& text) override {
        if (local.empty())
            return false;
        text = local.front();
        local.erase(local.begin());
        return true;
    }
    void set_text(const std::string& text) override { set.push_back(text); }
    std::function<void()> changed;
    // Keeps the callback so that a test can play the clipboard noticing a copy. An empty function
    // from the decoder clears it.
    void watch(std::function<void()> f) override { changed = std::move(f); }
};

std::string cut_text(uint8_t flags, const std::string& text) {
    server_stream s;
    write_server_cut_text(s.out, flags, text);
    return s.bytes();
}
}  // namespace

TEST(DecoderClipboard, BothDirectionsLimitsAndSwitch) {
    session s;
    tovu::refc_obj<fake_clipboard> clip(new fake_clipboard);
    s.d->set_clipboard_driver(tovu::refc_obj<clipboard_driver>(clip.get()));
    s.d->set_clipboard(false);  // before ServerInit: nothing goes out
    EXPECT_TRUE(s.t->sent.empty());
    s.d->set_clipboard(true);
    start(s, 16, 16, "clip");

    // Viewer to server: Latin-1, cut at 0xFFC00 bytes with one notice.
    clip->local = {std::string(0xFFC00, 'a'), std::string(0xFFC01, 'b'), std::string(0xFFC05, 'c'), "caf\xC3\xA9"};
    for (int i = 0; i < 4; ++i) {
        s.t->sent.clear();
        s.d->request_update(true);
        ASSERT_EQ(s.t->sent.size(), 1u);
        const std::string& b = s.t->sent[0];
        ASSERT_EQ(uint8_t(b[0]), msg_client_cut_text);
        // The length is big-endian and follows the type byte and three padding bytes.
        uint32_t n = uint32_t(uint8_t(b[4])) << 24 | uint32_t(uint8_t(b[5])) << 16 | uint32_t(uint8_t(b[6])) << 8 |
                     uint8_t(b[7]);
        if (i < 3)
            EXPECT_EQ(n, 0xFFC00u) << i;
        else
            EXPECT_EQ(b.substr(8, n), "caf\xE9");
        EXPECT_EQ(s.t->messages.size(), i == 0 ? 0u : 1u) << i;
    }

    // Server to viewer: held while the view is hidden; plain text although
    // the zip clipboard is off and the flag is set is still read as plain.
    s.d->set_visible(false);
    s.feed(cut_text(0, "from \xE9"));
    EXPECT_TRUE(clip->set.empty());
    s.d->set_visible(true);
    // Showing the view again delivers the held text, converted from Latin-1 to UTF-8.
    ASSERT_EQ(clip->set.size(), 1u);
    EXPECT_EQ(clip->set[0], "from \xC3\xA9");
    // A newer viewer text drops a held server text.
    s.d->set_visible(false);
    s.feed(cut_text(0, "stale"));
    clip->local = {"newer"};
    // This is the call that fetches the viewer's text, and with it the held server text becomes
    // out of date.
    s.d->request_update(true);
    s.d->set_visible(true);
    EXPECT_EQ(clip->set.size(), 1u);
    // Zip clipboard on: flag 1 inflates, flag 0 is plain.
    server_stream opts;
    opts.update(1, false);
    // The options travel in the x field of a rectangle without area; bit 0x20 turns the zip
    // clipboard on.
    opts.out.write_rect_header(R{0x20, 0, 0, 0}, enc_update_options);
    s.feed(opts.bytes());
    s.feed(cut_text(1, clipboard_driver::to_wire("zipped", false, true)));
    s.feed(cut_text(0, "plain"));
    ASSERT_EQ(clip->set.size(), 3u);
    EXPECT_EQ(clip->set[1], "zipped");
    EXPECT_EQ(clip->set[2], "plain");

    // Switching off while connected clears both sides.
    s.t->sent.clear();
    s.d->set_clipboard(false);
    ASSERT_EQ(s.t->sent.size(), 1u);
    // A cut text message of length 0, which empties the server's side.
    EXPECT_EQ(hex(s.t->sent[0]), "0600000000000000");
    EXPECT_EQ(clip->set.back(), "");
    // While the switch is off, text from the server is dropped and not kept for later.
    s.feed(cut_text(0, "ignored"));
    EXPECT_EQ(clip->set.back(), "");
}

TEST(DecoderClipboard, AViewerCopyGoesBeforeTheKeyOrClickThatMayPasteIt) {
    session s;
    tovu::refc_obj<fake_clipboard> clip(new fake_clipboard);
    s.d->set_clipboard_driver(tovu::refc_obj<clipboard_driver>(clip.get()));
    start(s, 16, 16, "clip");
    // The start of a cut text message with a length of one byte; the step's letter and then the
    // event follow in the same buffer.
    const std::string cut = "06000000" "00000001";
    struct step {
        const char* text;
        std::function<void()> input;
        std::string event;
    };
    // The steps share one session and their order matters: the button pressed in the second is
    // still down in the third, which makes that one a mere move.
    const step steps[] = {
        {"k", [&] { s.d->key(0, true, 'v'); }, "0401000000000076"},
        {"p", [&] { s.d->pointer(tovu_abi::Point{3, 4}, 1); }, "050100030004"},
        // A move without a button change, and a key release, offer nothing.
        {"m", [&] { s.d->pointer(tovu_abi::Point{5, 4}, 1); }, ""},
        {"u", [&] { s.d->key(0, false, 'v'); }, ""},
    };
    for (const auto& st : steps) {
        clip->local = {st.text};
        s.t->sent.clear();
        st.input();
        // The last two steps still send their own event, so something goes out in every step.
        ASSERT_FALSE(s.t->sent.empty()) << st.text;
        // The text still waits in the driver, which shows that the decoder did not even ask for
        // it.
        if (st.event.empty())
            EXPECT_EQ(clip->local.size(), 1u) << st.text;
        else
            EXPECT_EQ(hex(s.t->sent[0]), cut + hex(st.text) + st.event) << st.text;
    }
}

TEST(DecoderClipboard, AViewerCopyGoesOutAsTheDriverNoticesIt) {
    // Declared outside the block so that it outlives the session and its callback can be checked
    // afterwards.
    tovu::refc_obj<fake_clipboard> clip(new fake_clipboard);
    {
        session s;
        s.d->set_clipboard_driver(tovu::refc_obj<clipboard_driver>(clip.get()));
        ASSERT_TRUE(clip->changed);
        // Before ServerInit there is no one to send to.
        clip->local = {"early"};
        clip->changed();
        EXPECT_TRUE(s.t->sent.empty());
        start(s, 16, 16, "clip");
        const struct {
            std::string copied, sent;
        } cases[] = {
            {"now", "now"},
            // A cut never splits a character: the one that does not fit
            // whole goes.
            {std::string(0xFFBFF, 'a') + "\xC3\xA9", std::string(0xFFBFF, 'a')},
            {std::string(0xFFBFE, 'a') + "\xC3\xA9!", std::string(0xFFBFE, 'a') + "\xE9"},
        };
        for (const auto& c : cases) {
            clip->local = {c.copied};
            s.t->sent.clear();
            clip->changed();
            ASSERT_EQ(s.t->sent.size(), 1u);
            const std::string& b = s.t->sent[0];
            ASSERT_EQ(uint8_t(b[0]), msg_client_cut_text);
            // Compared as a bool, so a failure prints the size and not a megabyte of text.
            EXPECT_TRUE(b.substr(8) == c.sent) << b.size();
        }
        // Nothing changed: nothing goes.
        s.t->sent.clear();
        // The callback fires but the driver has no new text, so there must be no empty cut text,
        // which would clear the server's clipboard.
        clip->changed();
        EXPECT_TRUE(s.t->sent.empty());
    }
    // The decoder gone, the driver no longer calls it.
    EXPECT_FALSE(clip->changed);
}

TEST(Decoder, JpgRectanglesAreOpaqueAndClose) {
    session s;
    s.d->set_quality("VEXA_24_low");
    server_stream ss;
    ss.handshake(9, 48, 40, PixelFormat(), "jpg");
    const std::vector<uint8_t> src = vexa_test::photo(32, 20, 8);
    // One compressor serves both rectangles, because the second payload relies on parts sent with
    // the first.
    jpeg_compressor c;
    ss.update(2, true);
    for (int y : {0, 20}) {
        // The same picture both times, one below the other: y = 0 and y = 20.
        encode_jpeg(c, src.data(), 32 * 4, R{0, 0, 32, 20}, 80, 2, 2, false, PixelFormat());
        ss.out.write_rect_header(R{8, y, 32, 20}, enc_jpg);
        c.write_payload(ss.out, 80, 2, 2, false);
    }
    // Pieces of 3 bytes split headers and compressed data alike, so the decoder has to hold back
    // incomplete parts.
    s.feed(ss.bytes(), 3);
    ASSERT_EQ(s.t->state, decoder::st_message);
    memory_frame_ifc& f = s.frame();
    std::vector<uint8_t> got(src.size());
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 32; ++x) {
            uint32_t p = px_at(f, 8 + x, 20 + y);
            EXPECT_EQ(p >> 24, 0xFFu);
            // Copied as bytes, so the pixels keep their order in memory and can be compared with
            // the source.
            memcpy(&got[(size_t(y) * 32 + x) * 4], &p, 4);
        }
    // JPEG loses detail, so closeness is asked for and not equality. The rows read are those of
    // the second rectangle.
    EXPECT_GE(vexa_test::psnr(got, src), 30.0);
    EXPECT_EQ(px_at(f, 8, 0), px_at(f, 8, 20));  // the second tile used the cached parts
}

TEST(Decoder, CompressionResetStartsAFreshInflateStream) {
    session s;
    s.d->set_quality("ZRLE_24");
    server_stream ss;
    ss.handshake(8, 8, 8, PixelFormat(), "reset");
    for (uint32_t colour : {0x102030u, 0x405060u}) {
        deflater z;  // a new zlib stream each time, as after the server's reset
        std::string b = z.block(std::string(1, char(1)) + cpixel(colour));
        ss.update(2, false);
        ss.out.write_rect_header(R{0, 0, 0, 0}, enc_update_options);  // no reset yet
        ss.out.write_rect_header(R{0, 0, 8, 8}, enc_zrle);
        ss.out.write_u32(uint32_t(b.size()));
        ss.out.write_bytes(b.data(), b.size());
        ss.update(1, false);
        // Bit 2 in the x field asks for the reset. It follows the ZRLE data, so it takes effect
        // for the next update; without it the second stream's zlib header would be read as more
        // data of the first.
        ss.out.write_rect_header(R{2, 0, 0, 0}, enc_update_options);
    }
    s.feed(ss.bytes());
    EXPECT_EQ(s.t->state, decoder::st_message);
    // The second colour: both tiles cover the whole frame, so this shows that the second stream
    // was inflated.
    EXPECT_EQ(px_at(s.frame(), 3, 3), 0xFF405060u);
}

namespace {
// Counts the references alive to the token below.
std::atomic<int> g_tokens{0};
void token_add(void*) { ++g_tokens; }
void token_release(void** p) {
    --g_tokens;
    *p = nullptr;
}
}  // namespace

TEST(Decoder, HandledTokenIsHeldUntilTheBytesAreParsed) {
    manual_executor ex;
    tovu::refc_obj<test_transport> t(new test_transport);
    tovu::refc_obj<decoder> d(new decoder(t.get(), ex.get_executor()));
    server_stream ss;
    ss.handshake(8, 10, 10, PixelFormat(), "flow");
    {
        // The block drops the test's own reference, so the one still counted after it belongs to
        // the decoder's queued work.
        tovu::refc_voidp token(&g_tokens, token_add, token_release);
        d->received(netbuf::from_string(ss.bytes()), token);
    }
    EXPECT_EQ(g_tokens, 1);  // the transport reads no further yet
    ex.execute_tasks();
    // Released once the bytes are parsed, not when the connection ends, so the transport can go on
    // reading.
    EXPECT_EQ(g_tokens, 0);
    EXPECT_EQ(t->state, decoder::st_message);
    d->stop();
    // Lets the queued stop run while the decoder, the transport and the executor all still exist.
    ex.execute_tasks();
}
