/*
 * Checks the byte streams of the connection: what the writer emits, how the readers take it back,
 * and the zlib layer on top. Messages are written into a stream_out_nb, then read from plain
 * memory or from a netbuf that grows piece by piece. A reader that runs short throws incomplete,
 * and the caller parses again from the first byte, so a failed attempt must leave no trace in the
 * source or in the inflate state. The zlib tests depend on handles that outlive the single blocks,
 * because all blocks of a connection form one compressed stream.
 */
#include "plugins/desktop/vexa/streams.h"

#include <gtest/gtest.h>

#include <functional>
#include <zlib.h>

#include "plugins/desktop/vexa/pixel_format.h"
#include "tovu-rpt/tests/test_support.h"

using namespace vexa;
using velmora_test::hex;

namespace {

// At namespace scope, so that it is constructed before the tests run and lives until they are
// over.
const velmora_test::netbuf_start g_start;

// The flag is set before w runs because it decides the form of the integers. finish() must come
// before the buffer is read: until then the buffer also counts the unused rest of the writer's
// window.
std::string written(const std::function<void(stream_out&)>& w, bool compact) {
    stream_out_nb out;
    out.compact = compact;
    w(out);
    out.finish();
    return out.buffer().to_string();
}

// Parses bytes fed chunk bytes at a time, restarting the message from its
// first byte after every incomplete, as the connection's reader does.
// Returns the number of attempts that ran out of bytes.
int parse_in_pieces(const std::string& bytes, size_t chunk, bool compact,
                    const std::function<void(stream_in&)>& parse) {
    netbuf src;
    stream_in_nb in;
    int incompletes = 0;
    for (size_t at = 0; at < bytes.size();) {
        size_t n = std::min(chunk, bytes.size() - at);
        src.append(bytes.data() + at, int(n));
        at += n;
        // src still holds everything from the first byte, since a failed parse consumes nothing;
        // setting the source again puts the reader back at the start.
        in.set_source(&src);
        in.compact = compact;
        try {
            parse(in);
            // Success is right only once the last piece is in; an earlier one means that the
            // parser did not notice missing bytes.
            EXPECT_EQ(at, bytes.size()) << "parsed before the whole message arrived";
            // Only consume() takes the parsed bytes out of src. Here the message was all there
            // was, so nothing may be left.
            EXPECT_FALSE(in.consume());
            EXPECT_EQ(src.size(), 0);
            return incompletes;
        } catch (const incomplete&) {
            ++incompletes;
        }
    }
    ADD_FAILURE() << "never complete";
    return incompletes;
}

}  // namespace

TEST(CompactInteger, LengthsAndValues) {
    // The values sit on both sides of each length limit. Up to 7 bits take one byte, up to 14 bits
    // two bytes marked 0x80, up to 21 bits three marked 0xC0, and the rest 0xE0 plus four bytes.
    // So 300, which is 0x12C, becomes 0x80 | 0x01 and 0x2C.
    struct {
        uint32_t value;
        const char* bytes;
    } cases[] = {
        {0, "00"},          {0x7F, "7f"},           {0x80, "8080"},           {300, "812c"},
        {0x3FFF, "bfff"},   {0x4000, "c04000"},     {0x1FFFFF, "dfffff"},     {0x200000, "e000200000"},
        {0xFFFFFFFF, "e0ffffffff"},
    };
    for (auto& c : cases) {
        std::string b = written([&](stream_out& o) { o.write_compact_u32(c.value); }, true);
        EXPECT_EQ(hex(b), c.bytes) << c.value;
        stream_in_mem in(b.data(), b.size());
        in.compact = 1;
        EXPECT_EQ(in.read_compact_u32(), c.value);
        EXPECT_EQ(in.remaining(), 0u);
        // Without the flag every form is the plain four bytes.
        EXPECT_EQ(written([&](stream_out& o) { o.write_compact_u32(c.value); }, false).size(), 4u);
    }
    // Any first byte of the five-byte form reads the four bytes alone.
    const uint8_t ff[] = {0xFF, 0x12, 0x34, 0x56, 0x78};
    stream_in_mem in(ff, 5);
    in.compact = 1;
    EXPECT_EQ(in.read_compact_u32(), 0x12345678u);
    // A compact U16 keeps the low 16 bits.
    std::string big = written([](stream_out& o) { o.write_compact_u32(0x12345); }, true);
    // 0x12345 needs the three-byte form c1 23 45, and the reader must take all three bytes
    // although it returns just 0x2345.
    stream_in_mem in16(big.data(), big.size());
    in16.compact = 1;
    EXPECT_EQ(in16.read_u16(), 0x2345);
    EXPECT_EQ(hex(written([](stream_out& o) { o.write_u16(300); }, true)), "812c");
}

TEST(Streams, EveryPrimitiveSplitAtEveryByte) {
    // One field for each primitive, so that the same read lambda serves the whole message and the
    // split one.
    struct values {
        uint8_t a = 0;
        uint16_t b = 0;
        uint32_t c = 0, d = 0, e = 0;
        std::string s;
        tovu_abi::Rect r{};
        tovu_abi::Point p{};
        tovu_abi::Rect hr{};
        int32_t enc = 0;
        int major = 0, minor = 0;
        PixelFormat pf;
        char raw[7] = {};
    };
    PixelFormat rgb565;
    rgb565.bpp = 16;
    rgb565.depth = 16;
    rgb565.red_max = 31, rgb565.red_shift = 11;
    rgb565.green_max = 63, rgb565.green_shift = 5;
    rgb565.blue_max = 31, rgb565.blue_shift = 0;
    rgb565.derive();
    // The stream carries no tags, so write and read must name the same primitives in the same
    // order.
    auto write = [&](stream_out& o) {
        o.write_version(3, 9);
        o.write_u8(0xA5);
        o.write_u16(0x4321);
        o.write_u32(0x12345);
        o.write_u32_plain(0xDEADBEEF);
        o.write_compact_u32(0x200001);
        o.write_string("clipboard");
        o.write_rect(tovu_abi::Rect{1, 300, 70000 & 0xFFFF, 16384});
        o.write_point(tovu_abi::Point{127, 128});
        // A negative encoding number has to come back with its sign.
        o.write_rect_header(tovu_abi::Rect{0, 0, 1920, 1080}, -239);
        write_pixel_format(o, rgb565);
        o.write_bytes("raw-run", 7);
    };
    auto read = [&](stream_in& in, values& v) {
        in.read_version(v.major, v.minor);
        v.a = in.read_u8();
        v.b = in.read_u16();
        v.c = in.read_u32();
        v.d = in.read_u32_plain();
        v.e = in.read_compact_u32();
        v.s = in.read_string(100);
        v.r = in.read_rect();
        v.p = in.read_point();
        in.read_rect_header(v.hr, v.enc);
        v.pf = read_pixel_format(in);
        in.read_bytes(v.raw, 7);
    };
    for (bool compact : {false, true}) {
        const std::string bytes = written(write, compact);
        values whole;
        // The read from memory in one go is checked against the literals first and then serves as
        // the reference for the split reads.
        stream_in_mem in(bytes.data(), bytes.size());
        in.compact = compact;
        read(in, whole);
        EXPECT_EQ(in.remaining(), 0u);
        EXPECT_EQ(whole.major, 3);
        EXPECT_EQ(whole.minor, 9);
        EXPECT_EQ(whole.b, 0x4321);
        EXPECT_EQ(whole.c, 0x12345u);
        EXPECT_EQ(whole.d, 0xDEADBEEFu);
        EXPECT_EQ(whole.e, 0x200001u);
        EXPECT_EQ(whole.s, "clipboard");
        EXPECT_EQ(whole.r.y, 300);
        EXPECT_EQ(whole.r.width, 70000 & 0xFFFF);
        EXPECT_EQ(whole.p.y, 128);
        EXPECT_EQ(whole.hr.width, 1920);
        EXPECT_EQ(whole.enc, -239);
        EXPECT_TRUE(whole.pf == rgb565);
        EXPECT_EQ(std::string(whole.raw, 7), "raw-run");
        for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(7)}) {
            values v;
            // Each retry fills v from the top, so values left by an attempt that stopped halfway
            // are overwritten.
            int misses = parse_in_pieces(bytes, chunk, compact, [&](stream_in& i) { read(i, v); });
            // Every piece but the last must end in incomplete. Ten bytes in pieces of three would
            // be four pieces and three misses: (10 + 2) / 3 - 1.
            EXPECT_EQ(misses, int((bytes.size() + chunk - 1) / chunk) - 1);
            EXPECT_EQ(v.e, whole.e);
            EXPECT_EQ(v.s, whole.s);
            EXPECT_EQ(v.enc, whole.enc);
            EXPECT_EQ(v.hr.height, whole.hr.height);
            EXPECT_EQ(std::string(v.raw, 7), "raw-run");
            EXPECT_TRUE(v.pf == whole.pf);
        }
    }
}

TEST(Streams, ReaderEdges) {
    const char three[] = {1, 2, 3};
    stream_in_mem in(three, 3);
    // A failed check or read consumes nothing, which is why the first byte can still be read
    // afterwards.
    EXPECT_THROW(in.check(4), incomplete);
    EXPECT_EQ(in.remaining(), 3u);
    EXPECT_THROW(in.read_u32_plain(), incomplete);
    EXPECT_EQ(in.read_u8(), 1);

    stream_in_nb nb;
    // A missing source behaves like one without data, while asking an empty buffer for zero bytes
    // succeeds.
    nb.set_source(nullptr);
    EXPECT_THROW(nb.read_u8(), incomplete);
    netbuf empty;
    nb.set_source(&empty);
    EXPECT_EQ(nb.check(0), 0u);

    // A string longer than its cap is refused, not allocated.
    std::string huge = written([](stream_out& o) { o.write_u32_plain(0xFFFFFFF0); }, false);
    // Only the four length bytes exist, yet the error is not incomplete: the cap is tested before
    // the reader waits for the body.
    stream_in_mem hs(huge.data(), huge.size());
    EXPECT_EQ(velmora_test::error_of([&] { hs.read_string(0xFFC00); }), "string too long");

    std::string bad = "RFB 003.x09\n";
    // All twelve bytes are present, so this is an error rather than a reason to wait for more.
    stream_in_mem bv(bad.data(), bad.size());
    int a, b;
    EXPECT_EQ(velmora_test::error_of([&] { bv.read_version(a, b); }), "invalid version");
    EXPECT_EQ(written([](stream_out& o) { o.write_version(3, 9); }, false), "RFB 003.009\n");
}

TEST(Streams, WriterWindows) {
    stream_out_nb out;
    // Asking for one byte opens a whole window, and the buffer's size includes it at once.
    // finish() cuts the buffer back to the bytes really written, while total counts written bytes
    // across calls to finish().
    EXPECT_EQ(out.ensure(1), 131072u);
    EXPECT_EQ(out.buffer().size(), 131072);
    out.write_u8(7);
    out.finish();
    EXPECT_EQ(out.buffer().size(), 1);
    EXPECT_EQ(out.total, 1u);
    // A large run crosses windows and is kept whole and in order.
    std::string big = velmora_test::random_bytes(300000, 3);
    // 300000 bytes are more than two windows of 131072 can hold.
    out.write_bytes(big.data(), big.size());
    out.write_u32_plain(0x01020304);
    out.finish();
    EXPECT_EQ(out.total, 1 + big.size() + 4);
    EXPECT_EQ(out.buffer().to_string(), std::string(1, '\7') + big + "\1\2\3\4");
}

TEST(Streams, ZipBlockIsInflatedOnlyWhenWhole) {
    zlib_handle deflate;
    zip_out z(deflate);
    std::string text(5000, 'x');
    for (size_t i = 0; i < text.size(); i += 7)
        text[i] = char('a' + i % 26);
    netbuf in = netbuf::from_string(text);
    z.write(in);
    // The flush ends the block on a byte boundary with all its data out, so the receiver can
    // inflate it without waiting for the next one.
    z.flush();
    EXPECT_TRUE(in.empty());
    std::string block = z.out.to_string();
    std::string message = written([&](stream_out& o) { o.write_u32(uint32_t(block.size())); }, true) + block;

    zlib_handle inflate;
    std::string got;
    // Each proper prefix has to throw, including the empty one and those that cut the length
    // itself. Inflating a part would advance the lasting inflate state, and the retry would then
    // feed it the same bytes twice.
    for (size_t split = 0; split < message.size(); ++split) {
        stream_in_mem part(message.data(), split);
        part.compact = 1;
        try {
            stream_in_zip zip(part, inflate);
            zip.inflate_all(1);
            FAIL() << "inflated from " << split << " bytes";
        } catch (const incomplete&) {
        }
    }
    // Nothing was inflated by the failed attempts: the stream is still at
    // its start.
    stream_in_mem whole(message.data(), message.size());
    whole.compact = 1;
    // The same handle as in the failed attempts: the right text comes out only if they did not
    // move it.
    stream_in_zip zip(whole, inflate);
    got.resize(text.size());
    zip.read_bytes(&got[0], got.size());
    EXPECT_EQ(got, text);
    EXPECT_EQ(whole.remaining(), 0u);
    ASSERT_TRUE(bool(inflate));
    EXPECT_EQ(inflate->type(), zlib_stream::inflate);

    // The cap on inflated bytes holds.
    zlib_handle capped;
    // A handle of its own is needed because the other has already gone past this block. The text
    // has 5000 bytes, so a cap of 1000 must stop it.
    stream_in_mem again(message.data(), message.size());
    again.compact = 1;
    stream_in_zip small(again, capped, 1000);
    EXPECT_EQ(velmora_test::error_of([&] { small.inflate_all(1); }), ":Error in 'decompress'");
}

TEST(Streams, ConnectionDeflateIsOneStreamForPython) {
    velmora_test::temp_dir dir("vexa-zip");
    zlib_handle deflate;
    std::string all, plain;
    std::vector<size_t> ends;
    for (int i = 0; i < 6; ++i) {
        // zip_out is new for every block but the deflate handle stays, so only the first block
        // carries a zlib header and later ones may refer back to earlier data.
        zip_out z(deflate);
        std::string t = velmora_test::random_bytes(size_t(200 + 3000 * i), uint32_t(i)).substr(0, 100) +
                        std::string(size_t(2000 * i), char('A' + i));
        netbuf in = netbuf::from_string(t);
        z.write(in);
        z.flush();
        std::string b = z.out.to_string();
        // A sync flush ends with an empty stored block, whose length and its complement are these
        // four bytes.
        EXPECT_EQ(hex(b.substr(b.size() - 4)), "0000ffff");
        all += b;
        plain += t;
        ends.push_back(all.size());
    }
    velmora_test::write_file(dir / "stream", all);
    velmora_test::write_file(dir / "plain", plain);
    int status = -1;
    // Python reads the joined blocks with one decompressor. Pieces of 997 bytes do not line up
    // with the blocks, so their borders must not matter to the reader.
    std::string out = velmora_test::run(
        "python3 -c \"import zlib,sys; d=zlib.decompressobj(); s=open(sys.argv[1],'rb').read();"
        " o=b''.join(d.decompress(s[i:i+997]) for i in range(0,len(s),997));"
        " print('same' if o==open(sys.argv[2],'rb').read() else 'differ')\" " +
            velmora_test::quote(dir / "stream") + " " + velmora_test::quote(dir / "plain"),
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "same\n");
}

TEST(Streams, ZlibStateCopyAndReset) {
    zlib_handle a(new zlib_stream);
    a->init(zlib_stream::deflate);
    netbuf first;
    // This gives the state some history, so that a copy has more to carry over than the settings.
    a->compress(first, "hello hello hello", 17);
    a->compress_flush(first, Z_SYNC_FLUSH);

    // A trial on a copy leaves the connection's state untouched: the next
    // block compresses the same whether or not the trial ran.
    zlib_handle b(new zlib_stream);
    b->copy_from(a.get());
    netbuf trial;
    b->compress(trial, "something else entirely", 23);
    b->compress_flush(trial, Z_SYNC_FLUSH);
    zlib_handle c(new zlib_stream);
    // The copy is taken before a writes again. Both then compress the same 11 bytes from the same
    // history; a copy without that history would start with a new header and differ.
    c->copy_from(a.get());
    netbuf x, y;
    a->compress(x, "hello again", 11);
    a->compress_flush(x, Z_SYNC_FLUSH);
    c->compress(y, "hello again", 11);
    c->compress_flush(y, Z_SYNC_FLUSH);
    EXPECT_EQ(x.to_string(), y.to_string());

    // A deflate reset starts a fresh stream: the viewer needs a fresh
    // inflate state for what follows.
    a->reset();
    netbuf fresh;
    a->compress(fresh, "after reset", 11);
    a->compress_flush(fresh, Z_SYNC_FLUSH);
    zlib_handle inf(new zlib_stream);
    inf->init(zlib_stream::inflate);
    netbuf plain;
    std::string f = fresh.to_string();
    // The new inflate state has seen none of the earlier blocks, so this works only if the reset
    // stream begins with its own header and refers to nothing before it.
    inf->decompress(plain, f.data(), f.size(), Z_SYNC_FLUSH);
    EXPECT_EQ(plain.to_string(), "after reset");
    // An inflate reset leaves the state as it was.
    inf->reset();
    netbuf more;
    // This block goes on in the same deflate stream and has no header. An inflate state that had
    // really been reset would look for one and fail.
    a->compress(more, "and on", 6);
    a->compress_flush(more, Z_SYNC_FLUSH);
    std::string m = more.to_string();
    netbuf plain2;
    inf->decompress(plain2, m.data(), m.size(), Z_SYNC_FLUSH);
    EXPECT_EQ(plain2.to_string(), "and on");

    zlib_stream bad;
    EXPECT_EQ(velmora_test::error_of([&] { bad.init(7); }), "zlib_stream: unknown type");
    // A stream that ends is an error: the connection's never does.
    uLongf n = 64;
    Bytef ended_bytes[64];
    // One call to compress writes a complete stream with its end mark, unlike the sync-flushed
    // blocks above. Even valid data is refused once that mark is reached.
    ASSERT_EQ(::compress(ended_bytes, &n, reinterpret_cast<const Bytef*>("x"), 1), Z_OK);
    std::string ended(reinterpret_cast<char*>(ended_bytes), n);
    zlib_stream reader;
    reader.init(zlib_stream::inflate);
    netbuf o;
    EXPECT_EQ(velmora_test::error_of([&] { reader.decompress(o, ended.data(), ended.size(), Z_SYNC_FLUSH); }),
              ":Error in 'decompress'");
}
