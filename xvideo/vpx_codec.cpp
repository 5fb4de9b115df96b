/*
 * Wraps libvpx as a VP8 encoder and decoder for single frames. The encoder checks its settings,
 * then numbers the pictures with a counter from which both the time stamps and the forced key
 * frames follow, so its calls must come in picture order. The decoder feeds packets to libvpx in
 * stream order and converts the pictures it gets back to 32-bit pixels through lookup tables for
 * the chroma parts. Both hold a libvpx context that lives as long as the object, and report
 * failures as exceptions.
 */
#include "xvideo/vpx_codec.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "tovu-rpt/exception.h"

namespace XVideo {
namespace VPX {

struct VideoEncoder::state {
    vpx_codec_enc_cfg_t cfg;
    vpx_codec_ctx_t ctx;
    bool live = false;
};

VideoEncoder::VideoEncoder(const VideoFormat& f, const EncoderParams& p) : m_state(new state), m_period(p.interval) {
    name = "vp8";
    format = f;
    params = p;
    if (f.fourcc != fourcc("I420") && f.fourcc != fourcc("YU12"))
        throw tovu::exception("Unsupported output format for encoder! Only I420 or YV12 supported!");
    // The counter is divided by the period; a peer's row may carry any number.
    if (m_period < 1)
        throw tovu::exception("Failed to initalize encoder: key-frame period below 1");
    if (!f.width || !f.height || f.width % 2 || f.height % 2 || f.width > maxPictureSide || f.height > maxPictureSide)
        throw tovu::exception("Failed to initalize encoder: unsupported picture size");
    m_settings = codecSettingsText(name, format);

    vpx_codec_iface_t* iface = vpx_codec_vp8_cx();
    vpx_codec_enc_cfg_t& cfg = m_state->cfg;
    const vpx_codec_err_t res = vpx_codec_enc_config_default(iface, &cfg, 0);
    if (res != VPX_CODEC_OK)
        throw tovu::exception(std::string("Failed to get config: ") + vpx_codec_err_to_string(res));
    cfg.g_threads = 1;
    cfg.g_w = f.width;
    cfg.g_h = f.height;
    // One tick is a ten-millionth of a second. encode gives each picture 1,000,000 ticks, so rate
    // control sees ten pictures a second, and picture 3 starts at 3,000,000.
    cfg.g_timebase.num = 1;
    cfg.g_timebase.den = 10000000;
    cfg.g_error_resilient = 1;
    cfg.g_pass = VPX_RC_ONE_PASS;
    // Without lag a picture's packet is ready in the same encode call; with lag it would come out
    // during a later picture's call and get that picture's flags.
    cfg.g_lag_in_frames = 0;
    cfg.rc_dropframe_thresh = 1;
    cfg.rc_end_usage = VPX_VBR;
    cfg.rc_target_bitrate = unsigned(p.rate > 0 ? p.rate : 0);
    cfg.rc_min_quantizer = 20;
    cfg.rc_max_quantizer = 50;
    cfg.rc_buf_sz = 1000;
    cfg.rc_buf_initial_sz = 1000;
    cfg.rc_buf_optimal_sz = 1000;
    // Automatic placement is off; the period counted in encode decides where key frames are
    // forced.
    cfg.kf_mode = VPX_KF_DISABLED;
    cfg.kf_min_dist = 0;
    cfg.kf_max_dist = 999999;
    // The header's own ABI version, which the library checks.
    if (vpx_codec_enc_init(&m_state->ctx, iface, &cfg, 0) != VPX_CODEC_OK) {
        // The text is copied before the context it comes from is destroyed. The cleanup has to be
        // here, as the destructor does not run when a constructor throws.
        const std::string text = std::string("Failed to initalize encoder: ") + vpx_codec_error(&m_state->ctx);
        vpx_codec_destroy(&m_state->ctx);
        throw tovu::exception(text);
    }
    m_state->live = true;
    vpx_codec_control(&m_state->ctx, VP8E_SET_CPUUSED, 5);
    vpx_codec_control(&m_state->ctx, VP8E_SET_STATIC_THRESHOLD, 1200);
    vpx_codec_control(&m_state->ctx, VP8E_SET_ENABLEAUTOALTREF, 0);
}

VideoEncoder::~VideoEncoder() {
    if (m_state->live)
        vpx_codec_destroy(&m_state->ctx);
}

void VideoEncoder::encode(const VideoFramePtr& in, VideoFramePtr& out) {
    // With a period of 10, a skip at count 3 moves on to 4, but a skip at 10 stays there, so the
    // next real picture is still forced to be a key frame.
    if (!in) {
        // A skipped picture keeps the time line, but never skips a key frame.
        if (m_counter % m_period)
            ++m_counter;
        out.reset();
        return;
    }
    VideoFrame& o = *out;
    const uint8_t* pixels = in->format == format ? pictureData(*in) : nullptr;
    if (!pixels)
        throw tovu::exception("Input image in wrong format");
    // The image only points into the input's bytes, which must stay in place during the encode
    // call; the alignment of 1 means rows without padding.
    vpx_image_t image;
    if (!vpx_img_wrap(&image, VPX_IMG_FMT_I420, in->format.width, in->format.height, 1,
                      const_cast<unsigned char*>(pixels)))
        throw tovu::exception("Failed to allocate image");
    const bool forced = m_counter % m_period == 0;
    if (vpx_codec_encode(&m_state->ctx, &image, vpx_codec_pts_t(m_counter) * 1000000, 1000000,
                         forced ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) != VPX_CODEC_OK)
        throw tovu::exception(std::string("Failed to encode frame: ") + vpx_codec_error(&m_state->ctx));
    // Reached only on success: a key frame that failed to encode is forced again at the next call.
    ++m_counter;
    bool first = true;
    // A dropped picture gives no frame packet: out then keeps the data and flags it came with,
    // though the counter has moved.
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&m_state->ctx, &it)) {
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT)
            continue;
        o.data = netbuf::from_buffer(pkt->data.frame.buf, int(pkt->data.frame.sz));
        o.codecParams = m_settings;
        if ((pkt->data.frame.flags & VPX_FRAME_IS_KEY) || (forced && first))
            o.flags |= VideoFrame::KeyFrame;
        first = false;
    }
}

namespace {

// The decoder's colour formula in double precision, truncated toward zero
// and clamped. Y is an integer and negative sums clamp to 0 either way, so
// each term can be tabled as Y plus the floor of its chroma part; the tests
// compare the tables with the formula over every (Y, U, V).
struct rgb_tables {
    // Entries run from -146 to 144 for red and from -261 to 258 for blue, too wide for a byte. V =
    // 200 gives floor(82.07) = 82, so Y = 100 becomes red 182.
    int16_t r[256];
    int16_t b[256];
    int16_t g[256][256];  // [U][V]

    rgb_tables() {
        for (int c = 0; c < 256; ++c) {
            r[c] = int16_t(std::floor(1.139837 * (c - 128)));
            b[c] = int16_t(std::floor(2.03211 * (c - 128)));
        }
        for (int u = 0; u < 256; ++u)
            for (int v = 0; v < 256; ++v)
                g[u][v] = int16_t(std::floor((-0.394652 * (u - 128)) + (-0.580599 * (v - 128))));
    }
};

const rgb_tables& tables() {
    static const rgb_tables t;
    return t;
}

inline uint8_t clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

void yuvToRgbReference(int y, int u, int v, uint8_t& r, uint8_t& g, uint8_t& b) {
    const double uu = u - 128, vv = v - 128;
    const double R = y + 1.139837 * vv, G = (-0.394652 * uu) + ((-0.580599 * vv) + y), B = y + 2.03211 * uu;
    r = clamp255(int(std::trunc(R)));
    g = clamp255(int(std::trunc(G)));
    b = clamp255(int(std::trunc(B)));
}

void yuvToRgbTabled(int y, int u, int v, uint8_t& r, uint8_t& g, uint8_t& b) {
    // At Y = 1, V = 127 the formula has about -0.14 for red and truncates to 0; the table has 1 -
    // 2 = -1, which clamps to 0 as well.
    const rgb_tables& t = tables();
    r = clamp255(y + t.r[v]);
    g = clamp255(y + t.g[u][v]);
    b = clamp255(y + t.b[u]);
}

struct VideoDecoder::state {
    vpx_codec_ctx_t ctx;
    bool live = false;
    std::vector<int16_t> terms;
};

VideoDecoder::VideoDecoder(uint32_t code) : m_state(new state) {
    name = "vp8";
    format.fourcc = code;
    format.computeBitsPerPixel();
    // "ARGB" and "ABGR" would give no picture at all: refused.
    if (code != fourcc("BGR4") && code != fourcc("RGB4"))
        throw tovu::exception("Unsupported output format for decoder!");
    if (vpx_codec_dec_init(&m_state->ctx, vpx_codec_vp8_dx(), nullptr, 0) != VPX_CODEC_OK) {
        const std::string text = std::string("Failed to initialize decoder: ") + vpx_codec_error(&m_state->ctx);
        vpx_codec_destroy(&m_state->ctx);
        throw tovu::exception(text);
    }
    m_state->live = true;
    vp8_postproc_cfg_t pp = {7, 5, 1};
    vpx_codec_control(&m_state->ctx, VP8_SET_POSTPROC, &pp);
    tables();
}

VideoDecoder::~VideoDecoder() {
    if (m_state->live)
        vpx_codec_destroy(&m_state->ctx);
}

void VideoDecoder::decode(const VideoFramePtr& in, VideoFramePtr& out) {
    VideoFrame& o = *out;
    // Nothing to decode is not an error: the frame in out keeps its contents.
    if (!in || in->data.size() < 1)
        return;
    const char* p = nullptr;
    int length = 0;
    in->data.whole(p, length);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(p);
    // A key frame names its size: a huge one is refused before the library
    // allocates its reference pictures.
    vpx_codec_stream_info_t info;
    info.sz = sizeof(info);
    // Only key frames carry a size. When the header cannot be read, the packet goes on to
    // vpx_codec_decode, whose error is then the one reported.
    if (vpx_codec_peek_stream_info(vpx_codec_vp8_dx(), data, unsigned(length), &info) == VPX_CODEC_OK &&
        info.is_kf && (info.w > maxPictureSide || info.h > maxPictureSide))
        throw tovu::exception("Failed to decode frame: picture of " + std::to_string(info.w) + " x " +
                              std::to_string(info.h) + " is too large");
    if (vpx_codec_decode(&m_state->ctx, data, unsigned(length), nullptr, 0) != VPX_CODEC_OK)
        throw tovu::exception(std::string("Failed to decode frame: ") + vpx_codec_error(&m_state->ctx));
    const bool bgr = format.fourcc == fourcc("BGR4");
    vpx_codec_iter_t it = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&m_state->ctx, &it)) {
        netbuf pixels;
        uint8_t* d = reinterpret_cast<uint8_t*>(pixels.allocate_back(int(size_t(img->d_w) * img->d_h * 4)));
        to_rgb32(*img, d, bgr);
        o.data.swap(pixels);
        o.format = VideoFormat(img->d_w, img->d_h, format.fourcc);
    }
}

void VideoDecoder::to_rgb32(const vpx_image_t& img, uint8_t* d, bool bgr) {
    const rgb_tables& t = tables();
    const uint32_t w = img.d_w, h = img.d_h, cw = (w + 1) / 2;
    // The chroma terms of one chroma row serve two picture rows.
    std::vector<int16_t>& terms = m_state->terms;
    // Three arrays of cw terms, each followed by eight spare entries: at width 320, cw is 160, cg
    // starts at 168 and cb at 336.
    terms.resize(size_t(cw) * 3 + 24);
    int16_t* cr = terms.data();
    int16_t* cg = cr + cw + 8;
    int16_t* cb = cg + cw + 8;
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha = _mm_set1_epi8(char(0xff));
    for (uint32_t y = 0; y < h; ++y) {
        if (y % 2 == 0) {
            const uint8_t* ur = img.planes[VPX_PLANE_U] + size_t(y >> 1) * img.stride[VPX_PLANE_U];
            const uint8_t* vr = img.planes[VPX_PLANE_V] + size_t(y >> 1) * img.stride[VPX_PLANE_V];
            for (uint32_t i = 0; i < cw; ++i) {
                cr[i] = t.r[vr[i]];
                cg[i] = t.g[ur[i]][vr[i]];
                cb[i] = t.b[ur[i]];
            }
        }
        const uint8_t* yr = img.planes[VPX_PLANE_Y] + size_t(y) * img.stride[VPX_PLANE_Y];
        uint32_t x = 0;
        for (; x + 8 <= w; x += 8, d += 32) {
            const __m128i y16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(yr + x)), zero);
            // Four chroma terms serve eight pixels: unpacking a register with itself doubles them
            // to r0 r0 r1 r1 and so on, as one chroma sample spans two pixels.
            const __m128i r = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + x / 2));
            const __m128i g = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cg + x / 2));
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + x / 2));
            // The sums lie between -261 and 513 and cannot overflow 16 bits; the saturating pack
            // then clamps them to 0..255 as clamp255 does.
            const __m128i R = _mm_packus_epi16(_mm_add_epi16(y16, _mm_unpacklo_epi16(r, r)), zero);
            const __m128i G = _mm_packus_epi16(_mm_add_epi16(y16, _mm_unpacklo_epi16(g, g)), zero);
            const __m128i B = _mm_packus_epi16(_mm_add_epi16(y16, _mm_unpacklo_epi16(b, b)), zero);
            // Bytes first pair up as B G and R 255 (R and B trade places for RGB4), then the
            // 16-bit unpack joins the pairs into four-byte pixels, four to a register.
            const __m128i lo = _mm_unpacklo_epi8(bgr ? B : R, G), hi = _mm_unpacklo_epi8(bgr ? R : B, alpha);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi16(lo, hi));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpackhi_epi16(lo, hi));
        }
        // The last w % 8 pixels go one at a time with the same terms: width 322 leaves 2.
        for (; x < w; ++x, d += 4) {
            const int Y = yr[x];
            const uint8_t R = clamp255(Y + cr[x >> 1]), G = clamp255(Y + cg[x >> 1]), B = clamp255(Y + cb[x >> 1]);
            d[0] = bgr ? B : R;
            d[1] = G;
            d[2] = bgr ? R : B;
            d[3] = 255;
        }
    }
}

}  // namespace VPX
}  // namespace XVideo
