#include "plugins/desktop/vexa/jpeg_tile.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>

#include "plugins/desktop/vexa/tests/jpeg_support.h"
#include "plugins/desktop/vexa/streams.h"
#include "tovu-rpt/tests/test_support.h"

using namespace vexa;
using vexa_test::memory_frame;
using velmora_test::error_of;
using R = tovu_abi::Rect;

namespace {

const velmora_test::netbuf_start g_start;

std::string payload_of(jpeg_compressor& c, int q, int hs, int vs, bool opt) {
    stream_out_nb out;
    out.compact = 1;
    c.write_payload(out, q, hs, vs, opt);
    out.finish();
    return out.buffer().to_string();
}

void decode(jpeg_decompressor& d, memory_frame& f, const R& r, const std::string& payload) {
    stream_in_mem in(payload.data(), payload.size());
    in.compact = 1;
    decode_jpeg(d, f, r, in);
    EXPECT_EQ(in.remaining(), 0u);
}

std::string compact(uint32_t v) {
    uint8_t b[5];
    return std::string(reinterpret_cast<char*>(b), size_t(encode_compact(v, b)));
}

// A payload with every part given, from a whole JPEG file.
std::string full_payload(const std::string& file, int mode_a = 2, int mode_b = 2, int64_t offset = -1) {
    jpeg_offsets o = scan_jpeg_offsets(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    std::string p(1, char(mode_a | mode_b << 2));
    p += compact(o.tables_offset) + file.substr(0, o.tables_offset);
    p += compact(offset < 0 ? o.sof_size_offset : uint32_t(offset));
    p += compact(o.scan_offset - o.tables_offset) + file.substr(o.tables_offset, o.scan_offset - o.tables_offset);
    p += compact(uint32_t(file.size() - o.scan_offset)) + file.substr(o.scan_offset);
    return p;
}

}  // namespace

TEST(JpegTile, EncodedPartsFormAFileDjpegReads) {
    velmora_test::temp_dir dir("vexa-jpeg");
    const int w = 64, h = 48;
    std::vector<uint8_t> src = vexa_test::photo(w, h);
    for (bool opt : {false, true}) {
        jpeg_compressor c;
        encode_jpeg(c, src.data(), w * 4, R{0, 0, w, h}, 80, 2, 2, opt, PixelFormat());
        std::string file = c.data().to_string();
        ASSERT_GT(c.offsets.tables_offset, c.offsets.sof_size_offset);
        ASSERT_GT(c.offsets.scan_offset, c.offsets.tables_offset);
        EXPECT_EQ(uint8_t(file[c.offsets.tables_offset + 1]), 0xC4);
        EXPECT_EQ(uint8_t(file[c.offsets.scan_offset + 1]), 0xDA);
        EXPECT_EQ(uint8_t(file[c.offsets.sof_size_offset]) << 8 | uint8_t(file[c.offsets.sof_size_offset + 1]), h);
        velmora_test::write_file(dir / "tile.jpg", file);
        int status = -1;
        velmora_test::run("djpeg -ppm -outfile " + velmora_test::quote(dir / "tile.ppm") + " " +
                              velmora_test::quote(dir / "tile.jpg"),
                          &status);
        ASSERT_EQ(status, 0);
        int pw, ph;
        std::vector<uint8_t> theirs = vexa_test::read_ppm(dir / "tile.ppm", pw, ph);
        EXPECT_EQ(pw, w);
        EXPECT_EQ(ph, h);
        EXPECT_GE(vexa_test::psnr(theirs, src), 30.0);

        // Our decode of our tile equals libjpeg-turbo's own decode of it.
        jpeg_decompressor d;
        memory_frame f(w, h);
        decode(d, f, R{0, 0, w, h}, payload_of(c, 80, 2, 2, opt));
        tjhandle tj = tjInitDecompress();
        std::vector<uint8_t> tjpx(size_t(w) * h * 4);
        ASSERT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(file.data()), file.size(), tjpx.data(), w,
                                w * 4, h, TJPF_BGRX, 0),
                  0);
        tjDestroy(tj);
        for (size_t i = 3; i < tjpx.size(); i += 4)
            tjpx[i] = 0;
        EXPECT_EQ(f.px, tjpx);
        EXPECT_EQ(f.px, theirs);
    }
}

TEST(JpegTile, CjpegFileSplitByOurScanDecodesLikeDjpeg) {
    velmora_test::temp_dir dir("vexa-cjpeg");
    const int w = 93, h = 70;
    vexa_test::write_ppm(dir / "in.ppm", vexa_test::photo(w, h, 9), w, h);
    for (const char* sample : {"2x2", "1x1", "2x1"}) {
        int status = -1;
        velmora_test::run(std::string("cjpeg -quality 60 -sample ") + sample + " -baseline -outfile " +
                              velmora_test::quote(dir / "in.jpg") + " " + velmora_test::quote(dir / "in.ppm"),
                          &status);
        ASSERT_EQ(status, 0);
        velmora_test::run("djpeg -ppm -outfile " + velmora_test::quote(dir / "ref.ppm") + " " +
                              velmora_test::quote(dir / "in.jpg"),
                          &status);
        ASSERT_EQ(status, 0);
        int rw, rh;
        std::vector<uint8_t> ref = vexa_test::read_ppm(dir / "ref.ppm", rw, rh);
        jpeg_decompressor d;
        memory_frame f(w, h + 10);
        decode(d, f, R{0, 10, w, h}, full_payload(velmora_test::read_file(dir / "in.jpg")));
        std::vector<uint8_t> ours(f.px.begin() + size_t(10) * w * 4, f.px.end());
        EXPECT_EQ(ours, ref) << sample;
        // Strips of at most 16 rows, top down.
        ASSERT_EQ(f.strips.size(), 5u);
        EXPECT_EQ(f.strips[0].y, 10);
        EXPECT_EQ(f.strips[4].height, 70 - 64);
    }
}

TEST(JpegTile, CachedPartsAndFlags) {
    const int w = 32, h = 20;
    std::vector<uint8_t> src = vexa_test::photo(w, h, 3);
    jpeg_compressor c;
    jpeg_decompressor d;
    memory_frame f(w, h);
    encode_jpeg(c, src.data(), w * 4, R{0, 0, w, h}, 60, 2, 2, false, PixelFormat());
    std::string first = payload_of(c, 60, 2, 2, false);
    EXPECT_EQ(uint8_t(first[0]), 10);
    decode(d, f, R{0, 0, w, h}, first);
    EXPECT_EQ(f.strips.size(), 2u);
    EXPECT_EQ(f.strips[1].height, 4);
    std::vector<uint8_t> once = f.px;
    EXPECT_GE(vexa_test::psnr(once, src), 30.0);

    encode_jpeg(c, src.data(), w * 4, R{0, 0, w, h}, 60, 2, 2, false, PixelFormat());
    std::string second = payload_of(c, 60, 2, 2, false);
    EXPECT_EQ(uint8_t(second[0]), 0);
    EXPECT_LT(second.size() + 300, first.size());
    memory_frame g(w, h);
    decode(d, g, R{0, 0, w, h}, second);
    EXPECT_EQ(g.px, once);

    // Optimised tables travel with each tile and leave the cached ones.
    encode_jpeg(c, src.data(), w * 4, R{0, 0, w, h}, 60, 2, 2, true, PixelFormat());
    std::string opt = payload_of(c, 60, 2, 2, true);
    EXPECT_EQ(uint8_t(opt[0]), 4);
    memory_frame o(w, h);
    decode(d, o, R{0, 0, w, h}, opt);
    EXPECT_GE(vexa_test::psnr(o.px, src), 30.0);
    memory_frame again(w, h);
    decode(d, again, R{0, 0, w, h}, second);
    EXPECT_EQ(again.px, once);

    // A new quality sends part A again and, after an optimised tile, still
    // uses the standard tables the viewer holds; RGBX input is read as such.
    std::vector<uint8_t> rgbx = src;
    for (size_t i = 0; i < rgbx.size(); i += 4)
        std::swap(rgbx[i], rgbx[i + 2]);
    PixelFormat pf;
    pf.red_shift = 0;
    pf.blue_shift = 16;
    pf.derive();
    encode_jpeg(c, rgbx.data(), w * 4, R{0, 0, w, h}, 90, 2, 2, false, pf);
    std::string q90 = payload_of(c, 90, 2, 2, false);
    EXPECT_EQ(uint8_t(q90[0]), 2);
    memory_frame h90(w, h);
    decode(d, h90, R{0, 0, w, h}, q90);
    EXPECT_GT(vexa_test::psnr(h90.px, src), vexa_test::psnr(once, src));

    PixelFormat p16;
    p16.bpp = 16;
    EXPECT_EQ(error_of([&] { encode_jpeg(c, src.data(), w * 4, R{0, 0, w, h}, 60, 2, 2, false, p16); }),
              "JPEG encode failure");
    EXPECT_EQ(error_of([&] { encode_jpeg(c, src.data(), w * 4, R{0, 0, 0, h}, 60, 2, 2, false, PixelFormat()); }),
              "JPEG encode failure");
    // The compressor is usable after a failure.
    encode_jpeg(c, src.data(), w * 4, R{0, 0, w, h}, 60, 2, 2, false, PixelFormat());
}

TEST(JpegTile, PeerPayloadsAreChecked) {
    const int w = 32, h = 16;
    std::vector<uint8_t> src = vexa_test::photo(w, h, 4);
    jpeg_compressor c;
    encode_jpeg(c, src.data(), w * 4, R{0, 0, w, h}, 70, 1, 1, false, PixelFormat());
    const std::string file = c.data().to_string();
    const jpeg_offsets o = c.offsets;
    memory_frame f(64, 64);
    const std::string bad_offset = "JPEG decode failed - invalid header offset";
    for (int64_t off : {int64_t(0), int64_t(1), int64_t(o.tables_offset), int64_t(o.tables_offset) - 1,
                        int64_t(o.tables_offset) - 3, int64_t(0xFFFFFFF0)}) {
        jpeg_decompressor d;
        std::string p = full_payload(file, 2, 2, off);
        stream_in_mem in(p.data(), p.size());
        in.compact = 1;
        EXPECT_EQ(error_of([&] { decode_jpeg(d, f, R{0, 0, w, h}, in); }), bad_offset) << off;
    }
    // Without any part A yet, a cached-part tile is refused.
    {
        jpeg_decompressor d;
        std::string p = std::string(1, '\0') + compact(4) + "abcd";
        stream_in_mem in(p.data(), p.size());
        in.compact = 1;
        EXPECT_EQ(error_of([&] { decode_jpeg(d, f, R{0, 0, w, h}, in); }), bad_offset);
    }
    // An offset accepted for a larger one-off part A is checked again
    // against the smaller cached part A.
    {
        jpeg_decompressor d;
        decode(d, f, R{0, 0, w, h}, full_payload(file));
        std::string padded = file.substr(0, 2) + "\xFF\xFE" + std::string(1, '\0') + std::string(1, char(102)) +
                             std::string(100, 'c') + file.substr(2);
        // A one-off part A (mode 1) and the cached part B (mode 0).
        jpeg_offsets po = scan_jpeg_offsets(reinterpret_cast<const uint8_t*>(padded.data()), padded.size());
        std::string p(1, char(1));
        p += compact(po.tables_offset) + padded.substr(0, po.tables_offset) + compact(po.sof_size_offset);
        p += compact(uint32_t(padded.size() - po.scan_offset)) + padded.substr(po.scan_offset);
        memory_frame g(w, h);
        decode(d, g, R{0, 0, w, h}, p);
        EXPECT_GE(vexa_test::psnr(g.px, src), 30.0);
        EXPECT_EQ(d.header_offset, o.sof_size_offset + 104);
        std::string cached(1, '\0');
        cached += compact(uint32_t(file.size() - o.scan_offset)) + file.substr(o.scan_offset);
        stream_in_mem in(cached.data(), cached.size());
        in.compact = 1;
        ASSERT_GT(o.sof_size_offset + 104 + 4, o.tables_offset);
        EXPECT_EQ(error_of([&] { decode_jpeg(d, f, R{0, 0, w, h}, in); }), bad_offset);
    }
    // A payload that is not wholly there yet is incomplete, at every cut.
    {
        jpeg_decompressor d;
        std::string p = full_payload(file);
        for (size_t cut = 0; cut < p.size(); cut += 7) {
            stream_in_mem in(p.data(), cut);
            in.compact = 1;
            EXPECT_THROW(decode_jpeg(d, f, R{0, 0, w, h}, in), incomplete) << cut;
        }
    }
    // A scan cut short fails at once instead of waiting for more data.
    {
        jpeg_decompressor d;
        std::string cut_file = file.substr(0, o.scan_offset + (file.size() - o.scan_offset) / 2);
        std::string p = full_payload(cut_file);
        stream_in_mem in(p.data(), p.size());
        in.compact = 1;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of([&] { decode_jpeg(d, f, R{0, 0, w, h}, in); }), "JPEG decode failed");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        // And the decompressor still works afterwards.
        decode(d, f, R{0, 0, w, h}, full_payload(file));
    }
    // A header offset inside part A but not at the frame header leaves the
    // picture's own size, which must match the rectangle.
    {
        jpeg_decompressor d;
        std::string p = full_payload(file, 2, 2, 30);
        stream_in_mem in(p.data(), p.size());
        in.compact = 1;
        EXPECT_EQ(error_of([&] { decode_jpeg(d, f, R{0, 0, h, w}, in); }),
                  "JPEG decode failed - invalid rectangle dimensions");
    }
    // Garbage where the scan should be is an error, not a crash.
    {
        jpeg_decompressor d;
        std::string junk = file.substr(0, o.scan_offset) + "\xFF\xDA" + velmora_test::random_bytes(200, 1);
        std::string p = full_payload(junk);
        stream_in_mem in(p.data(), p.size());
        in.compact = 1;
        EXPECT_NE(error_of([&] { decode_jpeg(d, f, R{0, 0, w, h}, in); }), velmora_test::no_error);
    }
}
