// The codecs and frame operations per 320 x 240 picture beside the libraries
// called directly on the same pictures: libvpx with vpxenc's --rt
// --cpu-used=5 --threads=1 settings, libvpx decoding to I420 as vpxdec --i420
// does, TurboJPEG, and libyuv (as a reference only).
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/clocks.h"
#include "xvideo/video_codec.h"
#include "xvideo/video_ops.h"

namespace {

using XVideo::fourcc;
using XVideo::VideoFormat;
using XVideo::VideoFramePtr;

const velmora_test::netbuf_start g_start;

constexpr int W = 320, H = 240, PICTURES = 50;

// Moving bars, a sweeping gradient and a noisy block: camera-like content
// that changes from picture to picture.
std::vector<std::string> bgra_pictures() {
    std::vector<std::string> all;
    uint32_t seed = 1;
    for (int n = 0; n < PICTURES; ++n) {
        std::string p(size_t(W) * H * 4, '\0');
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                uint8_t* d = reinterpret_cast<uint8_t*>(&p[(size_t(y) * W + x) * 4]);
                const int bar = ((x + 4 * n) / 40) % 8;
                d[0] = uint8_t(bar * 32 + y / 4);
                d[1] = uint8_t((x + y + 3 * n) & 0xff);
                d[2] = uint8_t(128 + 100 * std::sin((x - 5 * n) * 0.05));
                if (x > 200 && x < 260 && y > 60 && y < 120) {
                    seed = seed * 1103515245 + 12345;
                    d[0] = uint8_t(seed >> 16), d[1] = uint8_t(seed >> 8);
                }
                d[3] = 255;
            }
        all.push_back(p);
    }
    return all;
}

const std::vector<std::string>& bgra() {
    static const std::vector<std::string> p = bgra_pictures();
    return p;
}

VideoFramePtr frame(uint32_t code, const std::string& bytes) {
    return XVideo::makeFrame(VideoFormat(W, H, code), netbuf::from_string(bytes));
}

const std::vector<std::string>& i420() {
    static const std::vector<std::string> p = [] {
        std::vector<std::string> all;
        for (const std::string& b : bgra())
            all.push_back(XVideo::convertFrame(frame(fourcc("BGR4"), b), fourcc("YU12"))->data.to_string());
        return all;
    }();
    return p;
}

// ---------------------------------------------------------------------------
// VP8

void ours_vp8_encode(benchmark::State& state) {
    auto enc = XVideo::createVideoEncoder("vp8-libvpx", VideoFormat(W, H, fourcc("YU12")), {160, 10}, false);
    std::vector<VideoFramePtr> in;
    for (const std::string& p : i420())
        in.push_back(frame(fourcc("YU12"), p));
    size_t bytes = 0, n = 0;
    for (auto _ : state) {
        VideoFramePtr out(new XVideo::VideoFrame);
        enc->encode(in[n++ % PICTURES], out);
        bytes += size_t(out->data.size());
    }
    state.counters["bytes_per_picture"] = double(bytes) / double(n);
}

// vpxenc --codec=vp8 --rt --cpu-used=5 --threads=1 --target-bitrate=160
// --kf-max-dist=10 at 10 pictures a second.
struct libvpx_encoder {
    vpx_codec_ctx_t ctx;
    libvpx_encoder() {
        vpx_codec_enc_cfg_t cfg;
        vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
        cfg.g_w = W;
        cfg.g_h = H;
        cfg.g_threads = 1;
        cfg.g_timebase = {1, 10};
        cfg.rc_target_bitrate = 160;
        cfg.kf_max_dist = 10;
        vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &cfg, 0);
        vpx_codec_control(&ctx, VP8E_SET_CPUUSED, 5);
    }
    ~libvpx_encoder() { vpx_codec_destroy(&ctx); }
};

void reference_vp8_encode(benchmark::State& state) {
    libvpx_encoder enc;
    std::vector<vpx_image_t> images(PICTURES);
    for (int i = 0; i < PICTURES; ++i)
        vpx_img_wrap(&images[size_t(i)], VPX_IMG_FMT_I420, W, H, 1,
                     reinterpret_cast<unsigned char*>(const_cast<char*>(i420()[size_t(i)].data())));
    size_t bytes = 0, n = 0;
    for (auto _ : state) {
        vpx_codec_encode(&enc.ctx, &images[n % PICTURES], vpx_codec_pts_t(n), 1, 0, VPX_DL_REALTIME);
        ++n;
        vpx_codec_iter_t it = nullptr;
        while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&enc.ctx, &it))
            if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
                std::string copy(static_cast<const char*>(pkt->data.frame.buf), pkt->data.frame.sz);
                bytes += copy.size();
                benchmark::DoNotOptimize(copy.data());
            }
    }
    state.counters["bytes_per_picture"] = double(bytes) / double(n);
}

// Our stream of the pictures, for both decoders.
const std::vector<std::string>& vp8_stream() {
    static const std::vector<std::string> s = [] {
        auto enc = XVideo::createVideoEncoder("vp8-libvpx", VideoFormat(W, H, fourcc("YU12")), {160, 10}, false);
        std::vector<std::string> all;
        for (const std::string& p : i420()) {
            VideoFramePtr out(new XVideo::VideoFrame);
            enc->encode(frame(fourcc("YU12"), p), out);
            all.push_back(out->data.to_string());
        }
        return all;
    }();
    return s;
}

void ours_vp8_decode_bgr4(benchmark::State& state) {
    std::vector<VideoFramePtr> in;
    for (const std::string& f : vp8_stream())
        in.push_back(XVideo::makeFrame(VideoFormat(), netbuf::from_string(f)));
    auto dec = XVideo::createVideoDecoder("vp8-libvpx", VideoFormat(), VideoFormat(0, 0, fourcc("BGR4")), false);
    size_t n = 0;
    for (auto _ : state) {
        // The stream restarts at a key frame, so every pass decodes cleanly.
        VideoFramePtr out(new XVideo::VideoFrame);
        dec->decode(in[n++ % PICTURES], out);
        benchmark::DoNotOptimize(out->data.size());
    }
}

void reference_vp8_decode_bgr4(benchmark::State& state) {
    vpx_codec_ctx_t ctx;
    vpx_codec_dec_init(&ctx, vpx_codec_vp8_dx(), nullptr, 0);
    const std::vector<std::string>& s = vp8_stream();
    std::string planes(size_t(W) * H * 3 / 2, '\0');
    size_t n = 0;
    for (auto _ : state) {
        const std::string& f = s[n++ % PICTURES];
        vpx_codec_decode(&ctx, reinterpret_cast<const uint8_t*>(f.data()), unsigned(f.size()), nullptr, 0);
        vpx_codec_iter_t it = nullptr;
        while (vpx_image_t* img = vpx_codec_get_frame(&ctx, &it)) {
            // What vpxdec --i420 writes: the three planes, row by row.
            char* d = &planes[0];
            for (int p = 0; p < 3; ++p) {
                const int w = p ? (W + 1) / 2 : W, h = p ? (H + 1) / 2 : H;
                for (int y = 0; y < h; ++y, d += w)
                    memcpy(d, img->planes[p] + size_t(y) * img->stride[p], size_t(w));
            }
            benchmark::DoNotOptimize(planes.data());
        }
    }
    vpx_codec_destroy(&ctx);
}

// ---------------------------------------------------------------------------
// JPEG: quality 70, 4:2:0, the same RGB picture.

int64_t g_now_ms = 0;
int64_t advancing_clock() { return g_now_ms += 1000; }  // every call passes the pacing

const std::string& rgb_picture() {
    static const std::string p = [] {
        std::string s;
        const std::string& b = bgra()[0];
        for (size_t i = 0; i < b.size(); i += 4)
            s += {b[i + 2], b[i + 1], b[i]};
        return s;
    }();
    return p;
}

void ours_jpeg_encode(benchmark::State& state) {
    int64_t (*old)() = tovu::x_relative_time;
    tovu::x_relative_time = advancing_clock;
    auto enc = XVideo::createVideoEncoder("libjpeg-normal", VideoFormat(W, H, fourcc("RGB3")), {70, 1}, false);
    const VideoFramePtr in = frame(fourcc("RGB3"), rgb_picture());
    size_t bytes = 0, n = 0;
    for (auto _ : state) {
        VideoFramePtr out(new XVideo::VideoFrame);
        enc->encode(in, out);
        bytes += size_t(out->data.size());
        ++n;
    }
    tovu::x_relative_time = old;
    state.counters["bytes_per_picture"] = double(bytes) / double(n);
}

void reference_jpeg_encode(benchmark::State& state) {
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0, bytes = 0, n = 0;
    for (auto _ : state) {
        tjCompress2(tj, reinterpret_cast<const unsigned char*>(rgb_picture().data()), W, 0, H, TJPF_RGB, &buf, &size,
                    TJSAMP_420, 70, 0);
        // A result frame of its own, as ours hands out.
        std::string copy(reinterpret_cast<char*>(buf), size);
        benchmark::DoNotOptimize(copy.data());
        bytes += size;
        ++n;
    }
    tjFree(buf);
    tjDestroy(tj);
    state.counters["bytes_per_picture"] = double(bytes) / double(n);
}

const std::string& jpeg_picture() {
    static const std::string j = [] {
        int64_t (*old)() = tovu::x_relative_time;
        tovu::x_relative_time = advancing_clock;
        auto enc = XVideo::createVideoEncoder("jpeg", VideoFormat(W, H, fourcc("RGB3")), {70, 1}, false);
        VideoFramePtr out(new XVideo::VideoFrame);
        enc->encode(frame(fourcc("RGB3"), rgb_picture()), out);
        tovu::x_relative_time = old;
        return out->data.to_string();
    }();
    return j;
}

void ours_jpeg_decode(benchmark::State& state) {
    auto dec = XVideo::createVideoDecoder("jpeg", VideoFormat(), VideoFormat(0, 0, fourcc("RGB3")), false);
    const VideoFramePtr in = XVideo::makeFrame(VideoFormat(W, H, fourcc("JPEG")), netbuf::from_string(jpeg_picture()));
    for (auto _ : state) {
        VideoFramePtr out(new XVideo::VideoFrame);
        dec->decode(in, out);
        benchmark::DoNotOptimize(out->data.size());
    }
}

void reference_jpeg_decode(benchmark::State& state) {
    tjhandle tj = tjInitDecompress();
    const std::string& j = jpeg_picture();
    std::vector<unsigned char> px(size_t(W) * H * 3);
    for (auto _ : state) {
        tjDecompress2(tj, reinterpret_cast<const unsigned char*>(j.data()), j.size(), px.data(), W, 0, H, TJPF_RGB, 0);
        std::string copy(reinterpret_cast<char*>(px.data()), px.size());
        benchmark::DoNotOptimize(copy.data());
    }
    tjDestroy(tj);
}

// ---------------------------------------------------------------------------
// Conversion and scaling; libyuv's "ARGB" is our "BGR4" in memory.

void ours_bgr4_to_i420(benchmark::State& state) {
    const VideoFramePtr in = frame(fourcc("BGR4"), bgra()[0]);
    for (auto _ : state)
        benchmark::DoNotOptimize(XVideo::convertFrame(in, fourcc("I420")).get());
}

void reference_bgr4_to_i420(benchmark::State& state) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(bgra()[0].data());
    for (auto _ : state) {
        VideoFramePtr out = XVideo::makeFrame(VideoFormat(W, H, fourcc("I420")));
        uint8_t* d = reinterpret_cast<uint8_t*>(out->data.allocate_back(W * H * 3 / 2));
        libyuv::ARGBToI420(s, W * 4, d, W, d + W * H, W / 2, d + W * H * 5 / 4, W / 2, W, H);
        benchmark::DoNotOptimize(d);
    }
}

void ours_i420_to_bgr4(benchmark::State& state) {
    const VideoFramePtr in = frame(fourcc("I420"), i420()[0]);
    for (auto _ : state)
        benchmark::DoNotOptimize(XVideo::convertFrame(in, fourcc("BGR4")).get());
}

void reference_i420_to_bgr4(benchmark::State& state) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(i420()[0].data());
    for (auto _ : state) {
        VideoFramePtr out = XVideo::makeFrame(VideoFormat(W, H, fourcc("BGR4")));
        uint8_t* d = reinterpret_cast<uint8_t*>(out->data.allocate_back(W * H * 4));
        libyuv::I420ToARGB(s, W, s + W * H, W / 2, s + W * H * 5 / 4, W / 2, d, W * 4, W, H);
        benchmark::DoNotOptimize(d);
    }
}

void ours_scale_bgr4_half(benchmark::State& state) {
    const VideoFramePtr in = frame(fourcc("BGR4"), bgra()[0]);
    for (auto _ : state)
        benchmark::DoNotOptimize(XVideo::scaleFrame(in, W / 2, H / 2).get());
}

void reference_scale_bgr4_half(benchmark::State& state) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(bgra()[0].data());
    for (auto _ : state) {
        VideoFramePtr out = XVideo::makeFrame(VideoFormat(W / 2, H / 2, fourcc("BGR4")));
        uint8_t* d = reinterpret_cast<uint8_t*>(out->data.allocate_back(W * H));
        libyuv::ARGBScale(s, W * 4, W, H, d, W * 2, W / 2, H / 2, libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(d);
    }
}

void ours_scale_i420_half(benchmark::State& state) {
    const VideoFramePtr in = frame(fourcc("I420"), i420()[0]);
    for (auto _ : state)
        benchmark::DoNotOptimize(XVideo::scaleFrame(in, W / 2, H / 2).get());
}

void reference_scale_i420_half(benchmark::State& state) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(i420()[0].data());
    constexpr int w = W / 2, h = H / 2;
    for (auto _ : state) {
        VideoFramePtr out = XVideo::makeFrame(VideoFormat(w, h, fourcc("I420")));
        uint8_t* d = reinterpret_cast<uint8_t*>(out->data.allocate_back(w * h * 3 / 2));
        libyuv::I420Scale(s, W, s + W * H, W / 2, s + W * H * 5 / 4, W / 2, W, H, d, w, d + w * h, w / 2,
                          d + w * h * 5 / 4, w / 2, w, h, libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(d);
    }
}

#define TWIN(name)                                  \
    BENCHMARK(ours_##name)->Name("xvideo/" #name);  \
    BENCHMARK(reference_##name)->Name("reference/" #name)
TWIN(vp8_encode);
TWIN(vp8_decode_bgr4);
TWIN(jpeg_encode);
TWIN(jpeg_decode);
TWIN(bgr4_to_i420);
TWIN(i420_to_bgr4);
TWIN(scale_bgr4_half);
TWIN(scale_i420_half);

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    velmora_bench::twin_reporter reporter("xvideo", true);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
