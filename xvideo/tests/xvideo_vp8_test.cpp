/*
 * Checks the VP8 encoder and decoder against libvpx's own command-line tools, and their edge cases
 * directly. The fixture makes raw pictures and a vpxenc stream in a temporary directory once; the
 * tests draw on them and add their own files beside them. Small helpers write and take apart IVF
 * files, so that packets can pass between the classes and the tools. Quality is compared as PSNR,
 * colour through an outside script and a sweep over the conversion functions.
 */
#include "xvideo/vpx_codec.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "tovu-rpt/tests/test_support.h"

namespace {

using XVideo::fourcc;
using XVideo::VideoFormat;
using XVideo::VideoFramePtr;

const velmora_test::netbuf_start g_start;

constexpr uint32_t W = 320, H = 240, FRAME = W * H * 3 / 2, COUNT = 50;

// Appends the low byte first whatever the host's byte order, as IVF wants: 320 (0x0140) becomes
// 0x40, 0x01. Bits above the sixteenth are lost, so put32 splits its value into halves first.
void put16(std::string& s, uint32_t v) { s += {char(v & 0xff), char(v >> 8 & 0xff)}; }
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// The fields before the loop add up to the 32 bytes that the second put16 announces as the header
// length. In the loop each frame gets a 12-byte header: its size, then a 64-bit time stamp written
// as two words, the upper one zero.
std::string ivf(const std::vector<std::string>& frames) {
    std::string s = "DKIF";
    put16(s, 0);
    put16(s, 32);
    s += "VP80";
    put16(s, W);
    put16(s, H);
    put32(s, 10);  // 10 pictures a second
    put32(s, 1);
    put32(s, uint32_t(frames.size()));
    put32(s, 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        put32(s, uint32_t(frames[i].size()));
        put32(s, uint32_t(i));
        put32(s, 0);
        s += frames[i];
    }
    return s;
}

// The inverse of ivf for the payloads: steps over the 32-byte file header, then from one 12-byte
// frame header to the next by the size stored there. A tail shorter than a frame header ends the
// walk, and substr shortens a last frame that the data does not fill.
std::vector<std::string> ivf_frames(const std::string& s) {
    std::vector<std::string> frames;
    size_t at = 32;
    while (at + 12 <= s.size()) {
        const uint32_t n = uint8_t(s[at]) | uint8_t(s[at + 1]) << 8 | uint8_t(s[at + 2]) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
        frames.push_back(s.substr(at + 12, n));
        at += 12 + n;
    }
    return frames;
}

// Peak signal-to-noise ratio in dB over the bytes, luma and chroma alike: a mean squared error of
// 1 gives 10 * log10(65025), about 48.13. Equal inputs divide by zero and give infinity, which
// still passes a lower bound.
double psnr(const std::string& a, const std::string& b) {
    EXPECT_EQ(a.size(), b.size());
    double se = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
        se += d * d;
    }
    return 10 * std::log10(255.0 * 255.0 / (se / double(a.size())));
}

VideoFramePtr yu12(const std::string& bytes, uint32_t w = W, uint32_t h = H) {
    return XVideo::makeFrame(VideoFormat(w, h, fourcc("YU12")), netbuf::from_string(bytes));
}

// Fifty pictures of ffmpeg's testsrc2 and vpxenc's stream of them, made once.
class XVideoVp8 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new velmora_test::temp_dir("xvideo-vp8");
        // The vpxenc options repeat the settings that VPX::VideoEncoder puts in its configuration
        // (quantizer range, buffer sizes, speed, static threshold, no lag), with the key-frame
        // distance fixed at 10, so the two streams can be compared at the same target rate.
        ASSERT_EQ(velmora_test::shell(s_dir->path(),
                                      "ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=10 -frames:v 50 "
                                      "-pix_fmt yuv420p -f rawvideo in.yuv && "
                                      "vpxenc -q --codec=vp8 --rt --cpu-used=5 --threads=1 --target-bitrate=160 "
                                      "--end-usage=vbr --min-q=20 --max-q=50 --buf-sz=1000 --buf-initial-sz=1000 "
                                      "--buf-optimal-sz=1000 --error-resilient=1 --lag-in-frames=0 --drop-frame=1 "
                                      "--static-thresh=1200 --auto-alt-ref=0 --kf-min-dist=10 --kf-max-dist=10 "
                                      "-w 320 -h 240 --fps=10/1 --ivf -o ref.ivf in.yuv"),
                  0);
        s_input = velmora_test::read_file(*s_dir / "in.yuv");
        ASSERT_EQ(s_input.size(), size_t(FRAME) * COUNT);
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    static std::string picture(uint32_t i) { return s_input.substr(size_t(i) * FRAME, FRAME); }

    static velmora_test::temp_dir* s_dir;
    static std::string s_input;
};

velmora_test::temp_dir* XVideoVp8::s_dir = nullptr;
std::string XVideoVp8::s_input;

TEST_F(XVideoVp8, OurStreamDecodesWithVpxdecAtVpxencQuality) {
    auto enc = XVideo::createVideoEncoder("vp8-libvpx", VideoFormat(W, H, fourcc("YU12")), {160, 10}, false);
    ASSERT_TRUE(enc);
    std::vector<std::string> frames;
    for (uint32_t i = 0; i < COUNT; ++i) {
        // A new frame for each picture: encode sets the key-frame flag but does not clear it, and
        // writes no data when the picture is dropped, so a reused frame would show the flag and
        // bytes of an earlier picture.
        VideoFramePtr out(new XVideo::VideoFrame);
        enc->encode(yu12(picture(i)), out);
        ASSERT_FALSE(out->data.empty()) << "picture " << i << " dropped";
        // 12 is the bits per pixel of YU12 and 842093913 is its code as a number, 0x32315559, the
        // characters Y, U, 1, 2 from the lowest byte up.
        EXPECT_EQ(out->codecParams, "vp8/320,240/12,842093913");
        EXPECT_EQ(bool(out->flags & XVideo::VideoFrame::KeyFrame), i % 10 == 0) << i;
        frames.push_back(out->data.to_string());
    }
    velmora_test::write_file(*s_dir / "ours.ivf", ivf(frames));
    ASSERT_EQ(velmora_test::shell(s_dir->path(), "vpxdec --i420 -o ours.yuv ours.ivf && "
                                                 "vpxdec --i420 -o ref.yuv ref.ivf"),
              0);
    const std::string ours = velmora_test::read_file(*s_dir / "ours.yuv");
    const std::string ref = velmora_test::read_file(*s_dir / "ref.yuv");
    ASSERT_EQ(ours.size(), s_input.size());  // all fifty pictures
    const double our_psnr = psnr(ours, s_input), ref_psnr = psnr(ref, s_input);
    size_t our_bytes = 0;
    for (const std::string& f : frames)
        our_bytes += f.size();
    // The file size less the 32-byte header and 50 frame headers of 12 bytes, 632 together, leaves
    // the VP8 payload, which is what our_bytes counts.
    printf("PSNR ours %.2f dB (%zu bytes), vpxenc %.2f dB (%zu bytes of IVF)\n", our_psnr, our_bytes, ref_psnr,
           velmora_test::read_file(*s_dir / "ref.ivf").size() - 32 - 12 * COUNT);
    EXPECT_GE(our_psnr, ref_psnr - 0.5) << "ours " << our_psnr << " dB, vpxenc " << ref_psnr << " dB";
    const std::string keys = velmora_test::run(
        "ffprobe -v error -select_streams v -show_frames -show_entries frame=key_frame -of csv=p=0 " +
        velmora_test::quote(*s_dir / "ours.ivf"));
    std::string want;
    for (uint32_t i = 0; i < COUNT; ++i)
        want += i % 10 == 0 ? "1\n" : "0\n";
    EXPECT_EQ(keys, want);
}

TEST_F(XVideoVp8, VpxencStreamToBgr4FollowsTheFormulaOverVpxdec) {
    const std::vector<std::string> frames = ivf_frames(velmora_test::read_file(*s_dir / "ref.ivf"));
    ASSERT_EQ(frames.size(), COUNT);
    auto dec = XVideo::createVideoDecoder("vp8-libvpx", VideoFormat(), VideoFormat(0, 0, fourcc("BGR4")), false);
    ASSERT_TRUE(dec);
    EXPECT_TRUE(dec->canDecode("vp8"));
    EXPECT_FALSE(dec->canDecode("jpeg"));
    std::string all;
    for (const std::string& f : frames) {
        VideoFramePtr out(new XVideo::VideoFrame);
        // decode replaces data and format and leaves the other fields of the frame alone; this
        // mark shows that codecParams survives.
        out->codecParams = "kept";
        dec->decode(XVideo::makeFrame(VideoFormat(), netbuf::from_string(f)), out);
        ASSERT_EQ(out->data.size(), int(W * H * 4));
        EXPECT_EQ(out->format, VideoFormat(W, H, fourcc("BGR4")));
        EXPECT_EQ(out->codecParams, "kept");
        all += out->data.to_string();
    }
    velmora_test::write_file(*s_dir / "ours.bgra", all);
    int status = 0;
    const std::string verdict = velmora_test::run(
        "vpxdec --i420 -o " + velmora_test::quote(*s_dir / "vpxdec.yuv") + " " + velmora_test::quote(*s_dir / "ref.ivf") +
            " && /usr/bin/python3 " + velmora_test::quote(std::string(VELMORA_TEST_DIR) + "/vp8_formula.py") + " " +
            velmora_test::quote(*s_dir / "vpxdec.yuv") + " " + velmora_test::quote(*s_dir / "ours.bgra") + " 320 240",
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(verdict, "ok 50\n");
}

TEST_F(XVideoVp8, KeyFramePeriodAndSkippedPictures) {
    XVideo::VPX::VideoEncoder enc(VideoFormat(W, H, fourcc("YU12")), {160, 10});
    VideoFramePtr out(new XVideo::VideoFrame);
    for (uint32_t i = 0; i < 3; ++i)
        enc.encode(yu12(picture(i)), out);
    EXPECT_EQ(enc.frameCount(), 3);
    enc.encode(VideoFramePtr(), out);  // a skipped slot keeps the time line
    EXPECT_FALSE(out);
    EXPECT_EQ(enc.frameCount(), 4);
    out = new XVideo::VideoFrame;
    for (uint32_t i = 4; i < 10; ++i)
        enc.encode(yu12(picture(i)), out);
    EXPECT_EQ(enc.frameCount(), 10);
    enc.encode(VideoFramePtr(), out);  // but never skips past a key frame
    EXPECT_EQ(enc.frameCount(), 10);
    out = new XVideo::VideoFrame;
    enc.encode(yu12(picture(10)), out);
    EXPECT_TRUE(out->flags & XVideo::VideoFrame::KeyFrame);

    for (int period : {0, -1})
        EXPECT_FALSE(XVideo::createVideoEncoder("vp8", VideoFormat(W, H, fourcc("YU12")), {160, period}, false))
            << period;
    EXPECT_EQ(velmora_test::error_of([] { XVideo::VPX::VideoEncoder(VideoFormat(W, H, fourcc("BGR4")), {160, 10}); }),
              "Unsupported output format for encoder! Only I420 or YV12 supported!");
    EXPECT_FALSE(XVideo::createVideoEncoder("vp8", VideoFormat(321, 240, fourcc("YU12")), {160, 10}, false));
    EXPECT_FALSE(XVideo::createVideoEncoder("vp8", VideoFormat(16384, 16384, fourcc("YU12")), {160, 10}, false));
}

TEST_F(XVideoVp8, WrongInputsAreRefused) {
    XVideo::VPX::VideoEncoder enc(VideoFormat(W, H, fourcc("YU12")), {160, 10});
    VideoFramePtr out(new XVideo::VideoFrame);
    // The right size in another code, another size in the right code, and the right format with
    // 115,199 of its 115,200 bytes. The first two fail the format comparison, the last one fails
    // in pictureData.
    const VideoFramePtr wrong[] = {
        XVideo::makeFrame(VideoFormat(W, H, fourcc("BGR4")), netbuf::from_string(std::string(W * H * 4, 'x'))),
        yu12(std::string(160 * 120 * 3 / 2, 'x'), 160, 120),
        yu12(picture(0).substr(1)),  // a byte short
    };
    for (const auto& in : wrong)
        EXPECT_EQ(velmora_test::error_of([&] { enc.encode(in, out); }), "Input image in wrong format");
    // The refusal comes before the counter moves, so the next good picture would still be a key
    // frame.
    EXPECT_EQ(enc.frameCount(), 0);
    // fourcc takes a reference to five characters; each literal here has four and the closing
    // zero, which makes the cast from the pointer fit.
    for (const char* code : {"ARGB", "ABGR", "RGB3", "YU12"})
        EXPECT_FALSE(XVideo::createVideoDecoder(
            "vp8", VideoFormat(), VideoFormat(W, H, fourcc(reinterpret_cast<const char(&)[5]>(*code))), false))
            << code;
}

TEST_F(XVideoVp8, MidGreyAndRgb4) {
    XVideo::VPX::VideoEncoder enc(VideoFormat(W, H, fourcc("YU12")), {160, 10});
    VideoFramePtr packet(new XVideo::VideoFrame);
    // With Y, U and V at 128 the chroma terms are 0, so red, green and blue come out as 128 too
    // and both byte orders give the same pixels.
    enc.encode(yu12(std::string(FRAME, '\x80')), packet);
    for (const char* code : {"BGR4", "RGB4"}) {
        auto dec = XVideo::createVideoDecoder("vp8", VideoFormat(), VideoFormat(0, 0, fourcc(reinterpret_cast<const char(&)[5]>(*code))), false);
        VideoFramePtr out(new XVideo::VideoFrame);
        dec->decode(packet, out);
        ASSERT_EQ(out->data.size(), 307200);
        const std::string b = out->data.to_string();
        for (size_t i = 0; i < b.size(); ++i)
            ASSERT_EQ(uint8_t(b[i]), i % 4 == 3 ? 255 : 128) << code << " byte " << i;
        VideoFramePtr kept(new XVideo::VideoFrame);
        kept->data = netbuf::from_string("kept");
        dec->decode(XVideo::makeFrame(VideoFormat(), netbuf()), kept);
        EXPECT_EQ(kept->data.to_string(), "kept");
    }
}

TEST_F(XVideoVp8, CutFramesFailAndTheNextKeyFrameDecodes) {
    // A cut key frame, and an inter frame cut inside its first partition
    // (libvpx shows inter frames cut among their coefficients as they are).
    const std::vector<std::string> frames = ivf_frames(velmora_test::read_file(*s_dir / "ref.ivf"));
    auto dec = XVideo::createVideoDecoder("vp8", VideoFormat(), VideoFormat(0, 0, fourcc("BGR4")), false);
    VideoFramePtr out(new XVideo::VideoFrame);
    out->data = netbuf::from_string("kept");
    for (const std::string& cut : {frames[0].substr(0, frames[0].size() / 3), frames[1].substr(0, 30)}) {
        const std::string err = velmora_test::error_of(
            [&] { dec->decode(XVideo::makeFrame(VideoFormat(), netbuf::from_string(cut)), out); });
        EXPECT_EQ(err.rfind("Failed to decode frame: ", 0), 0u) << err;
        EXPECT_TRUE(out->data.to_string() == "kept");
    }
    // Picture 10 is a key frame by the distance of 10 given to vpxenc, so it decodes without the
    // pictures lost before it.
    dec->decode(XVideo::makeFrame(VideoFormat(), netbuf::from_string(frames[10])), out);
    EXPECT_EQ(out->data.size(), int(W * H * 4));

    // A key frame claiming 16 383 x 16 383 is refused before the library
    // allocates for it.
    std::string huge = frames[0];
    // In a VP8 key frame bytes 6 and 7 hold the width and 8 and 9 the height, low byte first with
    // 14 bits of size: 0x3fff is 16383.
    huge[6] = huge[8] = char(0xff);
    huge[7] = huge[9] = char(0x3f);
    const std::string big = velmora_test::error_of(
        [&] { dec->decode(XVideo::makeFrame(VideoFormat(), netbuf::from_string(huge)), out); });
    EXPECT_EQ(big.rfind("Failed to decode frame: ", 0), 0u) << big;
}

// Runs through 16,777,216 colours and counts the mismatches, so that a wrong table gives one
// failure with a number instead of a message for each colour.
TEST(XVideoVp8Colour, TablesEqualTheDoubleFormulaEverywhere) {
    int bad = 0;
    for (int y = 0; y < 256; ++y)
        for (int u = 0; u < 256; ++u)
            for (int v = 0; v < 256; ++v) {
                uint8_t r1, g1, b1, r2, g2, b2;
                XVideo::VPX::yuvToRgbReference(y, u, v, r1, g1, b1);
                XVideo::VPX::yuvToRgbTabled(y, u, v, r2, g2, b2);
                bad += r1 != r2 || g1 != g2 || b1 != b2;
            }
    EXPECT_EQ(bad, 0);
}

}  // namespace
