/*
 * Runs the JPEG encoder and decoder against the command-line tools cjpeg and djpeg, and checks the
 * factories, the settings text and the pacing. The fixture swaps the library's global clock for a
 * settable one, so time moves when a test assigns g_now_ms. Synthetic pictures pass through a
 * factory-made encoder, and the bytes go on to djpeg or back into a decoder. Failure cases
 * separate three outcomes: an empty picture, a null frame and a raised error.
 */
#include "xvideo/jpeg_codec.h"

#include <gtest/gtest.h>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/tests/test_support.h"
#include "xvideo/video_ops.h"

namespace {

using XVideo::EncoderParams;
using XVideo::fourcc;
using XVideo::VideoFormat;
using XVideo::VideoFramePtr;

const velmora_test::netbuf_start g_start;

// The encoders pace themselves on the monotonic clock: the tests set it.
int64_t g_now_ms = 0;
int64_t fake_clock() { return g_now_ms; }

class XVideoJpeg : public ::testing::Test {
protected:
    // The old clock has to be saved before it is overwritten, because TearDown() puts it back. The
    // hook is global, so a fake left in place would freeze time for later tests in the same
    // program. Resetting the time here keeps one test's last value out of the next.
    void SetUp() override {
        m_old_clock = tovu::x_relative_time;
        tovu::x_relative_time = fake_clock;
        g_now_ms = 100000;
    }
    void TearDown() override { tovu::x_relative_time = m_old_clock; }

    // Builds a smooth gradient with three bytes a pixel for RGB3 and four, the last 0xff, for
    // other codes. The scaling stays below 255: at width 320 the last column gives 319 * 255 / 320
    // = 254.
    static VideoFramePtr picture(uint32_t w, uint32_t h, uint32_t code = fourcc("BGR4")) {
        std::string px;
        const int bytes = code == fourcc("RGB3") ? 3 : 4;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                px += char(x * 255 / w);
                px += char(y * 255 / h);
                px += char((x + y) & 0xff);
                if (bytes == 4)
                    px += '\xff';
            }
        return XVideo::makeFrame(VideoFormat(w, h, code), netbuf::from_string(px));
    }

    // The 0 x 0 format leaves the size open, so the decoder has to take it from the JPEG header.
    static VideoFramePtr jpeg(const std::string& bytes) {
        return XVideo::makeFrame(VideoFormat(0, 0, fourcc("JPEG")), netbuf::from_string(bytes));
    }

    // Makes a fresh encoder for each call, so its first picture is due at once and pacing cannot
    // leave the result empty. The input may differ in size from w x h; the encoder scales it.
    std::string encoded(const VideoFramePtr& in, uint32_t w = 320, uint32_t h = 240) {
        auto enc = XVideo::createVideoEncoder("libjpeg-normal", VideoFormat(w, h, fourcc("BGR4")), {70, 1}, false);
        VideoFramePtr out(new XVideo::VideoFrame);
        enc->encode(in, out);
        return out->data.to_string();
    }

    // djpeg writes its trace to stderr, hence the 2>&1, while the decoded image is thrown away.
    // The file is overwritten by the next call in the same test.
    std::string djpeg_verbose(const std::string& jpg) {
        velmora_test::write_file(m_dir / "v.jpg", jpg);
        return velmora_test::run("djpeg -verbose -outfile /dev/null " + velmora_test::quote(m_dir / "v.jpg") + " 2>&1");
    }

    int64_t (*m_old_clock)() = nullptr;
    velmora_test::temp_dir m_dir{"xvideo-jpeg"};
};

TEST_F(XVideoJpeg, FactoryNames) {
    const VideoFormat yu12(320, 240, fourcc("YU12")), bgr4(320, 240, fourcc("BGR4"));
    // A name starting with "libjpeg" is accepted whatever follows, but "jpeg-other" is not. The
    // vp8 rows also depend on the format: the same name works with YU12 and yields no encoder with
    // BGR4.
    const struct {
        const char* name;
        VideoFormat format;
        const char* codec;  // "" for none
    } cases[] = {
        {"libjpeg-normal", bgr4, "jpeg"}, {"jpeg", bgr4, "jpeg"},       {"jpeg-libjpeg", bgr4, "jpeg"},
        {"libjpegwhatever", bgr4, "jpeg"}, {"jpeg-other", bgr4, ""},    {"mpeg", bgr4, ""},
        {"", bgr4, ""},                    {"vp8-libvpx", yu12, "vp8"}, {"vp8", yu12, "vp8"},
        {"vp8-other", yu12, ""},           {"vp8-libvpx", bgr4, ""},
    };
    for (const auto& c : cases) {
        auto e = XVideo::createVideoEncoder(c.name, c.format, {160, 10}, false);
        EXPECT_EQ(e ? e->name : std::string(), c.codec) << c.name;
    }
    auto d = XVideo::createVideoDecoder("libjpeg-normal", VideoFormat(), VideoFormat(0, 0, fourcc("RGB3")), false);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->canDecode("jpeg"));
    EXPECT_FALSE(d->canDecode("vp8"));
    EXPECT_FALSE(d->canDecode(""));
    EXPECT_TRUE(XVideo::createVideoDecoder("vp8-libvpx", VideoFormat(), VideoFormat(), false));
    EXPECT_FALSE(XVideo::createVideoDecoder("jpeg-other", VideoFormat(), VideoFormat(), false));
}

TEST_F(XVideoJpeg, SettingsTextFollowsTheRowSizeAndInterval) {
    // The text reads codec, size, bits and fourcc, quality, interval. An interval of 0 comes out
    // as -1, while -3 is kept. A 0 x 0 size falls back to 320 x 240, and the BGR4 asked for
    // becomes RGB3, which is why the rows show 24 bits.
    const struct {
        VideoFormat format;
        EncoderParams params;
        const char* text;
    } cases[] = {
        {VideoFormat(320, 240, fourcc("BGR4")), {70, 0}, "jpeg/320,240/24,859981650/70/-1"},
        {VideoFormat(160, 120, fourcc("BGR4")), {20, 5}, "jpeg/160,120/24,859981650/20/5"},
        {VideoFormat(160, 120, fourcc("BGR4")), {20, -3}, "jpeg/160,120/24,859981650/20/-3"},
        {VideoFormat(0, 0, fourcc("BGR4")), {70, 1}, "jpeg/320,240/24,859981650/70/1"},
    };
    for (const auto& c : cases) {
        XVideo::JPEG::VideoEncoder e(c.format, c.params, false);
        EXPECT_EQ(e.settingsText(), c.text);
        EXPECT_EQ(e.format, VideoFormat(c.format.width ? c.format.width : 320, c.format.height ? c.format.height : 240,
                                        fourcc("RGB3")));
    }
}

TEST_F(XVideoJpeg, PacingGivesOnePicturePerGap) {
    // "2 KB / 5 sec": one picture every 5 seconds; -3 means every 3.
    const struct {
        // An interval of 0 behaves as one second: after the picture at 100000, 100900 is too early
        // and 101000 is due.
        int32_t interval;
        // The second row also turns the clock back. After the picture at 105000 the time drops to
        // 99000: nothing is sent, but the gap is now counted from there, so 104000 is due. Without
        // that restart the encoder would stay silent until 110000.
        std::vector<std::pair<int64_t, bool>> calls;  // time (ms), picture sent
    } cases[] = {
        {0, {{100000, true}, {100900, false}, {101000, true}}},
        {5, {{100000, true}, {104999, false}, {105000, true}, {99000, false}, {99500, false}, {104000, true}}},
        {-3, {{100000, true}, {102000, false}, {103000, true}}},
    };
    for (const auto& c : cases) {
        // One encoder serves the whole row of calls, because the time of the last picture is kept
        // inside it.
        auto enc = XVideo::createVideoEncoder("libjpeg-normal", VideoFormat(160, 120, fourcc("BGR4")), {20, c.interval},
                                              false);
        for (const auto& call : c.calls) {
            g_now_ms = call.first;
            VideoFramePtr out(new XVideo::VideoFrame);
            enc->encode(picture(160, 120), out);
            EXPECT_EQ(!out->data.empty(), call.second) << c.interval << " at " << call.first;
            // A call that is held back still fills in the format and codec parameters, so empty
            // data is the sign that no picture was sent.
            EXPECT_EQ(out->format, VideoFormat(160, 120, fourcc("RGB3")));
            EXPECT_FALSE(out->codecParams.empty());
        }
    }
    auto enc = XVideo::createVideoEncoder("jpeg", VideoFormat(), {70, 1}, false);
    VideoFramePtr out(new XVideo::VideoFrame);
    // A null input clears the caller's output pointer, whereas a null output raises an error even
    // though the input is valid.
    enc->encode(VideoFramePtr(), out);
    EXPECT_FALSE(out);
    VideoFramePtr none;
    EXPECT_EQ(velmora_test::error_of([&] { enc->encode(picture(4, 4), none); }), ":Error in 'get'");
}

TEST_F(XVideoJpeg, DjpegReadsOursAsBaselineOfTheRowSize) {
    // 0xc0 is the baseline start-of-frame marker. The two cases scale in opposite directions, so
    // the size in the header must be the encoder's and not the input's.
    const std::string big = djpeg_verbose(encoded(picture(160, 120)));
    EXPECT_NE(big.find("Start Of Frame 0xc0: width=320, height=240, components=3"), std::string::npos) << big;
    const std::string small = djpeg_verbose(encoded(picture(320, 240), 160, 120));
    EXPECT_NE(small.find("Start Of Frame 0xc0: width=160, height=120, components=3"), std::string::npos) << small;
    // Grows past its first 128 KiB for a noisy picture at full quality.
    std::string noise = velmora_test::random_bytes(640 * 480 * 3, 7);
    // The encoder has the size and format of the noise, so no scaling smooths it before
    // compression. The result must exceed 262144 bytes, twice the first buffer, so growth has to
    // keep the bytes already written.
    auto enc = XVideo::createVideoEncoder("jpeg", VideoFormat(640, 480, fourcc("RGB3")), {100, 1}, false);
    VideoFramePtr out(new XVideo::VideoFrame);
    enc->encode(XVideo::makeFrame(VideoFormat(640, 480, fourcc("RGB3")), netbuf::from_string(noise)), out);
    EXPECT_GT(out->data.size(), 2 * 131072);
    EXPECT_NE(djpeg_verbose(out->data.to_string()).find("width=640, height=480"), std::string::npos);
}

TEST_F(XVideoJpeg, DecodesToTheDecoderFormat) {
    const std::string jpg = encoded(picture(320, 240));
    // The sizes follow from the target: 160 * 120 * 4 = 76800, 320 * 240 * 3 = 230400 and 320 *
    // 240 * 3 / 2 = 115200. A 0 x 0 target keeps the size of the JPEG.
    const struct {
        VideoFormat format;
        int bytes;
    } cases[] = {
        {VideoFormat(160, 120, fourcc("BGR4")), 76800},
        {VideoFormat(0, 0, fourcc("RGB3")), 230400},
        {VideoFormat(320, 240, fourcc("YU12")), 115200},
    };
    for (const auto& c : cases) {
        auto dec = XVideo::createVideoDecoder("libjpeg-normal", VideoFormat(), c.format, false);
        VideoFramePtr out(new XVideo::VideoFrame);
        // Seeded so that the check below proves decode() clears it.
        out->codecParams = "x";
        dec->decode(jpeg(jpg), out);
        EXPECT_EQ(out->data.size(), c.bytes);
        EXPECT_EQ(out->format.fourcc, c.format.fourcc);
        EXPECT_TRUE(out->codecParams.empty());
    }
    auto bgr = XVideo::convertFrame(XVideo::makeFrame(VideoFormat(320, 240, fourcc("JPEG")), netbuf::from_string(jpg)),
                                    fourcc("BGR4"));
    ASSERT_TRUE(bgr);
    EXPECT_EQ(bgr->format, VideoFormat(320, 240, fourcc("BGR4")));
}

TEST_F(XVideoJpeg, ForeignPicturesOfOddSizeWithRestartsMatchDjpeg) {
    // These sizes do not fill whole JPEG blocks, so the padding at the right and bottom has to be
    // cropped. The width also seeds the noise, which keeps a failure repeatable.
    for (auto size : {std::make_pair(37, 23), std::make_pair(1, 1), std::make_pair(203, 97)}) {
        const int w = size.first, h = size.second;
        std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        ppm += velmora_test::random_bytes(size_t(w) * h * 3, uint32_t(w));
        velmora_test::write_file(m_dir / "in.ppm", ppm);
        ASSERT_EQ(velmora_test::shell(m_dir.path(), "cjpeg -baseline -restart 1 -quality 80 -outfile c.jpg in.ppm && "
                                                    "djpeg -ppm -outfile d.ppm c.jpg"),
                  0);
        const std::string jpg = velmora_test::read_file(m_dir / "c.jpg");
        const std::string ref = velmora_test::read_file(m_dir / "d.ppm");
        // Takes the pixels from the end of the file, since the length of the PPM header varies
        // with the size.
        const std::string want = ref.substr(ref.size() - size_t(w) * h * 3);
        // Whole, and as one-byte chunks (each its own view).
        netbuf pieces;
        for (size_t i = 0; i < jpg.size(); ++i)
            pieces.append_raw_static(jpg.data() + i, 1, false);
        // Guards the test itself: if the netbuf merged the pieces, markers would no longer be
        // split across chunks and the second pass would repeat the first.
        ASSERT_EQ(netbuf_imp::view_count(pieces.get_ptr()), int(jpg.size()));
        auto dec = XVideo::createVideoDecoder("jpeg", VideoFormat(), VideoFormat(0, 0, fourcc("RGB3")), false);
        for (const netbuf& data : {netbuf::from_string(jpg), pieces}) {
            VideoFramePtr out(new XVideo::VideoFrame);
            dec->decode(XVideo::makeFrame(VideoFormat(0, 0, fourcc("JPEG")), data), out);
            EXPECT_EQ(out->format, VideoFormat(w, h, fourcc("RGB3")));
            // The match is exact to the byte, so a change to the inverse transform, chroma
            // upsampling or colour rounding that departs from djpeg's defaults fails here.
            EXPECT_TRUE(out->data.to_string() == want) << w << "x" << h;
        }
        // The row flip stores the picture bottom-up.
        auto flipped = XVideo::createVideoDecoder("jpeg", VideoFormat(), VideoFormat(0, 0, fourcc("RGB3")), true);
        VideoFramePtr out(new XVideo::VideoFrame);
        flipped->decode(jpeg(jpg), out);
        EXPECT_TRUE(out->data.to_string().substr(0, size_t(w) * 3) == want.substr(want.size() - size_t(w) * 3));
    }
}

TEST_F(XVideoJpeg, BadPicturesEndInTheDecodeErrorAndLeaveOutAlone) {
    const std::string jpg = encoded(picture(320, 240));
    std::string corrupt = jpg;
    // Needs a JPEG of at least 900 bytes. The cast keeps the low byte, so index 700 gives 0x43,
    // and index 768 gives 0xff followed by 0xfe, which reads as a marker.
    for (size_t i = 700; i < 900; ++i)
        corrupt[i] = char(0xff - i);
    // A start-of-frame that claims 65 000 x 65 000.
    std::string huge = jpg;
    // After the two marker bytes come two of length and one of precision, so the height is at +5
    // and +6 and the width at +7 and +8. 0xfde8 is 65000.
    const size_t sof = huge.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    huge[sof + 5] = huge[sof + 7] = char(0xfd);
    huge[sof + 6] = huge[sof + 8] = char(0xe8);
    // The input missing its last 200 bytes matters most: libjpeg by itself only warns about a
    // premature end and fills in the rest, so the decoder has to treat that as a failure too.
    const std::string inputs[] = {"", jpg.substr(0, 2), jpg.substr(0, 400), jpg.substr(0, jpg.size() - 200), corrupt,
                                  huge, "not a picture"};
    auto dec = XVideo::createVideoDecoder("jpeg", VideoFormat(), VideoFormat(0, 0, fourcc("RGB3")), false);
    for (const std::string& in : inputs) {
        VideoFramePtr out(new XVideo::VideoFrame);
        out->data = netbuf::from_string("kept");
        EXPECT_EQ(velmora_test::error_of([&] { dec->decode(jpeg(in), out); }),
                  "/xvideo/libjpeg_codec/decode:Error decoding frame")
            << in.size();
        EXPECT_EQ(out->data.to_string(), "kept");
    }
    // The decoder is sound again afterwards.
    VideoFramePtr out(new XVideo::VideoFrame);
    // This is the same decoder that has just failed on every input above, so an error must not
    // leave state behind that spoils the next picture.
    dec->decode(jpeg(jpg), out);
    EXPECT_EQ(out->data.size(), 230400);
    // Data shorter than its format: no picture, no read past it.
    auto enc = XVideo::createVideoEncoder("jpeg", VideoFormat(), {70, 1}, false);
    VideoFramePtr short_out(new XVideo::VideoFrame);
    // The format calls for 230400 bytes and three are given. The encoder answers with empty data,
    // not with an error.
    enc->encode(XVideo::makeFrame(VideoFormat(320, 240, fourcc("RGB3")), netbuf::from_string("abc")), short_out);
    EXPECT_TRUE(short_out->data.empty());
}

}  // namespace
