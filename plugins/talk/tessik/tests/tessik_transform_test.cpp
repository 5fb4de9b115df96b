/*
 * Checks the transforms that change sample type, channel count and rate between two audio formats.
 * A factory picks a transform or throws, and process then converts a buffer, appends the result
 * and returns the bytes appended. The tests go from the choice of transform through exact sample
 * values and malformed input to buffers cut into pieces or calls. Rate changes keep state between
 * calls, so compared streams each get their own transform. The last test runs the offline tool and
 * measures its output against sox.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "plugins/talk/tessik/audio_processor.h"
#include "tovu-rpt/tests/test_support.h"

using namespace tessik;
using velmora_test::error_of;
using velmora_test::no_error;

namespace {

const velmora_test::netbuf_start g_start;

template <class T>
netbuf pcm(const std::vector<T>& v) {
    return netbuf::from_buffer(v.data(), int(v.size() * sizeof(T)));
}

// To compare values, T must be the output's sample type; a tail shorter than one sample is left
// out.
template <class T>
std::vector<T> samples(const netbuf& b) {
    std::vector<T> v(size_t(b.size()) / sizeof(T));
    b.copy_front(v.data(), int(v.size() * sizeof(T)));
    return v;
}

// bytes as separate views, cut every `cut` bytes, so samples and frames
// straddle the pieces; bytes must outlive the buffer.
netbuf in_pieces(const std::string& bytes, int cut) {
    netbuf b;
    // The last piece takes what is left: 3996 bytes cut by 7 give 570 full pieces and one of 6
    // bytes.
    for (size_t at = 0; at < bytes.size(); at += size_t(cut))
        b.append_raw_static(bytes.data() + at, int(std::min(size_t(cut), bytes.size() - at)), false);
    return b;
}

// Counts the views by walking them, which lets a test prove that its input really is fragmented.
int pieces(const netbuf& b) {
    int n = 0;
    for (netbuf::iterator it(b); it.valid(); it.next())
        ++n;
    return n;
}

// From and To must agree with the sample types of the two formats, which is not checked. A new
// transform per call keeps resampler state from leaking between cases.
template <class From, class To>
std::vector<To> convert(const audio_format& from, const audio_format& to, const std::vector<From>& in) {
    auto t = create_audio_transform(from, to);
    netbuf out;
    const uint32_t n = t->process(pcm(in), out);
    EXPECT_EQ(n, uint32_t(out.size()));
    return samples<To>(out);
}

const audio_format s16_mono(sample_s16, 16000, 1), s16_stereo(sample_s16, 16000, 2);

TEST(Transform, FactoryChoosesOrRefuses) {
    // A null error means the factory must succeed. Equal formats give no_transform, a different
    // error from a pair that cannot be converted. The refused rows cover 8-bit and 32-bit integer
    // output, s32 to float, an unknown sample type, and a channel count or rate of zero. Float to
    // float is refused when only the channels differ but accepted from 48000 to 44100 Hz.
    struct row {
        audio_format from, to;
        const char* error;
    } rows[] = {
        {s16_mono, s16_mono, "no_transform"},
        {{sample_float, 16000, 1}, {sample_float, 16000, 2}, "unsupported_transform"},
        {{sample_u8, 8000, 1}, {sample_u8, 16000, 1}, "unsupported_transform"},
        {{sample_s8, 8000, 1}, {sample_s8, 16000, 1}, "unsupported_transform"},
        {s16_mono, {sample_u8, 16000, 1}, "unsupported_transform"},
        {s16_mono, {sample_s8, 16000, 1}, "unsupported_transform"},
        {s16_mono, {sample_s32, 48000, 1}, "unsupported_transform"},
        {{sample_float, 16000, 1}, {sample_float, 16000, 1}, "no_transform"},
        {{sample_float, 16000, 1}, {sample_float, 16000, 2}, "unsupported_transform"},
        {{sample_s32, 16000, 1}, {sample_float, 16000, 1}, "unsupported_transform"},
        {{12, 16000, 1}, s16_mono, "unsupported_transform"},
        {s16_mono, {12, 16000, 1}, "unsupported_transform"},
        {{sample_s16, 16000, 0}, s16_mono, "unsupported_transform"},
        {s16_mono, {sample_s16, 0, 1}, "unsupported_transform"},
        // Every member of the family.
        {{sample_s8, 16000, 1}, {sample_float, 16000, 1}, nullptr},
        {{sample_s8, 16000, 1}, {sample_s16, 48000, 2}, nullptr},
        {{sample_u8, 8000, 1}, {sample_float, 16000, 1}, nullptr},
        {{sample_u8, 8000, 1}, {sample_s16, 8000, 1}, nullptr},
        {s16_mono, {sample_float, 48000, 2}, nullptr},
        {s16_mono, s16_stereo, nullptr},
        {s16_mono, {sample_s16, 44100, 2}, nullptr},
        {s16_mono, {sample_s16, 48000, 1}, nullptr},
        {{sample_s32, 48000, 2}, s16_mono, nullptr},
        {{sample_float, 48000, 2}, s16_mono, nullptr},
        {{sample_float, 48000, 2}, {sample_float, 44100, 2}, nullptr},
    };
    for (const row& r : rows) {
        // Only the factory call is inside the lambda: a bad pair has to fail on creation, before
        // any audio is processed.
        const std::string e = error_of([&] { create_audio_transform(r.from, r.to); });
        EXPECT_EQ(e, r.error ? r.error : no_error) << r.from.to_string() << " type " << r.from.sample_type << " -> "
                                                  << r.to.to_string() << " type " << r.to.sample_type;
    }
}

TEST(Transform, FormatValues) {
    // Stereo becomes mono by adding the channels, not by averaging: 20000 + 20000 is limited to
    // 32767, its negative to -32767, and 100 - 300 gives -200.
    EXPECT_EQ((convert<int16_t, int16_t>(s16_stereo, s16_mono, {20000, 20000, -20000, -20000, 100, -300})),
              (std::vector<int16_t>{32767, -32767, -200}));
    // The divisor is 32767, so the largest sample becomes exactly 1.0; the mono sample is copied
    // to both channels.
    EXPECT_EQ((convert<int16_t, float>(s16_mono, {sample_float, 16000, 2}, {32767, -16384})),
              (std::vector<float>{1.0f, 1.0f, -16384 / 32767.0f, -16384 / 32767.0f}));
    // The sum of two -32768 samples is limited to -1.0, not passed on as about -2.
    EXPECT_EQ((convert<int16_t, float>(s16_stereo, {sample_float, 16000, 1}, {-32768, -32768})),
              (std::vector<float>{-1.0f}));
    // Signed 8-bit sums are limited unevenly before the division by 128: 64 + 64 gives 1.0, but
    // -64 - 64 gives -127 / 128 = -0.9921875.
    EXPECT_EQ((convert<signed char, float>({sample_s8, 8000, 2}, {sample_float, 8000, 1}, {64, 64, -64, -64, 127, 127,
                                                                                            -128, -128, 3, -1})),
              (std::vector<float>{1.0f, -0.9921875f, 1.0f, -0.9921875f, 2 / 128.0f}));
    // Without a sum the lower limit does not apply, and -128 reaches -1.0.
    EXPECT_EQ((convert<signed char, float>({sample_s8, 8000, 1}, {sample_float, 8000, 1}, {-128, 64})),
              (std::vector<float>{-1.0f, 0.5f}));
    // Unsigned samples are centred on 128 before they are added: 192 and 128 become 64 + 0, and 64
    // / 128 is 0.5. Here both ends reach full scale.
    EXPECT_EQ((convert<unsigned char, float>({sample_u8, 8000, 2}, {sample_float, 8000, 1}, {255, 255, 0, 0, 192, 128})),
              (std::vector<float>{1.0f, -1.0f, 0.5f}));
    // Each step of the 8-bit value is worth 256: 255 gives (255 - 128) * 256 = 32512, not 32767.
    EXPECT_EQ((convert<unsigned char, int16_t>({sample_u8, 8000, 1}, {sample_s16, 8000, 1}, {0, 128, 255})),
              (std::vector<int16_t>{-32768, 0, 32512}));
    // Summing brings the limits back: two zeros stop at -32767, while a single zero gives -32768.
    // 129 twice is (1 + 1) * 256 = 512.
    EXPECT_EQ((convert<unsigned char, int16_t>({sample_u8, 8000, 2}, {sample_s16, 8000, 1}, {0, 0, 255, 255, 129, 129})),
              (std::vector<int16_t>{-32767, 32767, 512}));
    EXPECT_EQ((convert<signed char, int16_t>({sample_s8, 8000, 1}, {sample_s16, 8000, 2}, {-2})),
              (std::vector<int16_t>{-512, -512}));
    // Floats are limited to the range -1 to 1, multiplied by 32767 and cut towards zero: 0.5 gives
    // 16383.5 and so 16383. NaN has no integer value in C++, so its result of 0 needs a case of
    // its own.
    EXPECT_EQ((convert<float, int16_t>({sample_float, 16000, 1}, s16_mono, {1.5f, -1.5f, 0.5f, -0.99999f, NAN})),
              (std::vector<int16_t>{32767, -32767, 16383, -32766, 0}));
    // Channels are added before the limit applies: 0.75 + 0.75 is cut to 1.0, and -0.75 * 32767 =
    // -24575.25 loses its fraction.
    EXPECT_EQ((convert<float, int16_t>({sample_float, 16000, 2}, s16_mono, {0.75f, 0.75f, -0.25f, -0.5f})),
              (std::vector<int16_t>{32767, -24575}));
    // Dividing by 65536 rounds towards zero, so -7 gives 0; an arithmetic shift would give -1.
    EXPECT_EQ((convert<int32_t, int16_t>({sample_s32, 16000, 1}, s16_mono, {-7, -65536, 65535, INT32_MIN, INT32_MAX})),
              (std::vector<int16_t>{0, -1, 0, -32768, 32767}));
    // Both pairs overflow a 32-bit sum, INT32_MAX and 1 by just one, yet the results must stay at
    // the limits and not wrap.
    EXPECT_EQ((convert<int32_t, int16_t>({sample_s32, 16000, 2}, s16_mono, {INT32_MIN, INT32_MIN, INT32_MAX, 1})),
              (std::vector<int16_t>{-32767, 32767}));
}

TEST(Transform, EmptyUnalignedAndIncompleteInput) {
    auto t16 = create_audio_transform(s16_mono, s16_stereo);
    // Text already in out shows later that neither the empty input nor a refused one changed the
    // buffer.
    netbuf out = netbuf::from_string("kept");
    EXPECT_EQ(t16->process(netbuf(), out), 0u);
    // Three bytes cannot be whole 16-bit samples. The same error is expected from the transform
    // that changes the rate, and from float input whose length is not a multiple of four.
    EXPECT_EQ(error_of([&] { t16->process(netbuf::from_string("abc"), out); }), "unaligned_netbuf");
    auto rate = create_audio_transform(s16_mono, {sample_s16, 48000, 1});
    EXPECT_EQ(error_of([&] { rate->process(netbuf::from_string("abc"), out); }), "unaligned_netbuf");
    auto f32 = create_audio_transform({sample_float, 16000, 1}, s16_mono);
    EXPECT_EQ(error_of([&] { f32->process(netbuf::from_string("abcdef"), out); }), "unaligned_netbuf");
    EXPECT_EQ(out.to_string(), "kept") << "a refused input appends nothing";
    // 8192 bytes are 4096 frames, and at this ratio they would become about 1.6 * 10^13 frames,
    // far beyond a 32-bit size.
    auto extreme = create_audio_transform({sample_s16, 1, 1}, {sample_s16, 4000000000u, 1});
    EXPECT_EQ(error_of([&] { extreme->process(netbuf::from_string(std::string(8192, '\0')), out); }), "invalid_size");
    EXPECT_EQ(out.to_string(), "kept");

    // 8-bit input of any length: the incomplete last frame is ignored.
    auto t8 = create_audio_transform({sample_u8, 8000, 2}, {sample_s16, 8000, 1});
    netbuf o8;
    // The first two bytes form one silent stereo frame and give one 16-bit sample, hence 2 bytes
    // returned; the third byte has no partner.
    EXPECT_EQ(t8->process(netbuf::from_string(std::string("\x80\x80\x81", 3)), o8), 2u);
    EXPECT_EQ(samples<int16_t>(o8), std::vector<int16_t>{0});
    // Even 16-bit input that ends inside a stereo frame drops only that frame.
    netbuf o16;
    // Six bytes are whole samples, so there is no alignment error: 1 + 2 gives 3, and the unpaired
    // last sample is dropped.
    EXPECT_EQ(create_audio_transform(s16_stereo, s16_mono)->process(pcm<int16_t>({1, 2, 3}), o16), 2u);
    EXPECT_EQ(samples<int16_t>(o16), std::vector<int16_t>{3});
}

// Pieces are the buffer's own business: a frame split between two views
// converts exactly as if it were whole.
TEST(Transform, FramesSplitBetweenPiecesConvertWhole) {
    std::vector<int16_t> stereo(2 * 999);
    for (size_t i = 0; i < stereo.size(); ++i)
        stereo[i] = int16_t(std::lround(12000 * std::sin(0.01 * double(i))));
    const netbuf whole = pcm(stereo);
    // One target keeps the rate and two change it, so both plain conversion and resampling meet
    // split frames.
    for (const audio_format& to : {audio_format(sample_float, 16000, 1), audio_format(sample_float, 48000, 2),
                                   audio_format(sample_s16, 44100, 2)}) {
        auto a = create_audio_transform(s16_stereo, to);
        auto b = create_audio_transform(s16_stereo, to);
        netbuf one, split;
        a->process(whole, one);
        const std::string bytes = whole.to_string();
        // Frames are four bytes long and 7 shares no factor with 4, so the cuts fall at every
        // possible offset within a frame.
        const netbuf cut = in_pieces(bytes, 7);
        ASSERT_GT(pieces(cut), 500);
        b->process(cut, split);
        // Keeps the comparison below from passing on two empty outputs.
        EXPECT_GT(one.size(), 0);
        EXPECT_EQ(one.to_string(), split.to_string()) << to.to_string();
    }
}

// The resampler's state runs on from call to call: 20 ms calls give the
// stream one call gives.
TEST(Transform, RateStreamIsContinuous) {
    std::vector<int16_t> mono(3200);
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = int16_t(std::lround(8000 * std::sin(0.2 * double(i))));
    const audio_format to(sample_float, 48000, 2);
    auto whole = create_audio_transform(s16_mono, to);
    auto blocks = create_audio_transform(s16_mono, to);
    netbuf one, many;
    whole->process(pcm(mono), one);
    uint32_t first = 0;
    for (size_t at = 0; at < mono.size(); at += 320) {
        // Ten calls of 320 frames on one transform; a new one per block would lose the resampler's
        // state at each boundary.
        const uint32_t n =
            blocks->process(pcm(std::vector<int16_t>(mono.begin() + long(at), mono.begin() + long(at) + 320)), many);
        if (!at) first = n;
    }
    // 320 frames at three times the rate: about 960 frames of two floats.
    EXPECT_NEAR(double(first) / 8, 960, 32);
    // Compared byte for byte, so even a rounding difference at a block boundary fails.
    EXPECT_EQ(one.to_string(), many.to_string());
    const std::vector<float> out = samples<float>(many);
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        ASSERT_EQ(out[i], out[i + 1]) << "both channels carry the same samples";
}

// The offline tool against sox, on the same file: a mix of tones, after
// finding the resamplers' (fractional) delay.
TEST(Transform, OfflineToolAgreesWithSox) {
    velmora_test::temp_dir dir("tessik");
    const std::string tool = std::string(VELMORA_BINARY_DIR) + "/tools/tessik_offline";
    const std::string snr = "/usr/bin/python3 " + velmora_test::test_file("snr.py");
    // One row raises the rate by a whole factor of 3, the other lowers it from 44100 to 16000 Hz,
    // which is not a whole ratio. channels is also the number of result lines expected.
    struct row {
        const char* rate;
        const char* to;
        const char* sox_out;
        const char* ref_type;
        int channels;
    } rows[] = {
        {"16000", "float:48000:2", "-e floating-point -b 32 -r 48000 -c 2", "f32", 2},
        {"44100", "s16:16000:1", "-e signed -b 16 -r 16000 -c 1", "s16", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.to);
        const std::string in = dir / "in.wav", ours = dir / "ours.wav", ref = dir / "ref.raw";
        ASSERT_EQ(velmora_test::shell(dir.path(), std::string("sox -n -r ") + r.rate +
                                                      " -b 16 -c 1 in.wav synth 3 sine 300 sine 1000 sine 3000 "
                                                      "remix 1-3 vol 0.3"),
                  0);
        ASSERT_EQ(velmora_test::shell(dir.path(), tool + " convert in.wav --to " + r.to + " ours.wav"), 0);
        // sox converts the same input to the same type, rate and channel count, so the two outputs
        // can be compared sample by sample.
        ASSERT_EQ(velmora_test::shell(dir.path(), std::string("sox in.wav -t raw ") + r.sox_out + " ref.raw"), 0);
        int status = -1;
        const std::vector<std::string> lines = velmora_test::split_lines(velmora_test::run(
            snr + " " + ours + " " + ref + " " + r.ref_type + " " + std::to_string(r.channels), &status));
        ASSERT_EQ(status, 0);
        ASSERT_EQ(lines.size(), size_t(r.channels));
        // Each channel must pass by itself; 40 dB means the difference has at most 1/10000 of the
        // signal's power.
        for (const std::string& l : lines)
            EXPECT_GE(std::stod(l), 40.0) << "SNR against sox in dB";
    }
}

}  // namespace
