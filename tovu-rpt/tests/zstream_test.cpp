#include "tovu-rpt/zstream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "tovu-rpt/tests/package_fixture.h"

namespace {

using package_test::error_of;
using tovu::zlib_compress;
using tovu::zlib_decompress;

class ZStream : public package_test::TempDirTest {};

std::string sample(size_t n, unsigned seed) {
    // Text-like data that compresses, with some random bytes mixed in.
    std::mt19937 rng(seed);
    std::string s;
    static const char* words[] = {"remote ", "desktop ", "session ", "frame ", "\n", "\x01\xff"};
    while (s.size() < n) {
        if (rng() % 4 == 0)
            s.push_back(char(rng()));
        else
            s += words[rng() % 6];
    }
    s.resize(n);
    return s;
}

std::string compress(bool gzip, const std::string& in, size_t piece) {
    zlib_compress z(gzip);
    netbuf out;
    for (size_t at = 0; at < in.size(); at += piece)
        z.push(out, in.data() + at, std::min(piece, in.size() - at));
    z.finish(out);
    return out.to_string();
}

std::string decompress(bool gzip, const std::string& in, size_t piece, size_t limit = zlib_decompress::default_limit) {
    zlib_decompress z(gzip, limit);
    netbuf out;
    for (size_t at = 0; at < in.size(); at += piece)
        z.push(out, in.data() + at, std::min(piece, in.size() - at));
    return out.to_string();
}

TEST_F(ZStream, OurOutputReadsInPythonAndGzip) {
    for (bool gzip : {true, false}) {
        for (size_t n : {size_t(0), size_t(1), size_t(5000), size_t(400000)}) {
            SCOPED_TRACE(testing::Message() << "gzip=" << gzip << " n=" << n);
            const std::string in = sample(n, unsigned(n));
            put("in", in);
            put("z", compress(gzip, in, 7777));
            ASSERT_EQ(run("python3 -c \"import zlib,sys; d=open('z','rb').read(); "
                          "open('py','wb').write(zlib.decompress(d, " + std::string(gzip ? "31" : "15") + "))\""),
                      0);
            EXPECT_TRUE(get("py") == in);
            if (gzip) {
                EXPECT_EQ(run("gzip -t < z"), 0);
                ASSERT_EQ(run("gzip -dc < z > gz"), 0);
                EXPECT_TRUE(get("gz") == in);
            }
        }
    }
}

TEST_F(ZStream, ForeignStreamsDecodeWholeAndByteByByte) {
    const std::string in = sample(200000, 7);
    put("in", in);
    ASSERT_EQ(run("gzip -c -9 < in > in.gz"), 0);
    ASSERT_EQ(run("python3 -c \"import zlib; d=open('in','rb').read(); "
                  "open('in.zl','wb').write(zlib.compress(d, 1)); "
                  "c=zlib.compressobj(6, zlib.DEFLATED, 31); "
                  "open('in.pygz','wb').write(c.compress(d)+c.flush())\""),
              0);
    const struct {
        const char* file;
        bool gzip;
    } cases[] = {{"in.gz", true}, {"in.pygz", true}, {"in.zl", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string packed = get(c.file);
        EXPECT_TRUE(decompress(c.gzip, packed, packed.size()) == in);
        EXPECT_TRUE(decompress(c.gzip, packed, 1) == in);
        EXPECT_TRUE(decompress(c.gzip, packed, 4099) == in);
    }
}

TEST_F(ZStream, EmptyStreamIsComplete) {
    const std::string gz = compress(true, "", 1);
    const std::string zl = compress(false, "", 1);
    ASSERT_GE(gz.size(), 18u);  // 10-byte header, empty block, CRC and length
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(zl, std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    put("z", gz);
    EXPECT_EQ(run("gzip -t < z"), 0);
    EXPECT_EQ(decompress(true, gz, 1), "");
}

TEST_F(ZStream, WrapperIsNotDetected) {
    const std::string in = sample(1000, 3);
    for (bool gzip : {true, false}) {
        const std::string packed = compress(gzip, in, in.size());
        EXPECT_EQ(error_of([&] { decompress(!gzip, packed, packed.size()); }), ":Error in 'push'");
    }
}

TEST_F(ZStream, BytesAfterTheEndAreDroppedAndLaterPushesRefused) {
    const std::string in = sample(3000, 4);
    for (bool gzip : {true, false}) {
        zlib_decompress z(gzip);
        netbuf out = netbuf::from_string("kept:");
        const std::string piece = compress(gzip, in, 100) + "trailing junk";
        EXPECT_TRUE(z.push(out, piece.data(), piece.size()));
        EXPECT_TRUE(out.to_string() == "kept:" + in);
        EXPECT_FALSE(z.push(out, "more", 4));
        EXPECT_FALSE(z.push(out, netbuf::from_string("more")));
        EXPECT_EQ(out.size(), int(in.size() + 5));
    }
}

TEST_F(ZStream, CompressorAfterFinish) {
    zlib_compress z(true);
    netbuf out;
    z.push(out, "abc", 3);
    z.finish(out);
    const std::string done = out.to_string();
    z.finish(out);
    EXPECT_TRUE(out.to_string() == done);
    EXPECT_EQ(error_of([&] { z.push(out, "x", 1); }), ":Error in 'push'");
    EXPECT_TRUE(out.to_string() == done);
    EXPECT_EQ(decompress(true, done, 2), "abc");
}

TEST_F(ZStream, EmptyPiecesAreHarmless) {
    zlib_compress z(false);
    netbuf out;
    z.push(out, "abc", 3);
    z.push(out, "", 0);
    z.push(out, nullptr, 0);
    z.push(out, netbuf());
    z.finish(out);
    EXPECT_EQ(decompress(false, out.to_string(), 1), "abc");
}

TEST_F(ZStream, CorruptStreamKeepsWhatWasDecoded) {
    const std::string in = sample(300000, 5);
    put("in", in);
    // The data up to a full flush, then a block of the reserved type.
    ASSERT_EQ(run("python3 -c \"import zlib; c=zlib.compressobj(6, zlib.DEFLATED, 15); "
                  "open('bad','wb').write(c.compress(open('in','rb').read()) + "
                  "c.flush(zlib.Z_FULL_FLUSH) + bytes([0xff, 0xff, 0xff]))\""),
              0);
    std::string wrong_check = compress(false, in, in.size());
    wrong_check.back() ^= 1;
    for (const std::string& packed : {get("bad"), wrong_check}) {
        for (size_t piece : {packed.size(), size_t(1000)}) {
            zlib_decompress z(false);
            netbuf out = netbuf::from_string("x");
            EXPECT_EQ(error_of([&] {
                          for (size_t at = 0; at < packed.size(); at += piece)
                              z.push(out, packed.data() + at, std::min(piece, packed.size() - at));
                      }),
                      ":Error in 'push'");
            EXPECT_TRUE(out.to_string() == "x" + in);
        }
    }
}

// A checksum left unverified: the data decodes and ends as before, corrupt
// blocks still fail.
TEST_F(ZStream, UnverifiedStreamSkipsOnlyTheChecksum) {
    const std::string in = sample(50000, 8);
    std::string wrong_check = compress(false, in, in.size());
    wrong_check.back() ^= 1;
    std::string bad_block = compress(false, in, in.size());
    bad_block[2] = char(0xff);  // the first block's type is the reserved one
    const struct {
        const std::string& packed;
        std::string error;
    } cases[] = {{wrong_check, velmora_test::no_error}, {bad_block, ":Error in 'push'"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        zlib_decompress z(false, zlib_decompress::default_limit, false);
        netbuf out;
        EXPECT_EQ(error_of([&] { z.push(out, c.packed.data(), c.packed.size()); }), c.error);
        if (c.error == velmora_test::no_error) {
            EXPECT_TRUE(out.to_string() == in);
            EXPECT_FALSE(z.push(out, "x", 1));  // it ended
        }
    }
}

// Levels changed between flushes, as a sender does that stores what does
// not compress: one stream that Python and we decode; level 0 stores.
TEST_F(ZStream, LevelChangesWithinOneStream) {
    const std::string text = sample(70000, 9);
    std::string noise(70000, '\0');
    std::mt19937 rng(10);
    for (char& c : noise) c = char(rng());
    const struct {
        int level;
        const std::string& piece;
    } steps[] = {{-1, text}, {0, text}, {0, noise}, {9, text}, {0, noise}, {1, text}, {-1, noise}};
    for (bool gzip : {false, true}) {
        SCOPED_TRACE(gzip);
        zlib_compress z(gzip);
        netbuf out;
        std::string all;
        for (const auto& step : steps) {
            z.set_level(out, step.level);
            EXPECT_EQ(z.level(), step.level);
            const int before = out.size();
            z.push(out, step.piece.data(), step.piece.size());
            z.flush(out);
            const int grew = out.size() - before;
            if (step.level == 0)
                EXPECT_GE(grew, int(step.piece.size()));  // stored as it is
            else if (&step.piece == &text)
                EXPECT_LT(grew, int(step.piece.size()) / 2);
            all += step.piece;
        }
        z.finish(out);
        const std::string packed = out.to_string();
        EXPECT_TRUE(decompress(gzip, packed, 1000) == all);
        put("in", all);
        put("z", packed);
        EXPECT_EQ(run("python3 -c \"import zlib; assert zlib.decompress(open('z','rb').read(), " +
                      std::string(gzip ? "31" : "15") + ") == open('in','rb').read()\""),
                  0);
    }
}

TEST_F(ZStream, TruncatedStreamNeverEnds) {
    const std::string in = sample(10000, 6);
    const std::string packed = compress(true, in, in.size());
    zlib_decompress z(true);
    netbuf out;
    EXPECT_TRUE(z.push(out, packed.data(), packed.size() - 4));
    EXPECT_TRUE(out.to_string() == in);
    EXPECT_TRUE(z.push(out, packed.data() + packed.size() - 4, 4));
    EXPECT_FALSE(z.push(out, "x", 1));
}

TEST_F(ZStream, OutputIsCappedByTheLimit) {
    // 4 MB of zeros packs to a few KB: the shape of a decompression bomb.
    const std::string zeros(4 << 20, '\0');
    const std::string packed = compress(true, zeros, zeros.size());
    const struct {
        size_t limit;
        size_t piece;
        bool fails;
    } cases[] = {
        {1000, packed.size(), true},      {1000, 1, true},
        {zeros.size() - 1, 333, true},    {zeros.size(), packed.size(), false},
        {zeros.size(), 1, false},         {0, packed.size(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit=" << c.limit << " piece=" << c.piece);
        zlib_decompress z(true, c.limit);
        netbuf out = netbuf::from_string("x");
        std::string error = "no error";
        try {
            for (size_t at = 0; at < packed.size(); at += c.piece)
                z.push(out, packed.data() + at, std::min(c.piece, packed.size() - at));
        } catch (const tovu::exception& e) {
            error = e.description();
        }
        EXPECT_EQ(error, c.fails ? ":Error in 'push'" : "no error");
        EXPECT_EQ(size_t(out.size()), 1 + std::min(c.limit, zeros.size()));
    }
}

TEST_F(ZStream, LimitHoldsWhenCorruptDataFollowsIt) {
    // A stored block of limit + 1 bytes, then an invalid block type: zlib
    // reports the error in the call that crossed the cap.
    const size_t limit = 1000;
    const uint16_t n = uint16_t(limit + 1);
    std::string packed = "\x78\x01";
    packed += '\0';
    packed += char(n & 0xff);
    packed += char(n >> 8);
    packed += char(~n & 0xff);
    packed += char((~n >> 8) & 0xff);
    packed += std::string(n, 'a');
    packed += '\x07';
    for (size_t piece : {packed.size(), size_t(1)}) {
        SCOPED_TRACE(piece);
        zlib_decompress z(false, limit);
        netbuf out;
        std::string error = "no error";
        try {
            for (size_t at = 0; at < packed.size(); at += piece)
                z.push(out, packed.data() + at, std::min(piece, packed.size() - at));
        } catch (const tovu::exception& e) {
            error = e.description();
        }
        EXPECT_EQ(error, ":Error in 'push'");
        EXPECT_EQ(size_t(out.size()), limit);
    }
}

TEST_F(ZStream, NetbufFormsWalkEveryView) {
    const std::string in = sample(50000, 8);
    netbuf many;
    for (size_t at = 0; at < in.size(); at += 1000) {
        netbuf piece = netbuf::from_string(in.substr(at, 1000));
        many.append(piece);
    }
    zlib_compress c(true);
    netbuf packed;
    c.push(packed, many);
    c.finish(packed);

    netbuf split;
    const std::string p = packed.to_string();
    for (size_t at = 0; at < p.size(); at += 10)
        split.append(netbuf::from_string(p.substr(at, 10)));
    zlib_decompress d(true);
    netbuf out;
    EXPECT_TRUE(d.push(out, split));
    EXPECT_TRUE(out.to_string() == in);
    EXPECT_FALSE(d.push(out, split));
}

TEST_F(ZStream, MatchesZlibsOwnOneShotOutput) {
    // Same level, window and memory level as compress2 at the default level:
    // the streams are byte-identical.
    const std::string in = sample(100000, 9);
    uLongf n = compressBound(uLong(in.size()));
    std::string ref(n, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&ref[0]), &n, reinterpret_cast<const Bytef*>(in.data()),
                        uLong(in.size()), Z_DEFAULT_COMPRESSION),
              Z_OK);
    ref.resize(n);
    EXPECT_TRUE(compress(false, in, in.size()) == ref);
}

}  // namespace
