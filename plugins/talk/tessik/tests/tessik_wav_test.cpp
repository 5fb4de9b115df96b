/*
 * Checks a WAV decoder that parses the header, reports the format and passes the sample bytes on
 * unchanged. Most of the checking is done by running each file twice, once in a single call and
 * once byte by byte, and expecting the same outcome. Inputs come from sox and ffmpeg or are
 * assembled from small chunk builders, which can also state sizes that are wrong. A header the
 * decoder cannot accept leaves has_format false and the output empty.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "plugins/talk/tessik/codecs.h"
#include "tovu-rpt/tests/test_support.h"

using namespace tessik;

namespace {

const velmora_test::netbuf_start g_start;

struct decoded {
    bool has_format = false;
    audio_format format;
    std::string out;
    uint32_t returned = 0;
    // Bytes handed over when has_format turned true (0: never).
    size_t format_at = 0;
};

// With a single call the point where the format appeared cannot be narrowed down, so format_at is
// simply the file size.
decoded decode_whole(const std::string& file) {
    auto d = create_wav_decoder();
    decoded r;
    netbuf out;
    r.returned = d->process(netbuf::from_string(file), out);
    r.has_format = d->has_format();
    r.format = d->get_format();
    r.out = out.to_string();
    if (r.has_format) r.format_at = file.size();
    return r;
}

// Puts a call boundary after each byte, so tags, sizes and fields must all survive being split.
// The returned counts are added up to compare with the total output.
decoded decode_bytewise(const std::string& file) {
    auto d = create_wav_decoder();
    decoded r;
    netbuf out;
    for (size_t i = 0; i < file.size(); ++i) {
        r.returned += d->process(netbuf::from_string(file.substr(i, 1)), out);
        // Records only the first time; i + 1 counts the byte just handed over, which leaves 0 free
        // to mean never.
        if (!r.format_at && d->has_format()) r.format_at = i + 1;
    }
    r.has_format = d->has_format();
    r.format = d->get_format();
    r.out = out.to_string();
    return r;
}

// Where the data chunk's header ends, found without the decoder.
size_t data_header_end(const std::string& file) {
    // Skips the 12 bytes of RIFF tag, size and WAVE tag to reach the first chunk.
    size_t pos = 12;
    const bool big = file.compare(0, 4, "RIFX") == 0;
    while (pos + 8 <= file.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(file.data() + pos + 4);
        const uint32_t size = big ? uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]
                                  : uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
        if (file.compare(pos, 4, "data") == 0) return pos + 8;
        // Moves by the stored size alone, with no pad byte after an odd chunk.
        pos += 8 + size;
    }
    return 0;
}

// Fixtures from sox and ffmpeg; the expected samples are what sox itself
// reads from the file as raw bytes in the file's own encoding.
TEST(WavDecoder, FilesFromSoxAndFfmpeg) {
    velmora_test::temp_dir dir("tessik-wav");
    struct row {
        const char* name;
        const char* make;
        const char* raw;  // sox options giving the data as stored; null: the file must fail
        uint32_t type, rate, channels;
    } rows[] = {
        {"u8.wav", "sox -n -r 8000 -b 8 -e unsigned u8.wav synth 0.5 sine 440", "", sample_u8, 8000, 1},
        {"s16.wav", "sox -n -r 44100 -b 16 -c 2 s16.wav synth 0.5 sine 440", "", sample_s16, 44100, 2},
        {"s24.wav", "sox -n -t wavpcm -r 16000 -b 24 s24.wav synth 0.5 sine 440", "", sample_s16, 16000, 1},
        {"rifx.wav", "sox -n -B -r 16000 -b 16 -c 1 rifx.wav synth 0.5 sine 440", "-B", sample_s16, 16000, 1},
        {"list.wav",
         "ffmpeg -loglevel error -f lavfi -i sine=frequency=440:duration=0.5 -ar 22050 -metadata title=x list.wav",
         "", sample_s16, 22050, 1},
        {"float.wav", "sox -n -e floating-point -b 32 -r 16000 float.wav synth 0.5 sine 440", nullptr, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(velmora_test::shell(dir.path(), r.make), 0);
        const std::string file = velmora_test::read_file(dir / r.name);
        ASSERT_GT(file.size(), 100u);
        // These two checks make sure the tools produced the feature the row is there for: a
        // big-endian file, and a LIST chunk in front of the data.
        if (std::string(r.name) == "rifx.wav") ASSERT_EQ(file.substr(0, 4), "RIFX");
        if (std::string(r.name) == "list.wav") ASSERT_LT(file.find("LIST"), file.find("data"));
        const decoded whole = decode_whole(file), bytewise = decode_bytewise(file);
        for (const decoded* d : {&whole, &bytewise}) {
            // A refused file gives no format, no output and a return of 0, however it is cut.
            if (!r.raw) {
                EXPECT_FALSE(d->has_format);
                EXPECT_EQ(d->out, "");
                EXPECT_EQ(d->returned, 0u);
                continue;
            }
            EXPECT_TRUE(d->has_format);
            EXPECT_EQ(d->format, audio_format(r.type, r.rate, r.channels)) << d->format.to_string();
            EXPECT_EQ(d->returned, d->out.size());
        }
        if (!r.raw) continue;
        // sox strips the header but keeps the stored encoding; -B keeps the big-endian byte order,
        // since the decoder does not swap samples.
        ASSERT_EQ(velmora_test::shell(dir.path(), std::string("sox ") + r.name + " -t raw " + r.raw + " out.raw"), 0);
        const std::string raw = velmora_test::read_file(dir / "out.raw");
        EXPECT_EQ(whole.out, raw);
        EXPECT_EQ(bytewise.out, raw);
        EXPECT_EQ(bytewise.format_at, data_header_end(file)) << "has_format turns true with the header's last byte";
    }
}

std::string le16(uint32_t v) { return std::string{char(v), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
// size is independent of the body's length, so a row can state a size that does not match its
// content.
std::string chunk(const std::string& id, uint32_t size, const std::string& body) { return id + le32(size) + body; }
// Byte rate and block size are worked out for two-byte samples, so they fit bits only when it is
// 16: mono at 8000 Hz gives 16000 and 2.
std::string fmt_body(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits) {
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * 2) + le16(channels * 2) + le16(bits);
}
// The RIFF size is 0 although chunks follow, and rows built on it still decode, so that field must
// not limit parsing.
const std::string head = "RIFF" + le32(0) + "WAVE";
const std::string pcm_fmt = chunk("fmt ", 16, fmt_body(1, 1, 8000, 16));

// Sizes and fields from the file are checked before use; what does not
// fit never reads or skips past what was handed over.
TEST(WavDecoder, HandMadeFiles) {
    // Sizes near 2^32 test the skipping arithmetic: 0xfffffff8 plus the 8 header bytes is 0 in 32
    // bits, which would make no progress or find the next chunk too early. The stated data size
    // does not end the output either, so "more" behind a two-byte data chunk still comes out. A
    // fmt chunk must state at least the 16 bytes its fields take, while extra bytes are skipped.
    struct row {
        const char* what;
        std::string file;
        bool has_format;
        std::string out;
    } rows[] = {
        {"plain", head + pcm_fmt + chunk("data", 4, "abcd"), true, "abcd"},
        {"tag 0 is PCM too", head + chunk("fmt ", 16, fmt_body(0, 1, 8000, 16)) + chunk("data", 2, "ab"), true, "ab"},
        {"bytes past the data chunk pass on", head + pcm_fmt + chunk("data", 2, "ab") + "more", true, "abmore"},
        {"huge data size is not enforced", head + pcm_fmt + chunk("data", 0xffffffff, "ab"), true, "ab"},
        {"fmt body longer than 16", head + chunk("fmt ", 18, fmt_body(1, 1, 8000, 16) + "xx") + chunk("data", 1, "z"),
         true, "z"},
        {"odd chunk without pad byte", head + pcm_fmt + chunk("junk", 1, "j") + chunk("data", 1, "z"), true, "z"},
        {"chunk before fmt near 2^32", head + chunk("junk", 0xfffffff8, "only a little") + pcm_fmt, false, ""},
        {"fmt size near 2^32", head + chunk("fmt ", 0xfffffff0, fmt_body(1, 1, 8000, 16)) + chunk("data", 1, "z"),
         false, ""},
        {"fmt shorter than its fields", head + chunk("fmt ", 8, fmt_body(1, 1, 8000, 16)) + chunk("data", 1, "z"),
         false, ""},
        {"no channels", head + chunk("fmt ", 16, fmt_body(1, 0, 8000, 16)) + chunk("data", 1, "z"), false, ""},
        {"no rate", head + chunk("fmt ", 16, fmt_body(1, 1, 0, 16)) + chunk("data", 1, "z"), false, ""},
        {"extensible tag", head + chunk("fmt ", 16, fmt_body(0xfffe, 1, 8000, 16)) + chunk("data", 1, "z"), false,
         ""},
        {"not RIFF", "RIFY" + le32(0) + "WAVE" + pcm_fmt + chunk("data", 1, "z"), false, ""},
        {"not WAVE", "RIFF" + le32(0) + "AVI " + pcm_fmt + chunk("data", 1, "z"), false, ""},
        {"cut in the fmt chunk", head + pcm_fmt.substr(0, 20), false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // One expected result serves both ways of feeding the file, so how the input is cut must
        // not change the outcome.
        for (const decoded& d : {decode_whole(r.file), decode_bytewise(r.file)}) {
            EXPECT_EQ(d.has_format, r.has_format);
            EXPECT_EQ(d.out, r.out);
        }
    }
}

TEST(WavDecoder, FailureIsFinal) {
    auto d = create_wav_decoder();
    netbuf out;
    EXPECT_EQ(d->process(netbuf::from_string("RIFF" + le32(0) + "WAVX"), out), 0u);
    // This file would decode in a new decoder; here it is swallowed because the earlier failure
    // sticks.
    EXPECT_EQ(d->process(netbuf::from_string(head + pcm_fmt + chunk("data", 2, "ab")), out), 0u);
    EXPECT_FALSE(d->has_format());
    // get_format still answers with 16-bit mono at 16000 Hz after a failure, so a caller has to
    // ask has_format first.
    EXPECT_EQ(d->get_format(), audio_format(sample_s16, 16000, 1));
    EXPECT_TRUE(out.empty());
}

TEST(WavDecoder, RifxChannelsAreByteSwapped) {
    // The explicit lengths are needed because the literals contain zero bytes, which would
    // otherwise end the string early.
    const std::string be_fmt = std::string("\x00\x01\x00\x01\x00\x00\x1f\x40\x00\x00\x3e\x80\x00\x02\x00\x10", 16);
    const std::string file = "RIFX" + le32(0) + "WAVE" + "fmt " + std::string("\x00\x00\x00\x10", 4) + be_fmt +
                             "data" + std::string("\x00\x00\x00\x02", 4) + "\x12\x34";
    const decoded d = decode_whole(file);
    EXPECT_TRUE(d.has_format);
    EXPECT_EQ(d.format, audio_format(sample_s16, 8000, 1));
    // Only the header fields are read as big-endian. The sample bytes keep their order, so whoever
    // takes them must deal with it.
    EXPECT_EQ(d.out, "\x12\x34") << "samples pass as stored";
}

}  // namespace
