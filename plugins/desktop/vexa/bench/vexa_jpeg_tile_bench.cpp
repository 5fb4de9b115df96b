// JPEG tiles of a 1920x1080 photo: our encode (memory destination, marker
// scan, payload) and decode (cached parts, strips into a frame) beside
// libjpeg-turbo's own tjCompress2 / tjDecompress2 on the same picture and
// settings, as tjbench measures them.
#include <turbojpeg.h>

#include <cstring>

#include "plugins/desktop/vexa/tests/jpeg_support.h"
#include "plugins/desktop/vexa/streams.h"
#include "tovu-rpt/bench/bench_support.h"

namespace {

const velmora_test::netbuf_start g_start;
constexpr int W = 1920, H = 1080, Q = 60;
// Made once and used by both encoders, by the decoders' input and by tjbench, so that all the
// figures are for the same pixels.
const std::vector<uint8_t>& picture() {
    static const std::vector<uint8_t> p = vexa_test::photo(W, H, 11);
    return p;
}

// encode_jpeg leaves its result in c, and write_payload then sends it from there, so the order is
// fixed and both calls get the same quality and sampling arguments. The compressor is reused from
// round to round, while the output stream is new each time.
void BM_jpeg_encode_ours(benchmark::State& state) {
    vexa::jpeg_compressor c;
    for (auto _ : state) {
        encode_jpeg(c, picture().data(), W * 4, tovu_abi::Rect{0, 0, W, H}, Q, 2, 2, false, vexa::PixelFormat());
        vexa::stream_out_nb out;
        out.compact = 1;
        c.write_payload(out, Q, 2, 2, false);
        out.finish();
        benchmark::DoNotOptimize(out.buffer().size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}

void BM_jpeg_encode_tj(benchmark::State& state) {
    tjhandle tj = tjInitCompress();
    // Allocated once at worst-case size; TJFLAG_NOREALLOC keeps the library from replacing it, so
    // no output allocation is timed.
    unsigned char* buf = tjAlloc(int(tjBufSize(W, H, TJSAMP_420)));
    for (auto _ : state) {
        unsigned long size = tjBufSize(W, H, TJSAMP_420);
        tjCompress2(tj, picture().data(), W, W * 4, H, TJPF_BGRX, &buf, &size, TJSAMP_420, Q,
                    TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
        benchmark::DoNotOptimize(size);
    }
    tjFree(buf);
    tjDestroy(tj);
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}

// Receives the decoded strips and copies them into a full frame, so that our decoder ends with the
// picture in memory just as tjDecompress2 does.
struct null_frame : vexa::rect_sink {
    std::vector<uint8_t> px = std::vector<uint8_t>(size_t(W) * H * 4);
    void image_rect(const tovu_abi::Rect& r, const uint8_t* pixels, int stride) override {
        // The frame is packed at 1920 pixels a row, while the strip's rows lie stride bytes apart.
        // A strip at 0,16 starts at byte 16 * 1920 * 4 = 122,880.
        for (int y = 0; y < r.height; ++y)
            memcpy(&px[(size_t(r.y + y) * W + r.x) * 4], pixels + size_t(y) * stride, size_t(r.width) * 4);
    }
};

// One encode gives both inputs for decoding: the payload as the return value for our decoder and,
// if file is not null, the complete JPEG for libjpeg-turbo.
std::string encoded_payload(std::string* file) {
    vexa::jpeg_compressor c;
    encode_jpeg(c, picture().data(), W * 4, tovu_abi::Rect{0, 0, W, H}, Q, 2, 2, false, vexa::PixelFormat());
    if (file)
        *file = c.data().to_string();
    vexa::stream_out_nb out;
    out.compact = 1;
    c.write_payload(out, Q, 2, 2, false);
    out.finish();
    return out.buffer().to_string();
}

void BM_jpeg_decode_ours(benchmark::State& state) {
    const std::string p = encoded_payload(nullptr);
    // Kept across rounds so that parts it has cached can be used again; only the input stream is
    // rebuilt, to read the payload from its start.
    vexa::jpeg_decompressor d;
    null_frame f;
    for (auto _ : state) {
        vexa::stream_in_mem in(p.data(), p.size());
        in.compact = 1;
        decode_jpeg(d, f, tovu_abi::Rect{0, 0, W, H}, in);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}

void BM_jpeg_decode_tj(benchmark::State& state) {
    std::string file;
    // Only the complete file is wanted here, so the returned payload is dropped.
    encoded_payload(&file);
    tjhandle tj = tjInitDecompress();
    std::vector<uint8_t> px(size_t(W) * H * 4);
    for (auto _ : state)
        tjDecompress2(tj, reinterpret_cast<const unsigned char*>(file.data()), file.size(), px.data(), W, W * 4, H,
                      TJPF_BGRX, 0);
    tjDestroy(tj);
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}

}  // namespace

BENCHMARK(BM_jpeg_encode_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_jpeg_encode_tj)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_jpeg_decode_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_jpeg_decode_tj)->Unit(benchmark::kMillisecond);

// tjbench itself on the same picture (4:2:0, quality 60, fast DCT): its
// compression and decompression Mpixels/s, or nothing when it is missing.
bool tjbench_figures(double& comp, double& decomp) {
    velmora_test::temp_dir dir("vexa-tjbench");
    vexa_test::write_ppm(dir / "photo.ppm", picture(), W, H);
    // Error output is discarded, so a missing tjbench just leaves no line that matches below, and
    // the function returns false.
    std::string out = velmora_test::run("tjbench " + velmora_test::quote(dir / "photo.ppm") +
                                        " 60 -subsamp 420 -fastdct -benchtime 2 -warmup 1 -quiet 2>/dev/null");
    std::vector<std::string> lines = velmora_test::split_lines(out);
    // Searches from the end, so the last line that fits wins.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        char fmt[16], sub[16];
        int q, w, h;
        double ratio;
        // Eight stored values make a match; the bracketed text is skipped and not counted. "BGR
        // (TD) 4:2:0 60 1920 1080 150.2 10.5 160.3" would give comp 150.2 and decomp 160.3. A
        // partial match may already have written comp, so the caller must look at the result
        // first.
        if (sscanf(it->c_str(), "%15s (%*[^)]) %15s %d %d %d %lf %lf %lf", fmt, sub, &q, &w, &h, &comp, &ratio,
                   &decomp) == 8)
            return true;
    }
    return false;
}

int main(int argc, char** argv) {
    velmora_bench::rate_reporter reporter;
    // A non-zero status ends the program before the table is printed.
    if (int status = velmora_bench::run_benchmarks(argc, argv, &reporter))
        return status;
    const double px = double(W) * H, bytes = px * 4;
    // Turns bytes per second into megapixels per second: 4e9 bytes/s over 4 bytes a pixel is 1000.
    // A benchmark that did not run, for example because of a filter, shows as 0.
    auto mpix = [&](const char* name) {
        auto it = reporter.rates.find(name);
        return it == reporter.rates.end() ? 0.0 : it->second / bytes * px / 1e6;
    };
    std::printf("\n%-16s %12s %12s %12s %8s\n", "what", "ours Mpx/s", "tj Mpx/s", "tjbench", "ratio");
    double comp = 0, decomp = 0;
    bool have = tjbench_figures(comp, decomp);
    // The ratio is ours over libjpeg-turbo as measured in this process, so above 1 means ours is
    // faster. The tjbench column stands beside it for comparison and is 0 when there is no figure.
    std::printf("%-16s %12.0f %12.0f %12.0f %8.2f\n", "jpeg_encode", mpix("BM_jpeg_encode_ours"),
                mpix("BM_jpeg_encode_tj"), have ? comp : 0.0, mpix("BM_jpeg_encode_ours") / mpix("BM_jpeg_encode_tj"));
    std::printf("%-16s %12.0f %12.0f %12.0f %8.2f\n", "jpeg_decode", mpix("BM_jpeg_decode_ours"),
                mpix("BM_jpeg_decode_tj"), have ? decomp : 0.0, mpix("BM_jpeg_decode_ours") / mpix("BM_jpeg_decode_tj"));
    return 0;
}
