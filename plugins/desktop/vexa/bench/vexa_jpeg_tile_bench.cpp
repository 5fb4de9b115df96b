// JPEG tiles of a 1920x1080 photo: our encode (memory destination, marker
// scan, payload) and decode (cached parts, strips into a frame) beside
// libjpeg-turbo's own tjCompress2 / tjDecompress2 on the same picture and
// settings, as tjbench measures them.
#include <turbojpeg.h>

#include <cstring>

#include "../tests/jpeg_support.h"
#include "streams.h"
#include "tovu-rpt/bench/bench_support.h"

namespace {

const velmora_test::netbuf_start g_start;
constexpr int W = 1920, H = 1080, Q = 60;
const std::vector<uint8_t>& picture() {
    static const std::vector<uint8_t> p = vexa_test::photo(W, H, 11);
    return p;
}

void BM_jpeg_encode_ours(benchmark::State& state) {
    vexa::jpeg_compressor c;
    for (auto _ : state) {
        c.encode(picture().data(), W * 4, tovu_abi::Rect{0, 0, W, H}, Q, 2, 2, false, vexa::PixelFormat());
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

struct null_frame : vexa::rect_sink {
    std::vector<uint8_t> px = std::vector<uint8_t>(size_t(W) * H * 4);
    void image_rect(const tovu_abi::Rect& r, const uint8_t* pixels, int stride) override {
        for (int y = 0; y < r.height; ++y)
            memcpy(&px[(size_t(r.y + y) * W + r.x) * 4], pixels + size_t(y) * stride, size_t(r.width) * 4);
    }
};

std::string encoded_payload(std::string* file) {
    vexa::jpeg_compressor c;
    c.encode(picture().data(), W * 4, tovu_abi::Rect{0, 0, W, H}, Q, 2, 2, false, vexa::PixelFormat());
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
    vexa::jpeg_decompressor d;
    null_frame f;
    for (auto _ : state) {
        vexa::stream_in_mem in(p.data(), p.size());
        in.compact = 1;
        d.decode(f, tovu_abi::Rect{0, 0, W, H}, in);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}

void BM_jpeg_decode_tj(benchmark::State& state) {
    std::string file;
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

int main(int argc, char** argv) {
    return velmora_bench::run_with_rate_ratios(
        argc, argv, {{"BM_jpeg_encode_ours", "BM_jpeg_encode_tj"}, {"BM_jpeg_decode_ours", "BM_jpeg_decode_tj"}});
}
