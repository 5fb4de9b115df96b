// Pixel translation of a 1920x1080 frame on each path (copy, three tables,
// simple table, colour cube) beside memcpy of the same input bytes.
#include <cstring>
#include <vector>

#include "plugins/desktop/vexa/pixel_format.h"
#include "tovu-rpt/bench/bench_support.h"

namespace {

constexpr int W = 1920, H = 1080;

// Each colour is given as its largest value and its shift: 31 and 11 mean five bits starting at
// bit 11.
vexa::PixelFormat format(int bpp, uint32_t rm, uint32_t rs, uint32_t gm, uint32_t gs, uint32_t bm, uint32_t bs,
                         bool true_colour = true) {
    vexa::PixelFormat pf;
    pf.bpp = bpp;
    // A 32-bit pixel has only 24 bits of colour; for the other sizes the depth equals the pixel
    // size.
    pf.depth = bpp == 32 ? 24 : bpp;
    pf.true_colour = true_colour;
    pf.red_max = rm, pf.red_shift = rs, pf.green_max = gm, pf.green_shift = gs, pf.blue_max = bm, pf.blue_shift = bs;
    // Must come after the fields are set, as it works from them.
    pf.derive();
    return pf;
}

const vexa::PixelFormat native;
const vexa::PixelFormat rgb565 = format(16, 31, 11, 63, 5, 31, 0);
const vexa::PixelFormat rgbx = format(32, 255, 0, 255, 8, 255, 16);
// Three bits of red, three of green and two of blue fill the byte, but true_colour is false, which
// leads to the colour cube path.
const vexa::PixelFormat cube8 = format(8, 7, 0, 7, 3, 3, 6, false);

// Prepares the translator before the loop, so only translate_rect is timed. Both buffers have room
// for four bytes a pixel; a 16-bit format uses the front half, with a stride of 3840.
void run(benchmark::State& state, const vexa::PixelFormat& in, const vexa::PixelFormat& out) {
    std::vector<uint8_t> src(size_t(W) * H * 4), dst(size_t(W) * H * 4);
    // Spreads varied byte values over the input, so that table lookups do not keep hitting one
    // entry: byte 0 is 0 and byte 1 is 187.
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = uint8_t(i * 2654435761u >> 13);
    vexa::PixelTranslator t;
    t.init(in, nullptr, out, nullptr);
    for (auto _ : state) {
        t.translate_rect(src.data(), W * in.bytes_per_pixel(), dst.data(), W * out.bytes_per_pixel(),
                         tovu_abi::Rect{0, 0, W, H});
        benchmark::DoNotOptimize(dst.data());
    }
    // The rate counts input bytes, not output, which decides the memcpy each path is compared
    // with.
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * in.bytes_per_pixel());
}

void memcpy_of(benchmark::State& state, int bytes_per_pixel) {
    std::vector<uint8_t> src(size_t(W) * H * 4, 1), dst(size_t(W) * H * 4);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), size_t(W) * H * size_t(bytes_per_pixel));
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * bytes_per_pixel);
}

void BM_copy_32(benchmark::State& s) { run(s, native, native); }
void BM_three_32_to_16(benchmark::State& s) { run(s, native, rgb565); }
void BM_three_32_to_32(benchmark::State& s) { run(s, native, rgbx); }
void BM_cube_32_to_8(benchmark::State& s) { run(s, native, cube8); }
void BM_simple_16_to_32(benchmark::State& s) { run(s, rgb565, native); }
void BM_memcpy_32(benchmark::State& s) { memcpy_of(s, 4); }
void BM_memcpy_16(benchmark::State& s) { memcpy_of(s, 2); }

}  // namespace

BENCHMARK(BM_copy_32);
BENCHMARK(BM_three_32_to_16);
BENCHMARK(BM_three_32_to_32);
BENCHMARK(BM_cube_32_to_8);
BENCHMARK(BM_simple_16_to_32);
BENCHMARK(BM_memcpy_32);
BENCHMARK(BM_memcpy_16);

int main(int argc, char** argv) {
    // Each pair is a path and its reference. The 16-bit source goes with BM_memcpy_16, because
    // both read 4,147,200 bytes a frame; the others read four bytes a pixel.
    return velmora_bench::run_with_rate_ratios(argc, argv,
                                                {{"BM_copy_32", "BM_memcpy_32"},
                                                 {"BM_three_32_to_16", "BM_memcpy_32"},
                                                 {"BM_three_32_to_32", "BM_memcpy_32"},
                                                 {"BM_cube_32_to_8", "BM_memcpy_32"},
                                                 {"BM_simple_16_to_32", "BM_memcpy_16"}});
}
