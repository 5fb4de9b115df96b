/*
 * Checks the Speex encoder and decoder through their record format, a four-byte little-endian
 * length followed by that many payload bytes. One record stands for 320 samples, or 640 bytes of
 * 16-bit PCM. The tests encode generated tones, cut or corrupt the records before decoding them,
 * and finally compare a full round trip with the command-line Speex tools. Codec objects carry
 * state from call to call, so a comparison has to start from fresh ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/talk/tessik/codecs.h"
#include "tovu-rpt/tests/test_support.h"

using namespace tessik;

namespace {

const velmora_test::netbuf_start g_start;

// offset continues the wave of an earlier block: tone(640, 320) starts where tone(320) stopped.
// The two amplitudes add up to at most 12000, so the cast to int16_t cannot overflow.
netbuf tone(size_t samples, size_t offset = 0) {
    std::vector<int16_t> v(samples);
    for (size_t i = 0; i < samples; ++i)
        v[i] = int16_t(std::lround(9000 * std::sin(0.07 * double(i + offset)) + 3000 * std::sin(0.31 * double(i + offset))));
    return netbuf::from_buffer(v.data(), int(samples * 2));
}

// Needs four readable bytes from at onwards and does not check for them. The cast through uint8_t
// stops bytes above 0x7f from being sign-extended into the higher ones.
int32_t length_at(const std::string& b, size_t at) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
        u |= uint32_t(uint8_t(b[at + size_t(i)])) << (8 * i);
    return int32_t(u);
}

std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// Records of a few frames of a tone, from our encoder.
std::string records(int frames) {
    auto e = create_speex_encoder();
    netbuf out;
    // The new encoder makes the records independent of earlier tests; two frames are 640 samples
    // and give two records.
    e->process(tone(size_t(320 * frames)), out);
    return out.to_string();
}

TEST(SpeexEncoder, FramesDoNotDependOnHowInputIsCut) {
    auto e = create_speex_encoder();
    netbuf out;
    // One sample short of a frame: the encoder keeps the input and writes nothing.
    EXPECT_EQ(e->process(tone(319), out), 0u);
    EXPECT_TRUE(out.empty());
    // One more sample, in a piece of its own and split over two pieces.
    netbuf last;
    // Sample 319 occupies bytes 638 and 639, so each piece holds half of it and the encoder must
    // join them.
    last.append(netbuf(tone(320), 638, 1));
    last.append(netbuf(tone(320), 639, 1));
    const uint32_t n = e->process(last, out);
    const std::string one = out.to_string();
    ASSERT_GT(n, 4u);
    EXPECT_EQ(n, one.size());
    // The stored length counts the payload only, hence the 4 added for the prefix itself.
    EXPECT_EQ(size_t(length_at(one, 0)) + 4, one.size());

    auto whole = create_speex_encoder();
    netbuf ref;
    whole->process(tone(320), ref);
    EXPECT_EQ(ref.to_string(), one);

    netbuf two;
    // The same encoder goes on with the next 640 samples, and one call must now yield two records.
    const uint32_t m = whole->process(tone(640, 320), two);
    const std::string t = two.to_string();
    EXPECT_EQ(m, t.size());
    const size_t first = size_t(length_at(t, 0)) + 4;
    // Makes sure the second length prefix lies inside t before length_at reads it.
    ASSERT_LT(first + 4, t.size());
    EXPECT_EQ(first + 4 + size_t(length_at(t, first)), t.size()) << "two records";
}

TEST(SpeexDecoder, RecordsAndConcealment) {
    const std::string two = records(2);
    const size_t first = size_t(length_at(two, 0)) + 4;
    // returned counts the input bytes used as whole records, except for empty input, where it is
    // the 640 concealed bytes. The bad lengths aim at signed arithmetic: 0x7ffffffc plus the 4
    // prefix bytes is exactly 2^31, and 0xfffffffb is -5, which would step backwards. A length of
    // 9 with 8 bytes behind it is just one byte short.
    struct row {
        const char* what;
        std::string in;
        uint32_t returned;
        int appended;
    } rows[] = {
        {"empty conceals a lost frame", "", 640, 640},
        {"four bytes", std::string("\x01\x00\x00\x00", 4), 0, 0},
        {"one byte", "x", 0, 0},
        {"two whole records", two, uint32_t(two.size()), 1280},
        {"the second cut short", two.substr(0, two.size() - 1), uint32_t(first), 640},
        {"negative length", le32(0xffffffff) + "abcdefgh", 0, 0},
        {"INT32_MIN length", le32(0x80000000) + "abcdefgh", 0, 0},
        {"near 2^31", le32(0x7fffffff) + "abcdefgh", 0, 0},
        {"near 2^31 after a record", two.substr(0, first) + le32(0x7ffffffc) + "abcd", uint32_t(first), 640},
        {"longer than what follows", le32(9) + "abcdefgh", 0, 0},
        {"negative after a record", two.substr(0, first) + le32(0xfffffffb) + "abcdefgh", uint32_t(first), 640},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto d = create_speex_decoder();
        // The byte already in out shows that process appends and leaves existing content alone.
        netbuf out = netbuf::from_string("x");
        EXPECT_EQ(d->process(netbuf::from_string(r.in), out), r.returned);
        EXPECT_EQ(out.size(), 1 + r.appended);
    }
}

// 10 s of synthetic speech: our records and decoding against Debian's
// speexenc and speexdec at the same settings, by waveform SNR.
TEST(SpeexCodec, RoundTripMatchesSpeexTools) {
    velmora_test::temp_dir dir("tessik-speex");
    const std::string tool = std::string(VELMORA_BINARY_DIR) + "/tools/tessik_offline";
    // Padding before trimming gives exactly 10 s whatever the length of the spoken text, which is
    // what fixes the count at 500 records of 20 ms.
    ASSERT_EQ(velmora_test::shell(dir.path(),
                                  "espeak-ng -w speech.wav 'Remote support sessions carry calls between the two sides. "
                                  "The audio engine encodes every twenty milliseconds of speech into one small record, "
                                  "and the other side decodes them again, one after the other, for as long as the "
                                  "call goes on.' && sox speech.wav -r 16000 -b 16 -c 1 in.wav pad 0 10 trim 0 10 && "
                                  "sox in.wav -t raw -e signed -b 16 in.raw"),
              0);
    int status = -1;
    const std::string said = velmora_test::run(tool + " speex " + (dir / "in.wav") + " " + (dir / "ours.wav"), &status);
    ASSERT_EQ(status, 0);
    int records = 0, bytes = 0;
    ASSERT_EQ(std::sscanf(said.c_str(), "records %d bytes %d", &records, &bytes), 2) << said;
    EXPECT_EQ(records, 500);
    EXPECT_EQ(bytes % 500, 0) << "a constant bit rate: every record 4 + L bytes with the same L";
    EXPECT_GT(bytes / 500, 4 + 20);
    EXPECT_LE(bytes / 500, 4 + 40) << "16 kbit/s is at most 40 bytes per 20 ms";
    ASSERT_EQ(velmora_test::shell(dir.path(), "speexenc --wideband --bitrate 16000 in.wav ref.spx 2>/dev/null && "
                                              "speexdec ref.spx ref.wav 2>/dev/null"),
              0);
    const std::string snr = "/usr/bin/python3 " + velmora_test::test_file("snr.py") + " ";
    const std::string ours = velmora_test::run(snr + (dir / "ours.wav") + " " + (dir / "in.raw") + " s16 1", &status);
    ASSERT_EQ(status, 0);
    const std::string ref = velmora_test::run(snr + (dir / "ref.wav") + " " + (dir / "in.raw") + " s16 1", &status);
    ASSERT_EQ(status, 0);
    // Without this bound, two equally poor decodings could still agree within 1 dB.
    EXPECT_GT(std::stod(ref), 3.0) << "the reference decodes speech";
    EXPECT_NEAR(std::stod(ours), std::stod(ref), 1.0) << "SNR in dB, ours against speexenc and speexdec";
}

}  // namespace
